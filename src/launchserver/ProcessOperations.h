// The system calls through which the launch server starts, signals, watches
// and reaps processes. The daemon uses the real ones; a test hands in an
// object that makes some of them fail the way a kernel or a foreign process
// can (no pidfd_open, a refused kill) without needing such a machine.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace quillmoor::launchserver
{
// Each call behaves as the system call it is named after: same arguments,
// same results, errno set on failure.
class IProcessOperations
{
public:
    // posix_spawnp: 0, or the error number.
    virtual int Spawn(pid_t& nPid, const char* szProgram,
                      const posix_spawn_file_actions_t* pActions,
                      const posix_spawnattr_t* pAttributes, char* const argv[],
                      char* const envp[]) = 0;
    // pidfd_open: a descriptor readable once the process has exited, or -1.
    virtual int OpenPidFd(pid_t nPid) = 0;
    // kill: a negative pid names a process group; signal 0 only asks whether it exists.
    virtual int Kill(pid_t nPid, int nSignal) = 0;
    virtual pid_t WaitPid(pid_t nPid, int* pStatus, int nOptions) = 0;
    virtual int WaitId(idtype_t nType, id_t nId, siginfo_t* pInfo, int nOptions) = 0;

protected:
    ~IProcessOperations() = default;
};

// The real system calls; one object for the whole process.
IProcessOperations& GetSystemProcessOperations();
} // namespace quillmoor::launchserver
