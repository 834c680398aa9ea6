// The launch server's state machine: takes launch commands, runs one server
// process through WaitToStart, Starting, StartOK, Closing and Closed, and
// reports each state; a detail request gets what the state cannot carry. It never blocks and never
// waits; the event loop calls Poll when a descriptor of GetWaitFds wakes it or GetNextDeadline
// comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launchserver/ChildProcess.h"
#include "launchserver/LastFailure.h"
#include "launchserver/LaunchServerConfig.h"
#include "launchserver/LauncherList.h"
#include "launchserver/NotifySocket.h"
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
    // A client connected to this node (or its connection ended). Unless it
    // shows itself as the control tool within kTellGrace, it is a launcher: it
    // is told the state, and every change while it stays connected.
    void HandleClientChange(const std::string& strClient, bool bConnected, TTimePoint now);
    static constexpr std::chrono::milliseconds kTellGrace{250};

    // How a retry reads the configuration file again; false with the problem.
    using TConfigReader = std::function<bool(tagLaunchServerConfig&, std::string&)>;
    void SetConfigReader(TConfigReader reader) { m_ConfigReader = std::move(reader); }
    // At start-up, when the launch server before this one was killed while it
    // closed the server (its leftover is stopped by now): that close is done.
    void FinishInterruptedClose(TTimePoint now);
    // At start-up, when the launch server before this one was killed while its
    // server ran (StartOK) and that server has been stopped since: it no
    // longer runs, and a launcher's close walk must not wait to start it.
    void ReportLeftoverStopped(TTimePoint now);
    // Came back after a failed start with the same configuration: Closed until
    // a retry, and deaf to a launcher's exit command.
    bool IsHoldingFailedStart() const { return m_bHoldingStart; }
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
    void HandleCommand(const std::string& strSender, uint8_t nCommand, bool bFromLauncher,
                       TTimePoint now);
    void HandleControlPacket(const std::string& strSender, const std::string& strData,
                             TTimePoint now);
    void HandleRetry(const std::string& strSender, TTimePoint now);
    // Why a retry cannot be done now; empty when it can.
    std::string GetRetryRefusal() const;
    void ReplyRetry(const std::string& strPeerName, bool bReady, const std::string& strWhy);
    void NoteControlTool(const std::string& strName);
    bool IsControlTool(const std::string& strName) const;
    void TellNewClients(TTimePoint now);
    void StartServer(const std::string& strSender, TTimePoint now);
    // One try of a start: the first, or a retry after a failed one.
    void SpawnTry(const std::string& strWhy, TTimePoint now);
    void BeginClose(const std::string& strWhy, TTimePoint now);
    // The stop signal, and SIGKILL after StopTimeout, without a change of state.
    void SendStopSignal(const std::string& strWhy, TTimePoint now);
    // Starting or StartOK with a server that runs and has not been told to stop.
    bool IsServerUp() const;
    // A failed try is being cleared away or waited after, to start again.
    bool IsRetryAhead() const { return m_bRetryPending || m_bRetryWaiting; }
    bool CanRetry() const;
    // A close or exit while a retry is ahead: none is made.
    void AbandonRetry(const std::string& strWhy, TTimePoint now);
    std::string DescribeTry(int32_t nTry) const;
    // READY=1 and STATUS= from the server's process group; the rest is ignored.
    void ReadNotifications();
    void KillGroup(const std::string& strWhy);
    void OnLeaderExited(TTimePoint now);
    void FinishClosed(TTimePoint now);
    // GetNextDeadline for the server alone.
    TTimePoint GetServerDeadline() const;
    // A start that could not even spawn: Closed at once, with the cause kept.
    void FailStart(const std::string& strCause, TTimePoint now);
    void SetState(int32_t nState, TTimePoint now);
    void ReplyState(const std::string& strPeerName);
    void ReplyDetail(const std::string& strPeerName);
    void CloseOutput();
    // bClosing: the stop signal has gone out, so a launch server coming back finishes the close.
    void WriteRunFile(bool bClosing);
    void RemoveRunFile();
    std::string Name() const { return m_Config.strFullName; }

    tagLaunchServerConfig m_Config;
    ILaunchReportSink* m_pReportSink;
    int32_t m_nState;
    int64_t m_nStateSinceMs;
    CChildProcess m_ServerProcess;
    // Before the readiness check, which hands it its check commands, so that it outlives it.
    CDyingGroups m_DyingGroups;
    CReadinessCheck m_ReadinessCheck;
    CNotifySocket m_Notify;  // open while a Check=notify server runs
    std::string m_strStatus; // its last STATUS=
    int m_nIgnoredNotifications = 0;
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
    bool m_bRetryPending = false; // this try failed; another follows once its group is gone
    bool m_bRetryWaiting = false; // the group is gone; the next try is spawned at m_RetryTime
    TTimePoint m_RetryTime;
    bool m_bRunFileWritten = false;
    bool m_bPortTakenBeforeStart = false;
    CLauncherList m_Launchers;
    // Names that spoke the control exchange, newest last: not told their state
    // when they connect, nor kept after their connection ends.
    std::vector<std::string> m_ControlTools;
    // Every client connected now, as the network library says.
    std::vector<std::string> m_ConnectedClients;
    // Connected clients not yet told, each by when it is told.
    std::map<std::string, TTimePoint> m_ClientsToTell;
    TConfigReader m_ConfigReader;
    // Told Closed by the launch server before this one as it ended: told nothing
    // unasked until they send a command (or a retry), and those of them connected now.
    std::vector<std::string> m_QuietLaunchers;
    std::vector<std::string> m_QuietConnected;
    bool m_bHoldingStart = false;
    bool m_bHeldExitLogged = false;
};
} // namespace quillmoor::launchserver
