/*
 * Forwards each IProcessOperations call unchanged to the matching system call, through one object
 * that the whole process shares.
 */
#include "launchserver/ProcessOperations.h"

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace quillmoor::launchserver
{
namespace
{
class CSystemProcessOperations final : public IProcessOperations
{
public:
    int Spawn(pid_t& nPid, const char* szProgram, const posix_spawn_file_actions_t* pActions,
              const posix_spawnattr_t* pAttributes, char* const argv[], char* const envp[]) override
    {
        return ::posix_spawnp(&nPid, szProgram, pActions, pAttributes, argv, envp);
    }

    // glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
    int OpenPidFd(pid_t nPid) override
    {
        // The raw syscall returns a long, or -1 with errno set when the kernel has no pidfd_open
        // or the pid does not exist.
        return static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0));
    }

    int Kill(pid_t nPid, int nSignal) override { return ::kill(nPid, nSignal); }

    pid_t WaitPid(pid_t nPid, int* pStatus, int nOptions) override
    {
        return ::waitpid(nPid, pStatus, nOptions);
    }

    int WaitId(idtype_t nType, id_t nId, siginfo_t* pInfo, int nOptions) override
    {
        return ::waitid(nType, nId, pInfo, nOptions);
    }
};
} // namespace

IProcessOperations& GetSystemProcessOperations()
{
    // A function-local static is built on its first call, with thread-safe initialisation, and
    // lives until the process exits.
    static CSystemProcessOperations s_Operations;
    return s_Operations;
}
} // namespace quillmoor::launchserver
