/*
 * Drives one machine from a single thread. Each round waits with ppoll on the queue's descriptor,
 * the optional signal descriptor and the machine's descriptors, for no longer than the machine's
 * next deadline. It then turns waiting signals into exit requests, hands every queued packet or
 * client change to the machine in arrival order, and calls Poll. Run repeats rounds until the
 * machine says it has finished.
 */
#include "launchserver/LaunchServerLoop.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "launchserver/LaunchLog.h"

namespace quillmoor::launchserver
{
CLaunchServerLoop::CLaunchServerLoop(CLaunchServerMachine& machine, CInboundPacketQueue& queue)
    : m_Machine(machine), m_Queue(queue)
{
}

bool CLaunchServerLoop::RunOnce(std::chrono::nanoseconds nMaxWait)
{
    using TClock = CLaunchServerMachine::TClock;
    std::vector<pollfd> items;
    items.push_back({m_Queue.GetWaitFd(), POLLIN, 0});
    if (m_hSignalFd >= 0)
        items.push_back({m_hSignalFd, POLLIN, 0});
    for (int hFd : m_Machine.GetWaitFds())
        items.push_back({hFd, POLLIN, 0});

    std::chrono::nanoseconds nWait = nMaxWait;
    const auto deadline = m_Machine.GetNextDeadline();
    // max() means the machine has no deadline, so only the caller's cap applies. A deadline
    // already past clamps to zero and ppoll returns at once. Example: cap 1 h, deadline 40 ms
    // ahead: the wait is 40 ms.
    if (deadline != CLaunchServerMachine::TTimePoint::max())
        nWait = std::min(nWait, std::max(std::chrono::nanoseconds(0), deadline - TClock::now()));
    const timespec timeout{static_cast<time_t>(nWait.count() / 1000000000),
                           static_cast<long>(nWait.count() % 1000000000)};
    // EINTR is not logged. Every round, whether woken, timed out or interrupted, goes on to read
    // signals and packets, so nothing depends on which descriptor fired.
    if (::ppoll(items.data(), items.size(), &timeout, nullptr) < 0 && errno != EINTR)
        LogError(std::string("ppoll failed: ") + std::strerror(errno));

    if (m_hSignalFd >= 0)
        ReadSignals();
    std::size_t nDropped = 0;
    std::vector<tagQueuedPacket> packets = m_Queue.TakeAll(nDropped);
    if (nDropped > 0)
        LogWarning("dropped " + std::to_string(nDropped) + " received packets: the queue was full");
    for (const tagQueuedPacket& packet : packets)
        if (packet.nClientChange != 0)
            m_Machine.HandleClientChange(packet.strSender, packet.nClientChange > 0, TClock::now());
        else
            m_Machine.HandlePacket(packet.strSender, packet.strData, TClock::now());
    m_Machine.Poll(TClock::now());
    if (m_bReapStrays)
        ReapStrayChildren(m_Machine.GetTrackedPids());
    return !m_Machine.IsFinished();
}

void CLaunchServerLoop::Run()
{
    while (RunOnce(std::chrono::hours(1)))
    {
    }
}

void CLaunchServerLoop::ReadSignals()
{
    signalfd_siginfo info;
    // Each whole signalfd record counts one signal. The first asks for an ordinary exit; the
    // second and later ones ask for an urgent exit that skips the stop timeout.
    while (::read(m_hSignalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
    {
        ++m_nSignalCount;
        const char* szAbbrev = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
        m_Machine.RequestExit(std::string("SIG") + (szAbbrev ? szAbbrev : "?") + " received",
                              m_nSignalCount > 1, CLaunchServerMachine::TClock::now());
    }
}
} // namespace quillmoor::launchserver
