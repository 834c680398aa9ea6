/*
 * Runs one server's readiness check in steps that never block. Begin resets it after a spawn. The
 * caller then calls Check whenever GetNextCheckTime comes or GetWaitFd turns readable, until Check
 * returns true. The configured kind decides the test: none passes at once, a delay passes after
 * nReadyDelay milliseconds, a TCP probe is retried every interval, and a shell command passes when
 * it exits with 0.
 */
#include "launchserver/ReadinessCheck.h"

#include <sys/wait.h>

#include "launchserver/LaunchLog.h"

namespace quillmoor::launchserver
{
namespace
{
// How often a running check command is looked at; its exit also wakes the loop.
constexpr std::chrono::milliseconds kCommandWatchInterval(10);
// On loopback the answer is there at once; a remote host that does not answer
// this soon is not held against the start.
constexpr std::chrono::milliseconds kTakenProbeLimit(50);
} // namespace

CReadinessCheck::CReadinessCheck(const tagLaunchServerConfig& config, IProcessOperations& processes)
    : m_Config(config), m_Processes(processes),
      m_Interval(config.nReadyInterval > 0 ? config.nReadyInterval : 10)
{
}

void CReadinessCheck::Begin(TTimePoint now, int hOutput)
{
    // A probe or command left from an earlier start is dropped first, so it cannot pass the new
    // server.
    Cancel();
    m_BeginTime = now;
    m_NextCheckTime = now;
    m_hOutput = hOutput;
    m_strLastFailure.clear();
    if (m_Config.nReadyCheck == EReadyCheck::Delay)
        m_NextCheckTime = now + std::chrono::milliseconds(m_Config.nReadyDelay);
}

bool CReadinessCheck::Check(TTimePoint now)
{
    switch (m_Config.nReadyCheck)
    {
    case EReadyCheck::None:
        return true;
    case EReadyCheck::Delay:
        return now >= m_BeginTime + std::chrono::milliseconds(m_Config.nReadyDelay);
    case EReadyCheck::TcpPort:
    {
        if (now < m_NextCheckTime)
            return false;
        const CTcpProbe::EResult nResult =
            m_TcpProbe.Check(m_Config.strReadyHost, m_Config.nReadyPort);
        if (nResult == CTcpProbe::Accepted)
            return true;
        // Only a refused connection is recorded; a pending one leaves the earlier failure text as
        // it is.
        if (nResult == CTcpProbe::Refused)
            m_strLastFailure = "nothing accepted on " + m_Config.strReadyHost + " port " +
                               std::to_string(m_Config.nReadyPort);
        // A pending attempt is looked at again after the same interval.
        m_NextCheckTime = now + m_Interval;
        return false;
    }
    case EReadyCheck::Command:
        return CheckCommand(now);
    }
    return false;
}

bool CReadinessCheck::CheckCommand(TTimePoint now)
{
    if (m_pCheckCommand)
    {
        if (!m_pCheckCommand->ReapLeader())
        {
            // While it still runs, the command is looked at again within 10 ms at most: 10 ms with
            // a 500 ms interval, 5 ms with a 5 ms interval.
            m_NextCheckTime = now + std::min(m_Interval, kCommandWatchInterval);
            return false;
        }
        const int nStatus = m_pCheckCommand->GetWaitStatus();
        // Its helpers, if any, are killed: a check must not leave anything running.
        m_pCheckCommand.reset();
        // Only a normal exit with status 0 passes; a signal or any other status waits a full
        // interval before the next run.
        if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
            return true;
        m_strLastFailure = "the check command " + DescribeWaitStatus(nStatus);
        LogDebug(m_Config.strFullName + ": not ready yet: " + m_strLastFailure);
        m_NextCheckTime = now + m_Interval;
        return false;
    }
    if (now < m_NextCheckTime)
        return false;
    auto pCommand = std::make_unique<CChildProcess>(m_Processes);
    std::string strError;
    // The command runs through the shell in the server's working directory and writes to the same
    // output as the server.
    if (!pCommand->Spawn({"/bin/sh", "-c", m_Config.strReadyCommand}, m_Config.strWorkingDirectory,
                         m_hOutput, strError))
    {
        m_strLastFailure = "the check command could not run: " + strError;
        m_NextCheckTime = now + m_Interval;
        return false;
    }
    m_pCheckCommand = std::move(pCommand);
    // A freshly spawned command is not waited for here; a later Check reaps it.
    m_NextCheckTime = now + std::min(m_Interval, kCommandWatchInterval);
    return false;
}

void CReadinessCheck::Cancel()
{
    m_TcpProbe.Cancel();
    m_pCheckCommand.reset();
}

bool CReadinessCheck::IsPortTakenAlready() const
{
    return m_Config.nReadyCheck == EReadyCheck::TcpPort &&
           IsPortAccepting(m_Config.strReadyHost, m_Config.nReadyPort, kTakenProbeLimit);
}

int CReadinessCheck::GetWaitFd() const
{
    return m_pCheckCommand ? m_pCheckCommand->GetExitFd() : -1;
}

pid_t CReadinessCheck::GetCommandPid() const
{
    return m_pCheckCommand ? m_pCheckCommand->GetPid() : -1;
}

std::string CReadinessCheck::Describe() const
{
    switch (m_Config.nReadyCheck)
    {
    case EReadyCheck::None:
        return "no readiness check";
    case EReadyCheck::Delay:
        return "a delay of " + std::to_string(m_Config.nReadyDelay) + " ms";
    case EReadyCheck::TcpPort:
        return "a connection to " + m_Config.strReadyHost + " port " +
               std::to_string(m_Config.nReadyPort);
    case EReadyCheck::Command:
        return "the check command " + m_Config.strReadyCommand;
    }
    return std::string();
}

std::string CReadinessCheck::DescribeTimeout() const
{
    switch (m_Config.nReadyCheck)
    {
    case EReadyCheck::TcpPort:
        return "port " + std::to_string(m_Config.nReadyPort) +
               (m_Config.strReadyHost == "127.0.0.1" ? "" : " on " + m_Config.strReadyHost) +
               " not accepting";
    case EReadyCheck::Command:
        return "the check command did not exit with 0";
    case EReadyCheck::None:
    case EReadyCheck::Delay:
        break;
    }
    return Describe() + " did not pass";
}
} // namespace quillmoor::launchserver
