/*
 * Holds killed process groups until every member is reaped. Add sends SIGKILL and polls once.
 * Poll, run by the loop at GetNextPollTime, reaps through IsGroupGone, sends SIGKILL again to
 * anything left, warns once per group after 5 s and drops finished groups. GetLeaderPids lets
 * stray-child reaping leave unreaped leaders alone.
 */
#include "launchserver/DyingGroups.h"

#include <algorithm>

#include "launchserver/LaunchLog.h"

namespace quillmoor::launchserver
{
namespace
{
constexpr std::chrono::milliseconds kPollInterval(20);
// A group still there this long after SIGKILL has a process stuck in the kernel.
constexpr std::chrono::milliseconds kStuckAfter(5000);
} // namespace

CDyingGroups::~CDyingGroups()
{
    Poll(TTimePoint::clock::now());
    // Destroying m_Groups afterwards destroys each CChildProcess, whose own destructor runs
    // KillAndReap.
    for (const tagGroup& group : m_Groups)
        LogWarning("process group " + std::to_string(group.pProcess->GetPid()) +
                   " is still there after SIGKILL; leaving it to init");
}

void CDyingGroups::Add(std::unique_ptr<CChildProcess> pProcess, TTimePoint now)
{
    if (!pProcess || !pProcess->HasGroup())
        return;
    pProcess->SignalGroup(SIGKILL);
    m_Groups.push_back({std::move(pProcess), now});
    // The first poll runs at once, so a group that died quickly is dropped now and the next poll
    // time is set.
    Poll(now);
}

void CDyingGroups::Poll(TTimePoint now)
{
    for (tagGroup& group : m_Groups)
    {
        if (group.pProcess->IsGroupGone())
        {
            // Reset makes HasGroup false, which marks the entry for the removal below; erasing
            // inside the loop would invalidate it.
            group.pProcess->Reset();
            continue;
        }
        // Members forked after the first SIGKILL get theirs too.
        group.pProcess->SignalGroup(SIGKILL);
        if (!group.bReportedStuck && now - group.KilledAt >= kStuckAfter)
        {
            group.bReportedStuck = true;
            LogWarning("process group " + std::to_string(group.pProcess->GetPid()) +
                       " is still there " + std::to_string(kStuckAfter.count()) +
                       " ms after SIGKILL (a process stuck in the kernel?); still looking, "
                       "without waiting for it");
        }
    }
    m_Groups.erase(
        std::remove_if(m_Groups.begin(), m_Groups.end(),
                       [](const tagGroup& group) { return !group.pProcess->HasGroup(); }),
        m_Groups.end());
    // Polled every 20 ms while any group remains; max means the loop need not wake for this
    // object.
    m_NextPollTime = m_Groups.empty() ? TTimePoint::max() : now + kPollInterval;
}

CDyingGroups::TTimePoint CDyingGroups::GetNextPollTime() const
{
    return m_NextPollTime;
}

std::vector<pid_t> CDyingGroups::GetLeaderPids() const
{
    std::vector<pid_t> pids;
    for (const tagGroup& group : m_Groups)
        if (group.pProcess->IsLeaderRunning())
            pids.push_back(group.pProcess->GetPid());
    return pids;
}
} // namespace quillmoor::launchserver
