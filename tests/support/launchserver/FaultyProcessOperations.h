// The real process operations with the faults a test switches on: no
// pidfd_open, as on a kernel without it, and kills refused with EPERM, as for
// a server that became another user. Every kill is recorded, refused or not.
#pragma once

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "launchserver/ProcessOperations.h"

namespace quillmoor::launchserver::test
{
class CFaultyProcessOperations final : public IProcessOperations
{
public:
    struct tagKill
    {
        pid_t nPid;
        int nSignal;
        bool bRefused;
    };

    // 0: pidfd_open works again.
    void FailPidFdOpen(int nError) { m_nPidFdError = nError; }
    // Kills with these signals (0 is the probe) reach nobody; empty: none.
    void RefuseKills(std::vector<int> signals) { m_RefusedSignals = std::move(signals); }
    const std::vector<tagKill>& GetKills() const { return m_Kills; }

    int Spawn(pid_t& nPid, const char* szProgram, const posix_spawn_file_actions_t* pActions,
              const posix_spawnattr_t* pAttributes, char* const argv[], char* const envp[]) override
    {
        return m_System.Spawn(nPid, szProgram, pActions, pAttributes, argv, envp);
    }

    int OpenPidFd(pid_t nPid) override
    {
        if (m_nPidFdError == 0)
            return m_System.OpenPidFd(nPid);
        errno = m_nPidFdError;
        return -1;
    }

    int Kill(pid_t nPid, int nSignal) override
    {
        const bool bRefused = std::find(m_RefusedSignals.begin(), m_RefusedSignals.end(),
                                        nSignal) != m_RefusedSignals.end();
        m_Kills.push_back({nPid, nSignal, bRefused});
        if (!bRefused)
            return m_System.Kill(nPid, nSignal);
        errno = EPERM;
        return -1;
    }

    pid_t WaitPid(pid_t nPid, int* pStatus, int nOptions) override
    {
        return m_System.WaitPid(nPid, pStatus, nOptions);
    }

    int WaitId(idtype_t nType, id_t nId, siginfo_t* pInfo, int nOptions) override
    {
        return m_System.WaitId(nType, nId, pInfo, nOptions);
    }

private:
    IProcessOperations& m_System = GetSystemProcessOperations();
    int m_nPidFdError = 0;
    std::vector<int> m_RefusedSignals;
    std::vector<tagKill> m_Kills;
};
} // namespace quillmoor::launchserver::test
