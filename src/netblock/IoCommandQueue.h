// The hand-over from callers' threads to the I/O thread: a locked list that
// the I/O thread polls through an eventfd. Pushing never waits for the I/O
// thread, only for the list's own short lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

namespace quillmoor::netblock
{
struct tagNodeRequest; // an open or close waiting for the I/O thread's answer

// One message in the library's hands, from SendData until libzmq takes it or it
// is dropped; the budget of SendQueueLimit such messages is given back when it dies.
class CPendingToken
{
public:
    CPendingToken() = default;
    explicit CPendingToken(std::atomic<std::size_t>* pPending) : m_pPending(pPending) {}
    CPendingToken(CPendingToken&& Other) noexcept : m_pPending(Other.m_pPending)
    {
        Other.m_pPending = nullptr;
    }
    CPendingToken& operator=(CPendingToken&& Other) noexcept
    {
        if (this != &Other)
        {
            Release();
            m_pPending = Other.m_pPending;
            Other.m_pPending = nullptr;
        }
        return *this;
    }
    ~CPendingToken() { Release(); }

private:
    void Release()
    {
        if (m_pPending != nullptr)
            m_pPending->fetch_sub(1, std::memory_order_relaxed);
        m_pPending = nullptr;
    }
    std::atomic<std::size_t>* m_pPending = nullptr;
};

struct tagOutgoing
{
    zmq::message_t Payload;
    CPendingToken Token; // empty for the hello, which no caller sent
};

struct tagCommand
{
    enum class EKind
    {
        Send,
        OpenNode,
        CloseNode,
        Stop,
    };
    EKind nKind = EKind::Send;
    uint32_t nNodeId = 0;
    std::string strPeer;
    tagOutgoing Message;
    std::shared_ptr<tagNodeRequest> pRequest;
};

class CIoCommandQueue
{
public:
    explicit CIoCommandQueue(std::size_t nSendLimit);
    ~CIoCommandQueue();
    CIoCommandQueue(const CIoCommandQueue&) = delete;
    CIoCommandQueue& operator=(const CIoCommandQueue&) = delete;

    bool IsValid() const { return m_hEvent >= 0; }
    // The descriptor that becomes readable when commands wait.
    int GetEventHandle() const { return m_hEvent; }

    // A token for one more message, or an empty one when the library already holds
    // its limit of messages; the caller then refuses the message.
    bool TakeToken(CPendingToken& Token);
    void Push(tagCommand&& Command);
    // Takes everything that waits. Called on the I/O thread only.
    void TakeAll(std::deque<tagCommand>& Commands);

private:
    std::mutex m_csLock;
    std::deque<tagCommand> m_Commands;
    std::atomic<std::size_t> m_nPending{0};
    std::size_t m_nSendLimit;
    int m_hEvent = -1;
};
} // namespace quillmoor::netblock
