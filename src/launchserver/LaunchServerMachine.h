// The launch server's state machine: takes launch commands, runs one server
// process through WaitToStart, Starting, StartOK, Closing and Closed, and
// reports each state; a detail request gets what the state cannot carry. It never blocks and never
// waits; the event loop calls Poll when a descriptor of GetWaitFds wakes it or GetNextDeadline
// comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "launchserver/ChildProcess.h"
#include "launchserver/LastFailure.h"
#include "launchserver/LaunchServerConfig.h"
#include "launchserver/ReadinessCheck.h"
#include "launchserver/ReportSink.h"
#include "launchserver/ServerDetail.h"

namespace quillmoor::launchserver
{
class CLaunchServerMachine
{
public:
    using TClock = std::chrono::steady_clock;
    using TTimePoint = TClock::time_point;

    // The server and a check command are spawned, signalled and reaped through processes.
    CLaunchServerMachine(const tagLaunchServerConfig& config, ILaunchReportSink* pReportSink,
                         IProcessOperations& processes = GetSystemProcessOperations());
    ~CLaunchServerMachine();
    CLaunchServerMachine(const CLaunchServerMachine&) = delete;
    CLaunchServerMachine& operator=(const CLaunchServerMachine&) = delete;

    // One received packet. A detail request is answered with a detail reply
    // only; other packets without a launch header are dropped; every other one
    // is answered with a state report.
    void HandlePacket(const std::string& strSender, const std::string& strData, TTimePoint now);
    // Ends the launch server once its server is closed. bUrgent skips the
    // stop signal's grace time (a second SIGTERM).
    void RequestExit(const std::string& strWhy, bool bUrgent, TTimePoint now);
    // Moves on whatever is under way: exits, readiness, time-outs.
    void Poll(TTimePoint now);

    // The latest time Poll must run again; TTimePoint::max() when only a
    // descriptor or a packet can change anything.
    TTimePoint GetNextDeadline() const;
    std::vector<int> GetWaitFds() const;
    std::vector<pid_t> GetTrackedPids() const;

    int32_t GetState() const { return m_nState; }
    tagServerDetail GetDetail() const;
    pid_t GetServerPid() const { return m_ServerProcess.GetPid(); }
    bool IsExitRequested() const { return m_bExitRequested; }
    // Exit was asked for and nothing of the server is left.
    bool IsFinished() const;

private:
    void StartServer(const std::string& strSender, TTimePoint now);
    void BeginClose(const std::string& strWhy, TTimePoint now);
    void KillGroup(const std::string& strWhy);
    void OnLeaderExited(TTimePoint now);
    void FinishClosed(TTimePoint now);
    // A start that could not even spawn: Closed at once, with the cause kept.
    void FailStart(const std::string& strCause, TTimePoint now);
    void SetState(int32_t nState, TTimePoint now);
    void ReplyState(const std::string& strPeerName);
    void ReplyDetail(const std::string& strPeerName);
    void RememberLauncher(const std::string& strPeerName, TTimePoint now);
    void CloseOutput();
    void WriteRunFile();
    void RemoveRunFile();
    std::string Name() const { return m_Config.strFullName; }

    struct tagLauncher
    {
        std::string strName;
        TTimePoint LastCommandTime;
    };

    tagLaunchServerConfig m_Config;
    ILaunchReportSink* m_pReportSink;
    int32_t m_nState;
    int64_t m_nStateSinceMs;
    CChildProcess m_ServerProcess;
    CReadinessCheck m_ReadinessCheck;
    int m_hOutput = -1;
    off_t m_nOutputStart = 0; // where this try's output begins in the Output file
    CLastFailure m_LastFailure;
    int32_t m_nStartTries = 0;
    TTimePoint m_SpawnTime;
    TTimePoint m_StartDeadline;
    TTimePoint m_StopTime;
    TTimePoint m_StopDeadline;
    bool m_bStopSignalSent = false;
    bool m_bKillSent = false;
    bool m_bKillAnnounced = false;
    bool m_bExitedUnasked = false; // the server ended by itself; its leftovers are being killed
    bool m_bExitRequested = false;
    bool m_bRunFileWritten = false;
    bool m_bPortTakenBeforeStart = false;
    std::vector<tagLauncher> m_Launchers;
};
} // namespace quillmoor::launchserver
