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

#include "netblock/SendBudget.h"

namespace quillmoor::netblock
{
struct tagNodeRequest; // an open or close waiting for the I/O thread's answer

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
    CIoCommandQueue();
    ~CIoCommandQueue();
    CIoCommandQueue(const CIoCommandQueue&) = delete;
    CIoCommandQueue& operator=(const CIoCommandQueue&) = delete;

    bool IsValid() const { return m_hEvent >= 0; }
    // The descriptor that becomes readable when commands wait.
    int GetEventHandle() const { return m_hEvent; }

    void Push(tagCommand&& Command);
    // Takes everything that waits. Called on the I/O thread only.
    void TakeAll(std::deque<tagCommand>& Commands);

private:
    std::mutex m_csLock;
    std::deque<tagCommand> m_Commands;
    int m_hEvent = -1;
};
} // namespace quillmoor::netblock
