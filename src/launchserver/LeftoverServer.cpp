/*
 * Before anything is started, reads the run file an earlier launch server left and, when it names
 * a server that still runs (same boot, same start time, its writer gone), stops what remains of
 * it. The stop signal from the configuration goes first, SIGKILL follows after StopTimeout, and
 * the launch server gives up about kStuckLimit later. A stop signal read from the signalfd during
 * this switches straight to SIGKILL and turns the outcome into ExitRequested. Run files found
 * invalid, stale or pointing at an ended process are removed; a refused or unreadable one, or one
 * whose server would not die, is left in place. ReadLeftoverMarks gives the closing and ready
 * flags of a valid run file from this boot.
 */
#include "launchserver/LeftoverServer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "launchserver/LaunchLog.h"
#include "launchserver/ProcessStat.h"
#include "launchserver/RunFile.h"

namespace quillmoor::launchserver
{
namespace
{
using TClock = std::chrono::steady_clock;

// Time between looks at the group; a waiting stop signal ends the wait early through poll.
constexpr std::chrono::milliseconds kWatchInterval(20);
// A process that outlives SIGKILL this long is stuck in the kernel.
constexpr std::chrono::milliseconds kStuckLimit(5000);

// The leftover server's group, signalled as a group only while its leader
// (alive or a zombie not yet reaped) proves that the group id is still the
// one that was recorded. Once the leader has been reaped, only members seen
// while it was there are signalled, each by pid and start time.
class CLeftoverGroup
{
public:
    CLeftoverGroup(const tagProcessId& leader, pid_t nGroup, IProcessOperations& processes)
        : m_Leader(leader), m_nGroup(nGroup), m_Processes(processes)
    {
    }

    // Looks again; true while anything of the group is left.
    bool Refresh()
    {
        // The leader is recognised by pid together with its start time, so a reused pid does not
        // count as the leader.
        tagProcessStat stat;
        const bool bLeaderThere =
            ReadProcessStat(m_Leader.nPid, stat) && stat.nStartTime == m_Leader.nStartTime;
        // The group is trusted only if the leader still sits in the recorded group and that group
        // is above 1 and not our own, so that killing -m_nGroup can never reach this launch
        // server's group or every process.
        m_bGroupVerified =
            bLeaderThere && stat.nGroup == m_nGroup && m_nGroup > 1 && m_nGroup != ::getpgrp();
        // The member list is refreshed on every verified look, so members forked meanwhile are
        // still known once the leader has been reaped.
        if (m_bGroupVerified)
            m_Members = ListGroupMembers(m_nGroup);
        else if (bLeaderThere && !IsZombie(stat))
            // It has left the recorded group: only the process itself is known to be ours.
            m_Members = {m_Leader};
        else
        {
            // Without a verified group, earlier-seen members are kept only while the same process
            // (pid and start time) still lives.
            std::vector<tagProcessId> stillThere;
            for (const tagProcessId& member : m_Members)
                if (IsSameLiveProcess(member))
                    stillThere.push_back(member);
            m_Members = stillThere;
        }
        // False once no member is left, which ends the wait in StopLeftoverServer.
        return !m_Members.empty();
    }

    void Signal(int nSignal) const
    {
        if (m_bGroupVerified)
        {
            // A negative pid sends the signal to every process in the group.
            m_Processes.Kill(-m_nGroup, nSignal);
            return;
        }
        for (const tagProcessId& member : m_Members)
            if (member.nPid > 1 && member.nPid != ::getpid())
                m_Processes.Kill(member.nPid, nSignal);
    }

    std::string Describe() const
    {
        return m_bGroupVerified ? "process group " + std::to_string(m_nGroup)
                                : std::to_string(m_Members.size()) + " process(es) of pid " +
                                      std::to_string(m_Leader.nPid);
    }

private:
    tagProcessId m_Leader;
    pid_t m_nGroup;
    IProcessOperations& m_Processes;
    bool m_bGroupVerified = false;
    std::vector<tagProcessId> m_Members;
};

// Removal failure is not fatal: the run file is ignored either way and only the log level differs.
void Discard(const std::string& strPath, const std::string& strWhy)
{
    std::string strError;
    if (RemoveRunFile(strPath, strError))
        LogInfo(strPath + ": " + strWhy + "; run file ignored and removed");
    else
        LogWarning(strPath + ": " + strWhy + "; run file ignored, but " + strError);
}

// True when a stop signal was waiting.
bool TakeSignals(int hSignalFd)
{
    // With no signalfd, no stop signal can be seen, so the loop only waits.
    if (hSignalFd < 0)
        return false;
    bool bAny = false;
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty, logging each signal, so poll does not wake
    // again for the same signals.
    while (::read(hSignalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
    {
        bAny = true;
        // sigabbrev_np can return null for a number it does not know, shown here as SIG?.
        const char* szAbbrev = ::sigabbrev_np(static_cast<int>(info.ssi_signo));
        LogInfo(std::string("SIG") + (szAbbrev ? szAbbrev : "?") +
                " received while stopping the leftover server");
    }
    return bAny;
}

long long MillisecondsSince(TClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}
} // namespace

// Returns default marks when there is no run file, when it is not valid, or when it was written
// under another boot id; an empty boot id skips that comparison.
tagLeftoverMarks ReadLeftoverMarks(const tagLaunchServerConfig& config)
{
    tagRunRecord record;
    std::string strWhy;
    if (config.strRunFile.empty() ||
        ReadRunFile(config.strRunFile, record, strWhy) != ERunFileRead::Valid)
        return {};
    const std::string strBootId = ReadBootId();
    if (!strBootId.empty() && record.strBootId != strBootId)
        return {};
    return {record.bClosing, record.bReady};
}

ELeftoverOutcome StopLeftoverServer(const tagLaunchServerConfig& config, int hSignalFd,
                                    IProcessOperations& processes)
{
    const std::string& strPath = config.strRunFile;
    if (strPath.empty())
        return ELeftoverOutcome::Nothing;
    tagRunRecord record;
    std::string strWhy;
    switch (ReadRunFile(strPath, record, strWhy))
    {
    // No run file means no earlier server to stop.
    case ERunFileRead::Missing:
        return ELeftoverOutcome::Nothing;
    case ERunFileRead::Unreadable:
        LogWarning(strPath + ": cannot read the run file (" + strWhy +
                   "); a server left running by an earlier launch server is not looked for");
        return ELeftoverOutcome::Nothing;
    // A refused file is neither acted on nor removed, unlike an invalid one below.
    case ERunFileRead::Refused:
        LogError(strPath + ": " + strWhy +
                 "; refusing to act on this run file: nothing is signalled and it is left in "
                 "place (remove it once you know where it came from)");
        return ELeftoverOutcome::Nothing;
    case ERunFileRead::Invalid:
        Discard(strPath, "not a run file: " + strWhy);
        return ELeftoverOutcome::Nothing;
    case ERunFileRead::Valid:
        break;
    }

    const std::string strPid = std::to_string(record.Server.nPid);
    const std::string strBootId = ReadBootId();
    // A boot id that cannot be read skips this check rather than discarding the file.
    if (!strBootId.empty() && record.strBootId != strBootId)
    {
        Discard(strPath, "written before the machine was last started");
        return ELeftoverOutcome::Nothing;
    }
    // A run file written by this very process id is not treated as another launch server's.
    if (record.Owner.nPid != ::getpid() && IsSameLiveProcess(record.Owner))
    {
        LogError(strPath + ": the launch server pid " + std::to_string(record.Owner.nPid) +
                 " that wrote this run file still runs, with server pid " + strPid +
                 "; not starting a second launch server for " + config.strFullName);
        return ELeftoverOutcome::OtherOwner;
    }
    tagProcessStat stat;
    if (!ReadProcessStat(record.Server.nPid, stat))
    {
        Discard(strPath, "server pid " + strPid + " is no longer running");
        return ELeftoverOutcome::Nothing;
    }
    // Same pid but another start time means the pid was reused, so nothing is signalled.
    if (stat.nStartTime != record.Server.nStartTime)
    {
        Discard(strPath, "pid " + strPid + " is another process now (started at tick " +
                             std::to_string(stat.nStartTime) + ", not " +
                             std::to_string(record.Server.nStartTime) + ")");
        return ELeftoverOutcome::Nothing;
    }
    CLeftoverGroup group(record.Server, record.nGroup, processes);
    if (!group.Refresh())
    {
        Discard(strPath, "server pid " + strPid + " has ended");
        return ELeftoverOutcome::Nothing;
    }

    const TClock::time_point start = TClock::now();
    const TClock::time_point stopDeadline = start + std::chrono::milliseconds(config.nStopTimeout);
    TClock::time_point killDeadline = TClock::time_point::max();
    // A stop signal already waiting, or SIGKILL as the configured stop signal, skips the polite
    // stop and arms the stuck limit at once.
    bool bExitRequested = TakeSignals(hSignalFd);
    bool bKillSent = bExitRequested || config.nStopSignal == SIGKILL;
    LogWarning(config.strFullName + ": server pid " + strPid + " named by the run file " + strPath +
               " still runs, left by an earlier launch server; sending " +
               GetSignalName(bKillSent ? SIGKILL : config.nStopSignal) + " to " + group.Describe() +
               " before anything is started");
    group.Signal(bKillSent ? SIGKILL : config.nStopSignal);
    if (bKillSent)
        killDeadline = TClock::now() + kStuckLimit;

    // For example, with StopTimeout 3000 the stop signal goes out at 0 ms, SIGKILL at the first
    // look after 3000 ms, and the launch server gives up if anything is left about 5000 ms after
    // that.
    while (group.Refresh())
    {
        const TClock::time_point now = TClock::now();
        if (bKillSent)
        {
            if (now >= killDeadline)
            {
                LogError(config.strFullName + ": " + group.Describe() +
                         " of the leftover server pid " + strPid + " is still there " +
                         std::to_string(kStuckLimit.count()) +
                         " ms after SIGKILL; going on without it");
                return bExitRequested ? ELeftoverOutcome::ExitRequested
                                      : ELeftoverOutcome::StillThere;
            }
            // Members forked since the last look get theirs too.
            group.Signal(SIGKILL);
        }
        else if (now >= stopDeadline || bExitRequested)
        {
            LogWarning(config.strFullName + ": " + group.Describe() +
                       " of the leftover server pid " + strPid + " still running " +
                       std::to_string(MillisecondsSince(start)) + " ms after " +
                       GetSignalName(config.nStopSignal) +
                       " ([Server] StopTimeout); sending SIGKILL");
            group.Signal(SIGKILL);
            bKillSent = true;
            killDeadline = now + kStuckLimit;
        }
        // With no signalfd, poll is given no descriptors and only sleeps for kWatchInterval.
        pollfd item{hSignalFd, POLLIN, 0};
        ::poll(&item, hSignalFd >= 0 ? 1 : 0, static_cast<int>(kWatchInterval.count()));
        // Once set, a stop request stays set, so the final outcome reports it even if the group
        // ends on its own.
        bExitRequested = TakeSignals(hSignalFd) || bExitRequested;
    }
    std::string strError;
    // The run file is removed only after every member is gone; a removal failure is only a
    // warning.
    if (!RemoveRunFile(strPath, strError))
        LogWarning(config.strFullName + ": " + strError);
    LogInfo(config.strFullName + ": leftover server pid " + strPid + " is gone after " +
            std::to_string(MillisecondsSince(start)) + " ms");
    return bExitRequested ? ELeftoverOutcome::ExitRequested : ELeftoverOutcome::Stopped;
}
} // namespace quillmoor::launchserver
