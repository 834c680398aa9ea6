// The one wait of the I/O thread: zmq_poll over its sockets and descriptors.
// A seam, so that tests can count the thread's wake-ups and make the wait fail.
#pragma once

#include <zmq.h>

namespace quillmoor::netblock
{
class IIoPoller
{
public:
    // As zmq_poll: the number of ready items, or -1 with zmq_errno() set.
    virtual int Poll(zmq_pollitem_t* pItems, int nCount, long nTimeoutMs) = 0;

protected:
    ~IIoPoller() = default;
};

// zmq_poll itself.
IIoPoller& SystemIoPoller();
} // namespace quillmoor::netblock
