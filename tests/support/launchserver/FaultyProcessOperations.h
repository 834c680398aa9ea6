// The real process operations with the faults a test switches on: no
// pidfd_open, as on a kernel without it; kills refused with EPERM, as for a
// server that became another user; and children whose end waitpid never
// reports, as for a process stuck in the kernel. Every kill is recorded,
// refused or not, and so is every wait that would block on a hidden child.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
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
    // Children spawned from this program from now on (and their groups) never
    // show as ended to a waitpid with WNOHANG; empty: every end shows again.
    void HideExitsOf(const std::string& strProgram)
    {
        m_strHiddenProgram = strProgram;
        if (strProgram.empty())
            m_HiddenPids.clear();
    }
    // Waits without WNOHANG on a hidden child: each would have hung the caller.
    std::size_t GetBlockingWaits() const { return m_nBlockingWaits; }

    int Spawn(pid_t& nPid, const char* szProgram, const posix_spawn_file_actions_t* pActions,
              const posix_spawnattr_t* pAttributes, char* const argv[], char* const envp[]) override
    {
        const int nError = m_System.Spawn(nPid, szProgram, pActions, pAttributes, argv, envp);
        if (nError == 0 && !m_strHiddenProgram.empty() && m_strHiddenProgram == szProgram)
            m_HiddenPids.push_back(nPid);
        return nError;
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
        const pid_t nProcess = nPid < 0 ? -nPid : nPid;
        if (std::find(m_HiddenPids.begin(), m_HiddenPids.end(), nProcess) != m_HiddenPids.end())
        {
            if ((nOptions & WNOHANG) != 0)
                return 0;
            // The real wait, once counted: the test fails on the count, not by hanging.
            ++m_nBlockingWaits;
        }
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
    std::string m_strHiddenProgram;
    std::vector<pid_t> m_HiddenPids;
    std::size_t m_nBlockingWaits = 0;
};
} // namespace quillmoor::launchserver::test
