// The network library's I/O thread waits through this double: it counts the
// thread's wake-ups and, when told, makes the next wait fail as an unexpected
// libzmq error would.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "netblock/IoPoller.h"

class CCountingPoller final : public quillmoor::netblock::IIoPoller
{
public:
    int Poll(zmq_pollitem_t* pItems, int nCount, long nTimeoutMs) override
    {
        ++m_nWakeups;
        if (const int nError = m_nFailWith.exchange(0); nError != 0)
        {
            errno = nError;
            return -1;
        }
        return zmq_poll(pItems, nCount, nTimeoutMs);
    }

    uint64_t Wakeups() const { return m_nWakeups.load(); }
    // The next wait returns -1 with this errno; the thread wakes for it within a second.
    void FailNextPoll(int nErrno) { m_nFailWith = nErrno; }

private:
    std::atomic<uint64_t> m_nWakeups{0};
    std::atomic<int> m_nFailWith{0};
};
