/*
 * Runs a server as the leader of a new process group through posix_spawn and tracks it by its pid,
 * an optional pidfd, whether the leader has been reaped and its wait status. Spawn sets that
 * state. ReapLeader collects the leader without blocking. IsGroupGone then reaps adopted members
 * and probes the group. Reset or KillAndReap clears the state so the object can run another group.
 * The free functions turn wait statuses into text, make this process a subreaper and reap exited
 * children that nobody tracks.
 */
#include "launchserver/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launchserver/LaunchLog.h"

extern char** environ;

namespace quillmoor::launchserver
{
namespace
{
// Pairs the init and destroy calls for the spawn actions and attributes, so every return from
// Spawn releases them.
class CSpawnSetup
{
public:
    CSpawnSetup()
    {
        ::posix_spawn_file_actions_init(&m_Actions);
        ::posix_spawnattr_init(&m_Attributes);
    }
    ~CSpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&m_Actions);
        ::posix_spawnattr_destroy(&m_Attributes);
    }
    CSpawnSetup(const CSpawnSetup&) = delete;
    CSpawnSetup& operator=(const CSpawnSetup&) = delete;

    posix_spawn_file_actions_t m_Actions;
    posix_spawnattr_t m_Attributes;
};

void SleepMilliseconds(int nMilliseconds)
{
    // tv_nsec must stay below one second, so callers pass less than 1000 ms; 10 ms gives
    // 10,000,000 ns.
    timespec delay{0, nMilliseconds * 1000000L};
    // nanosleep writes the unslept remainder back into delay, so after a signal interrupts it the
    // loop sleeps only for the rest.
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR)
    {
    }
}
} // namespace

CChildProcess::~CChildProcess()
{
    KillAndReap();
}

void CChildProcess::KillAndReap()
{
    if (m_nPid <= 0)
        return;
    SignalGroup(SIGKILL);
    if (!m_bLeaderReaped)
    {
        int nStatus = 0;
        // Blocks on the leader, which SIGKILL has just reached, and retries on EINTR.
        while (m_Processes.WaitPid(m_nPid, &nStatus, 0) < 0 && errno == EINTR)
        {
        }
        m_bLeaderReaped = true;
    }
    // A process stuck in the kernel may take a moment to die; do not wait forever.
    for (int i = 0; i < 200 && !IsGroupGone(); ++i)
        SleepMilliseconds(10);
    // Reset runs even when the group outlives the 200 polls of 10 ms (about 2 s), so the object is
    // free for reuse either way.
    Reset();
}

bool CChildProcess::Spawn(const std::vector<std::string>& arguments,
                          const std::string& strWorkingDirectory, int hOutput,
                          std::string& strError)
{
    // Each object holds one group, so the watched pid must be Reset before another Spawn.
    if (m_nPid > 0)
    {
        strError = "a process is still being watched";
        return false;
    }
    if (arguments.empty())
    {
        strError = "no program to run";
        return false;
    }
    CSpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.m_Actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard input already comes from /dev/null. With no output handle, descriptor 1 becomes a
    // copy of 2, so both streams go to the caller's standard error.
    if (hOutput >= 0)
    {
        ::posix_spawn_file_actions_adddup2(&setup.m_Actions, hOutput, 1);
        ::posix_spawn_file_actions_adddup2(&setup.m_Actions, hOutput, 2);
    }
    else
        ::posix_spawn_file_actions_adddup2(&setup.m_Actions, 2, 1);
    if (!strWorkingDirectory.empty())
        ::posix_spawn_file_actions_addchdir_np(&setup.m_Actions, strWorkingDirectory.c_str());
    // Descriptors of the network library and of the loop are not the server's business.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.m_Actions, 3);

    // The launch server blocks and ignores signals of its own; the server gets a clean slate.
    sigset_t emptyMask;
    // The empty mask unblocks every signal in the child. The defaults set lists signals 1 to 31
    // except SIGKILL and SIGSTOP, whose action cannot be changed. Process group 0 gives the child
    // a group id equal to its own pid, which is why -m_nPid reaches the whole group elsewhere.
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int nSignal = 1; nSignal < 32; ++nSignal)
        if (nSignal != SIGKILL && nSignal != SIGSTOP)
            sigaddset(&defaults, nSignal);
    ::posix_spawnattr_setflags(&setup.m_Attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&setup.m_Attributes, 0);
    ::posix_spawnattr_setsigmask(&setup.m_Attributes, &emptyMask);
    ::posix_spawnattr_setsigdefault(&setup.m_Attributes, &defaults);

    // argv points into the strings of arguments, which outlive the call, and exec needs the null
    // that ends the list.
    std::vector<char*> argv;
    for (const std::string& strArgument : arguments)
        argv.push_back(const_cast<char*>(strArgument.c_str()));
    argv.push_back(nullptr);

    pid_t nPid = -1;
    // The error number comes back as the return value, not in errno, so strerror is given nError.
    const int nError = m_Processes.Spawn(nPid, argv[0], &setup.m_Actions, &setup.m_Attributes,
                                         argv.data(), environ);
    if (nError != 0)
    {
        strError = "cannot run " + arguments[0] + ": " + std::strerror(nError);
        return false;
    }
    m_nPid = nPid;
    m_bLeaderReaped = false;
    m_nWaitStatus = 0;
    // Without a pidfd, GetExitFd gives -1, so the leader's exit is seen only when ReapLeader is
    // next called.
    m_hPidFd = m_Processes.OpenPidFd(nPid);
    if (m_hPidFd < 0)
        LogWarning("pidfd_open failed (" + std::string(std::strerror(errno)) +
                   "); the server's exit is noticed at the next check only");
    return true;
}

bool CChildProcess::ReapLeader()
{
    if (m_nPid <= 0)
        return false;
    if (m_bLeaderReaped)
        return true;
    int nStatus = 0;
    pid_t nResult;
    // With WNOHANG, a result of 0 means the leader is still running; EINTR retries the wait.
    do
        nResult = m_Processes.WaitPid(m_nPid, &nStatus, WNOHANG);
    while (nResult < 0 && errno == EINTR);
    if (nResult == 0)
        return false;
    if (nResult < 0)
    {
        // Someone else reaped it (ECHILD): it is gone all the same, cause unknown.
        LogWarning("waitpid(" + std::to_string(m_nPid) + ") failed: " + std::strerror(errno));
        // Any failure other than EINTR counts as reaped, with a zero status.
        nStatus = 0;
    }
    m_nWaitStatus = nStatus;
    m_bLeaderReaped = true;
    // Once the leader is reaped, the pidfd has nothing more to report, so it is closed here rather
    // than waiting for Reset.
    if (m_hPidFd >= 0)
    {
        ::close(m_hPidFd);
        m_hPidFd = -1;
    }
    return true;
}

bool CChildProcess::SignalGroup(int nSignal)
{
    if (m_nPid <= 0)
        return false;
    // A negative pid sends the signal to every process whose group id is m_nPid.
    if (m_Processes.Kill(-m_nPid, nSignal) == 0)
        return true;
    // ESRCH: nothing of the group is left to receive it.
    return errno == ESRCH;
}

bool CChildProcess::IsGroupGone()
{
    if (m_nPid <= 0)
        return true;
    if (!m_bLeaderReaped && !ReapLeader())
        return false;
    // Members adopted after their parent died are our children now; reap them
    // so that their zombies do not keep the group alive.
    int nStatus = 0;
    // Waiting on -pgid takes any exited child of the group. The loop stops at 0, when members are
    // still running, or at an error, when no child of the group is left.
    while (m_Processes.WaitPid(-m_nPid, &nStatus, WNOHANG) > 0)
    {
    }
    // The group id cannot be reused while any member exists, so ESRCH here
    // means the whole group is gone.
    return m_Processes.Kill(-m_nPid, 0) != 0 && errno == ESRCH;
}

void CChildProcess::Reset()
{
    if (m_hPidFd >= 0)
        ::close(m_hPidFd);
    m_hPidFd = -1;
    m_nPid = -1;
    m_bLeaderReaped = false;
    m_nWaitStatus = 0;
}

std::string DescribeWaitStatus(int nStatus)
{
    if (WIFEXITED(nStatus))
        return "exited with code " + std::to_string(WEXITSTATUS(nStatus));
    if (WIFSIGNALED(nStatus))
    {
        const int nSignal = WTERMSIG(nStatus);
        // The abbreviation lacks the SIG prefix. Either call may give null for an unknown number,
        // hence the fallbacks.
        const char* szAbbrev = ::sigabbrev_np(nSignal);
        const char* szDescription = ::sigdescr_np(nSignal);
        std::string strText = "was killed by " + (szAbbrev ? std::string("SIG") + szAbbrev
                                                           : "signal " + std::to_string(nSignal));
        if (szDescription != nullptr)
            strText += std::string(" (") + szDescription + ")";
        if (WCOREDUMP(nStatus))
            strText += ", core dumped";
        return strText;
    }
    // Reached for statuses that are neither an exit nor a kill, such as a stop.
    return "ended with wait status " + std::to_string(nStatus);
}

std::string SummarizeWaitStatus(int nStatus)
{
    // For example, exit code 3 gives "exited with code 3" and signal 9 gives "killed by SIGKILL".
    if (WIFSIGNALED(nStatus))
        return "killed by " + DescribeExitCause(nStatus) +
               (WCOREDUMP(nStatus) ? ", core dumped" : "");
    if (WIFEXITED(nStatus))
        return "exited with code " + DescribeExitCause(nStatus);
    return DescribeWaitStatus(nStatus);
}

std::string DescribeExitCause(int nStatus)
{
    if (WIFEXITED(nStatus))
        return std::to_string(WEXITSTATUS(nStatus));
    if (WIFSIGNALED(nStatus))
    {
        const char* szAbbrev = ::sigabbrev_np(WTERMSIG(nStatus));
        return szAbbrev != nullptr ? std::string("SIG") + szAbbrev
                                   : "signal " + std::to_string(WTERMSIG(nStatus));
    }
    // Empty for a status that is neither an exit nor a kill.
    return std::string();
}

bool BecomeChildSubreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void ReapStrayChildren(const std::vector<pid_t>& trackedPids, IProcessOperations& processes)
{
    for (;;)
    {
        siginfo_t info{};
        // WNOWAIT only peeks and leaves the child waitable. With WNOHANG, a zero si_pid in the
        // zeroed info means no child has exited.
        if (processes.WaitId(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        // A tracked child stays unreaped for its owner. The peek would report it again on every
        // pass, so the loop has to stop here instead of spinning.
        for (pid_t nTracked : trackedPids)
            if (nTracked == info.si_pid)
                return;
        int nStatus = 0;
        // Only here is the untracked child actually reaped.
        processes.WaitPid(info.si_pid, &nStatus, WNOHANG);
        LogDebug("reaped process " + std::to_string(info.si_pid) +
                 " that had left its server's group; it " + DescribeWaitStatus(nStatus));
    }
}
} // namespace quillmoor::launchserver
