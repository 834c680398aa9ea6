// One child process in a process group of its own, so that a stop signal
// reaches everything it forked. Exit is noticed through a pidfd, which the
// event loop can wait on like any other descriptor.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "launchserver/ProcessOperations.h"

namespace quillmoor::launchserver
{
class CChildProcess
{
public:
    explicit CChildProcess(IProcessOperations& processes = GetSystemProcessOperations())
        : m_Processes(processes)
    {
    }
    // Kills and reaps whatever of the group is still there: a child must
    // never outlive the object that watched it.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Runs arguments[0] (looked up on PATH when it has no slash) with standard
    // input from /dev/null and standard output and error on hOutput (-1: the
    // caller's standard error). False with the reason when exec failed.
    bool Spawn(const std::vector<std::string>& arguments, const std::string& strWorkingDirectory,
               int hOutput, std::string& strError);

    bool HasGroup() const { return m_nPid > 0; }
    pid_t GetPid() const { return m_nPid; }
    // Readable once the leader has exited; -1 when there is none to wait for.
    int GetExitFd() const { return m_bLeaderReaped ? -1 : m_hPidFd; }
    bool IsLeaderRunning() const { return m_nPid > 0 && !m_bLeaderReaped; }
    // Reaps the leader if it has exited; true once it has, now or earlier.
    bool ReapLeader();
    int GetWaitStatus() const { return m_nWaitStatus; }

    // Sends the signal to every process of the group.
    bool SignalGroup(int nSignal);
    // Reaps members that were handed to this process (as subreaper) and
    // tells whether any process of the group is left. The leader must have
    // been reaped first, else it still counts.
    bool IsGroupGone();
    // Forgets a finished group so that the object can run another one.
    void Reset();
    // Kills the whole group and waits (bounded) until it is gone.
    void KillAndReap();

private:
    IProcessOperations& m_Processes;
    pid_t m_nPid = -1;
    int m_hPidFd = -1;
    bool m_bLeaderReaped = false;
    int m_nWaitStatus = 0;
};

// "exited with code 3", "was killed by SIGSEGV (Segmentation fault), core dumped".
std::string DescribeWaitStatus(int nStatus);
// Shorter, for a failure record: "exited with code 3", "killed by SIGSEGV".
std::string SummarizeWaitStatus(int nStatus);
// The exit code ("3") or the signal ("SIGSEGV") alone.
std::string DescribeExitCause(int nStatus);

// Makes orphans of our children become our children rather than init's, so
// that a server's forked helpers can be reaped and counted.
bool BecomeChildSubreaper();

// Reaps exited children that none of the given pids accounts for: helpers
// that left their group before their parent died. Stops at the first tracked one.
void ReapStrayChildren(const std::vector<pid_t>& trackedPids,
                       IProcessOperations& processes = GetSystemProcessOperations());
} // namespace quillmoor::launchserver
