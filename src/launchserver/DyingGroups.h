// Process groups that have been sent SIGKILL and are not all gone yet: a
// check command cancelled in the middle of its run, or one whose helpers
// linger. The event loop looks at them with WNOHANG until every member has
// been reaped; nothing ever waits for them, so a process stuck in the kernel
// cannot freeze commands and signals.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <sys/types.h>

#include "launchserver/ChildProcess.h"

namespace quillmoor::launchserver
{
class CDyingGroups
{
public:
    using TTimePoint = std::chrono::steady_clock::time_point;

    CDyingGroups() = default;
    // One last look; what is still there is logged and left to init.
    ~CDyingGroups();
    CDyingGroups(const CDyingGroups&) = delete;
    CDyingGroups& operator=(const CDyingGroups&) = delete;

    // Kills the process's whole group and keeps it until nothing of it is left.
    void Add(std::unique_ptr<CChildProcess> pProcess, TTimePoint now);
    // Reaps what has ended and kills members forked since; never blocks.
    void Poll(TTimePoint now);
    bool IsEmpty() const { return m_Groups.empty(); }
    // When Poll should run next; TTimePoint::max() when there is nothing to look at.
    TTimePoint GetNextPollTime() const;
    // Leaders not yet reaped, so that no one else reaps them first.
    std::vector<pid_t> GetLeaderPids() const;

private:
    struct tagGroup
    {
        std::unique_ptr<CChildProcess> pProcess;
        TTimePoint KilledAt;
        bool bReportedStuck = false;
    };
    std::vector<tagGroup> m_Groups;
    TTimePoint m_NextPollTime = TTimePoint::max();
};
} // namespace quillmoor::launchserver
