// Reaping a child a test started, always within a bound, and ending one that
// overstays, so that no test leaves a process behind or hangs on one.
#pragma once

#include <cerrno>
#include <chrono>
#include <optional>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "support/WaitFor.h"

// The wait status once the child has ended within the limit; nothing while it
// still runs, or when it is not (or no longer) ours to reap.
inline std::optional<int> ReapWithin(pid_t nPid, std::chrono::milliseconds nLimit,
                                     std::chrono::milliseconds nStep = std::chrono::milliseconds(5))
{
    int nStatus = 0;
    bool bReaped = false;
    WaitFor(
        [&] {
            const pid_t nDone = ::waitpid(nPid, &nStatus, WNOHANG);
            bReaped = nDone == nPid;
            // Any other error will not go away by waiting longer.
            return bReaped || (nDone < 0 && errno != EINTR);
        },
        nLimit, nStep);
    if (!bReaped)
        return std::nullopt;
    return nStatus;
}

// The exit code, or 128 + the signal that ended it, as a shell reports it.
inline int ExitCodeOf(int nStatus)
{
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
}

// Kills the child and waits for it; a killed child cannot linger, so this
// wait needs no bound. A pid that is no longer our child may already name
// someone else's process, so that one is left alone.
inline void KillAndReap(pid_t nPid)
{
    siginfo_t info{};
    if (nPid <= 0 ||
        ::waitid(P_PID, static_cast<id_t>(nPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return;
    ::kill(nPid, SIGKILL);
    while (::waitpid(nPid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}
