#include "netblock/IoCommandQueue.h"

#include <cerrno>

#include <sys/eventfd.h>
#include <unistd.h>

namespace quillmoor::netblock
{
CIoCommandQueue::CIoCommandQueue()
{
    m_hEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CIoCommandQueue::~CIoCommandQueue()
{
    if (m_hEvent >= 0)
        ::close(m_hEvent);
}

void CIoCommandQueue::Push(tagCommand&& Command)
{
    bool bWake = false;
    {
        std::lock_guard<std::mutex> Guard(m_csLock);
        bWake = m_Commands.empty();
        m_Commands.push_back(std::move(Command));
    }
    // Only the push onto an empty list needs to wake the thread: TakeAll
    // clears the event before it takes the list, so nothing is left asleep.
    if (bWake)
    {
        const uint64_t nOne = 1;
        ssize_t nWritten;
        do
            nWritten = ::write(m_hEvent, &nOne, sizeof nOne);
        while (nWritten < 0 && errno == EINTR);
    }
}

void CIoCommandQueue::TakeAll(std::deque<tagCommand>& Commands)
{
    uint64_t nCount = 0;
    while (::read(m_hEvent, &nCount, sizeof nCount) < 0 && errno == EINTR)
    {
    }
    std::lock_guard<std::mutex> Guard(m_csLock);
    Commands.swap(m_Commands);
    m_Commands.clear();
}
} // namespace quillmoor::netblock
