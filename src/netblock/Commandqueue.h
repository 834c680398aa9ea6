// The hand-over from callers' threads to the I/O thread: a locked list that
// the I/O thread polls through an eventfd. Pushing never waits for the I/O
// thread, only for the list's own short lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

struct tagNodeRequest; // an open or close waiting for the I/O thread's answer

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
    zmq::message_t Payload;
    std::shared_ptr<tagNodeRequest> pRequest;
};

class CCommandQueue
{
public:
    explicit CCommandQueue(std::size_t nSendLimit);
    ~CCommandQueue();
    CCommandQueue(const CCommandQueue&) = delete;
    CCommandQueue& operator=(const CCommandQueue&) = delete;

    bool IsValid() const { return m_hEvent >= 0; }
    // The descriptor that becomes readable when commands wait.
    int GetEventHandle() const { return m_hEvent; }

    // False when the limit of waiting messages is reached; control commands always go in.
    bool Push(tagCommand&& Command);
    // Takes everything that waits. Called on the I/O thread only.
    void TakeAll(std::deque<tagCommand>& Commands);

private:
    std::mutex m_csLock;
    std::deque<tagCommand> m_Commands;
    std::size_t m_nSends = 0;
    std::size_t m_nSendLimit;
    int m_hEvent = -1;
};
