// Decides when a freshly spawned server counts as started.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "launchserver/ChildProcess.h"
#include "launchserver/LaunchServerConfig.h"
#include "launchserver/TcpProbe.h"

namespace quillmoor::launchserver
{
class CReadinessCheck
{
public:
    using TClock = std::chrono::steady_clock;
    using TTimePoint = TClock::time_point;

    CReadinessCheck(const tagLaunchServerConfig& config, IProcessOperations& processes);

    // Called right after the spawn; a check command writes to hOutput.
    void Begin(TTimePoint now, int hOutput);
    // True once the server is ready. Never blocks.
    bool Check(TTimePoint now);
    // When Check should run next at the latest.
    TTimePoint GetNextCheckTime() const { return m_NextCheckTime; }
    // Stops a probe or check command under way.
    void Cancel();

    // The check command's exit descriptor and pid while one runs (-1 otherwise).
    int GetWaitFd() const;
    pid_t GetCommandPid() const;
    // Before the spawn: whether something already accepts on the check's
    // port, which would make the check pass for a server that is not there.
    bool IsPortTakenAlready() const;

    // What it waits for, and what the last failed try said, for the log.
    std::string Describe() const;
    // What did not happen in time: "port 8101 not accepting".
    std::string DescribeTimeout() const;
    const std::string& GetLastFailure() const { return m_strLastFailure; }

private:
    bool CheckCommand(TTimePoint now);

    const tagLaunchServerConfig& m_Config;
    IProcessOperations& m_Processes;
    std::chrono::milliseconds m_Interval;
    TTimePoint m_BeginTime;
    TTimePoint m_NextCheckTime;
    int m_hOutput = -1;
    CTcpProbe m_TcpProbe;
    std::unique_ptr<CChildProcess> m_pCheckCommand;
    std::string m_strLastFailure;
};
} // namespace quillmoor::launchserver
