#include "launchserver/LaunchServerMachine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flows/ServerState.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/RunFile.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::launchserver
{
namespace
{
// While the leader is gone but its group lingers, the group is looked at this often.
constexpr std::chrono::milliseconds kGroupWatchInterval(10);
// Without a pidfd the leader's exit is only seen by looking.
constexpr std::chrono::milliseconds kLeaderWatchInterval(20);
// A group that outlives SIGKILL (a process stuck in the kernel) is looked at this often.
constexpr std::chrono::milliseconds kStuckWatchInterval(100);
// Enough for every launcher of one group; the oldest is forgotten first.
constexpr std::size_t kMaxLaunchers = 32;

std::string DescribeBytes(const std::string& strData)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strText;
    const std::size_t nShown = std::min<std::size_t>(strData.size(), 16);
    for (std::size_t i = 0; i < nShown; ++i)
    {
        const auto c = static_cast<unsigned char>(strData[i]);
        if (i > 0)
            strText += ' ';
        strText += kHex[c >> 4];
        strText += kHex[c & 15];
    }
    if (strData.size() > nShown)
        strText += " ...";
    return std::to_string(strData.size()) + " bytes" + (strData.empty() ? "" : ": " + strText);
}

long long MillisecondsBetween(CLaunchServerMachine::TTimePoint from,
                              CLaunchServerMachine::TTimePoint to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

const char* GetCommandName(uint8_t nCommand)
{
    switch (nCommand)
    {
    case LAUNCH_COMMAND_QUERY_STATE:
        return "query";
    case LAUNCH_COMMAND_START:
        return "start";
    case LAUNCH_COMMAND_CLOSE:
        return "close";
    case LAUNCH_COMMAND_EXIT:
        return "exit";
    }
    return "unknown";
}
} // namespace

CLaunchServerMachine::CLaunchServerMachine(const tagLaunchServerConfig& config,
                                           ILaunchReportSink* pReportSink,
                                           IProcessOperations& processes)
    : m_Config(config), m_pReportSink(pReportSink), m_nState(ServerState::WaitToStart),
      m_nStateSinceMs(GetUnixMilliseconds()), m_ServerProcess(processes),
      m_ReadinessCheck(m_Config, processes), m_LastFailure(GetFailureFile(m_Config.strRunFile))
{
}

CLaunchServerMachine::~CLaunchServerMachine()
{
    m_ReadinessCheck.Cancel();
    if (m_ServerProcess.HasGroup())
        LogWarning(Name() + ": killing process group " + std::to_string(m_ServerProcess.GetPid()) +
                   " on the way out");
    m_ServerProcess.KillAndReap();
    RemoveRunFile();
    CloseOutput();
}

void CLaunchServerMachine::HandlePacket(const std::string& strSender, const std::string& strData,
                                        TTimePoint now)
{
    if (strSender.empty())
    {
        LogDebug(Name() + ": dropped a packet without a sender name (" + DescribeBytes(strData) +
                 ")");
        return;
    }
    if (quillmoor::protocol::IsDetailRequest(reinterpret_cast<const unsigned char*>(strData.data()),
                                             strData.size()))
    {
        LogDebug(Name() + ": detail request from " + strSender);
        ReplyDetail(strSender);
        return;
    }
    if (!IsLaunchPacketHeader(strData))
    {
        LogDebug(Name() + ": dropped a packet from " + strSender + " without a launch header (" +
                 DescribeBytes(strData) + ")");
        return;
    }
    RememberLauncher(strSender, now);
    const int32_t nStateBefore = m_nState;
    tagLaunchCommand command{};
    if (!ReadLaunchCommand(reinterpret_cast<const unsigned char*>(strData.data()), strData.size(),
                           command))
    {
        LogDebug(Name() + ": packet from " + strSender + " too short for a command (" +
                 DescribeBytes(strData) + "); answering with the state");
        ReplyState(strSender);
        return;
    }

    const std::string strStateName = GetServerStateName(m_nState);
    const std::string strOutOfPlace = Name() + ": " + GetCommandName(command.Command) + " from " +
                                      strSender + " ignored in state " + strStateName;
    switch (command.Command)
    {
    case LAUNCH_COMMAND_QUERY_STATE:
        LogDebug(Name() + ": query from " + strSender + ", state " + strStateName);
        break;
    case LAUNCH_COMMAND_START:
        if (m_nState == ServerState::WaitToStart)
            StartServer(strSender, now);
        else
            LogDebug(strOutOfPlace);
        break;
    case LAUNCH_COMMAND_CLOSE:
        if ((m_nState == ServerState::Starting || m_nState == ServerState::StartOK) &&
            !m_bExitedUnasked)
            BeginClose("close command from " + strSender, now);
        else
            LogDebug(strOutOfPlace);
        break;
    case LAUNCH_COMMAND_EXIT:
        RequestExit("exit command from " + strSender, false, now);
        break;
    default:
        LogDebug(Name() + ": unknown command " + std::to_string(command.Command) + " from " +
                 strSender + " ignored in state " + strStateName);
        break;
    }
    // A change of state has been reported to every recent launcher, this one included.
    if (m_nState == nStateBefore)
        ReplyState(strSender);
}

void CLaunchServerMachine::RequestExit(const std::string& strWhy, bool bUrgent, TTimePoint now)
{
    if (!m_bExitRequested)
        LogInfo(Name() + ": " + strWhy + ": ending" +
                (m_ServerProcess.HasGroup() ? " once the server is closed" : std::string()));
    m_bExitRequested = true;
    if ((m_nState == ServerState::Starting || m_nState == ServerState::StartOK) &&
        !m_bExitedUnasked)
        BeginClose(strWhy, now);
    if (bUrgent && m_ServerProcess.HasGroup() && !m_bKillSent)
        KillGroup(strWhy + " again: not waiting any longer");
}

void CLaunchServerMachine::StartServer(const std::string& strSender, TTimePoint now)
{
    m_nStartTries = 1;
    // Checked here as well as at start-up: the folder may have gone since, and
    // exec would only say "No such file or directory" without naming it.
    struct stat info
    {
    };
    if (!m_Config.strWorkingDirectory.empty() &&
        (::stat(m_Config.strWorkingDirectory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
    {
        FailStart("[Server] WorkingDirectory: no such directory: " + m_Config.strWorkingDirectory,
                  now);
        return;
    }
    if (!m_Config.strOutput.empty())
    {
        // Readable as well where allowed, for the last lines of a failed server.
        const int nFlags = O_APPEND | O_CREAT | O_CLOEXEC;
        m_hOutput = ::open(m_Config.strOutput.c_str(), O_RDWR | nFlags, 0640);
        if (m_hOutput < 0 && errno == EACCES)
            m_hOutput = ::open(m_Config.strOutput.c_str(), O_WRONLY | nFlags, 0640);
        if (m_hOutput < 0)
        {
            FailStart("[Server] Output: cannot open " + m_Config.strOutput + ": " +
                          std::strerror(errno),
                      now);
            return;
        }
        m_nOutputStart = std::max<off_t>(0, ::lseek(m_hOutput, 0, SEEK_END));
    }
    m_bPortTakenBeforeStart = m_ReadinessCheck.IsPortTakenAlready();
    if (m_bPortTakenBeforeStart)
        LogWarning(
            Name() + ": port " + std::to_string(m_Config.nReadyPort) +
            " is already in use before the server started; the readiness check may pass on another "
            "program's listener");
    std::string strError;
    if (!m_ServerProcess.Spawn(m_Config.Arguments, m_Config.strWorkingDirectory, m_hOutput,
                               strError))
    {
        CloseOutput();
        FailStart(strError, now);
        return;
    }
    LogInfo(Name() + ": start from " + strSender + ": running " + m_Config.strCommand + " as pid " +
            std::to_string(m_ServerProcess.GetPid()) + ", waiting for " +
            m_ReadinessCheck.Describe());
    WriteRunFile();
    // Spawning takes a moment; timing starts when the server is there.
    now = TClock::now();
    m_SpawnTime = now;
    m_StartDeadline = now + std::chrono::milliseconds(m_Config.nStartTimeout);
    m_bStopSignalSent = false;
    m_bKillSent = false;
    m_bKillAnnounced = false;
    m_bExitedUnasked = false;
    m_ReadinessCheck.Begin(now, m_hOutput);
    SetState(ServerState::Starting, now);
}

void CLaunchServerMachine::BeginClose(const std::string& strWhy, TTimePoint now)
{
    m_ReadinessCheck.Cancel();
    LogInfo(Name() + ": " + strWhy + ": sending " + GetSignalName(m_Config.nStopSignal) +
            " to process group " + std::to_string(m_ServerProcess.GetPid()));
    m_ServerProcess.SignalGroup(m_Config.nStopSignal);
    m_bStopSignalSent = true;
    m_bKillSent = m_Config.nStopSignal == SIGKILL;
    m_StopTime = now;
    m_StopDeadline = now + std::chrono::milliseconds(m_Config.nStopTimeout);
    SetState(ServerState::Closing, now);
}

void CLaunchServerMachine::KillGroup(const std::string& strWhy)
{
    if (!m_bKillAnnounced)
        LogWarning(Name() + ": " + strWhy + ": sending SIGKILL to process group " +
                   std::to_string(m_ServerProcess.GetPid()));
    m_bKillAnnounced = true;
    m_bKillSent = true;
    m_ServerProcess.SignalGroup(SIGKILL);
}

void CLaunchServerMachine::Poll(TTimePoint now)
{
    if (!m_ServerProcess.HasGroup())
        return;

    if (m_ServerProcess.IsLeaderRunning() && m_ServerProcess.ReapLeader())
        OnLeaderExited(now);

    if (!m_ServerProcess.IsLeaderRunning())
    {
        if (m_ServerProcess.IsGroupGone())
        {
            FinishClosed(now);
            return;
        }
        if (m_bExitedUnasked && !m_bKillSent)
            KillGroup("the server's leftover processes are not wanted without it");
    }

    if (m_nState == ServerState::Starting && m_ServerProcess.IsLeaderRunning())
    {
        if (m_ReadinessCheck.Check(now))
        {
            LogInfo(Name() + ": started; ready after " +
                    std::to_string(MillisecondsBetween(m_SpawnTime, now)) + " ms");
            if (m_bPortTakenBeforeStart)
                LogWarning(Name() + ": port " + std::to_string(m_Config.nReadyPort) +
                           " was in use before the server started: the listener that made it ready "
                           "may not be "
                           "the server's");
            SetState(ServerState::StartOK, now);
        }
        else if (now >= m_StartDeadline)
        {
            const std::string strFailure = m_ReadinessCheck.GetLastFailure();
            LogError(Name() + ": not ready within [Server] StartTimeout (" +
                     std::to_string(m_Config.nStartTimeout) + " ms) waiting for " +
                     m_ReadinessCheck.Describe() +
                     (strFailure.empty() ? std::string() : "; last try: " + strFailure));
            m_LastFailure.Note("readiness check failed: " + m_ReadinessCheck.DescribeTimeout() +
                                   " after " + std::to_string(m_Config.nStartTimeout) + " ms",
                               "", strFailure, m_nStartTries);
            BeginClose("start failed", now);
        }
    }

    if (m_nState == ServerState::Closing && !m_bKillSent && now >= m_StopDeadline)
        KillGroup("still running " + std::to_string(m_Config.nStopTimeout) + " ms after " +
                  GetSignalName(m_Config.nStopSignal) + " ([Server] StopTimeout)");
}

void CLaunchServerMachine::OnLeaderExited(TTimePoint now)
{
    const std::string strHow = DescribeWaitStatus(m_ServerProcess.GetWaitStatus());
    const std::string strPid = std::to_string(m_ServerProcess.GetPid());
    if (m_bStopSignalSent)
    {
        LogInfo(Name() + ": server pid " + strPid + " " + strHow + ", " +
                std::to_string(MillisecondsBetween(m_StopTime, now)) + " ms after the stop signal");
        return;
    }
    // Nobody asked it to go: a crash, a failed start-up, or a server that
    // forked into the background (which a supervised server must not do).
    m_bExitedUnasked = true;
    m_ReadinessCheck.Cancel();
    const int nStatus = m_ServerProcess.GetWaitStatus();
    m_LastFailure.Note(SummarizeWaitStatus(nStatus), DescribeExitCause(nStatus),
                       m_nState == ServerState::Starting ? m_ReadinessCheck.GetLastFailure() : "",
                       m_nStartTries);
    LogError(Name() + ": server pid " + strPid + " ended by itself in state " +
             GetServerStateName(m_nState) + ", " +
             std::to_string(MillisecondsBetween(m_SpawnTime, now)) +
             " ms after it was started: it " + strHow);
}

void CLaunchServerMachine::FinishClosed(TTimePoint now)
{
    if (m_bStopSignalSent)
        LogInfo(Name() + ": closed " + std::to_string(MillisecondsBetween(m_StopTime, now)) +
                " ms after the stop signal");
    m_ServerProcess.Reset();
    RemoveRunFile();
    m_ReadinessCheck.Cancel();
    // Nothing of the group is left to write: the output is complete.
    m_LastFailure.Take(m_hOutput, m_nOutputStart);
    CloseOutput();
    SetState(ServerState::Closed, now);
}

void CLaunchServerMachine::FailStart(const std::string& strCause, TTimePoint now)
{
    LogError(Name() + ": cannot start: " + strCause);
    m_LastFailure.Note("cannot start: " + strCause, "", "", m_nStartTries);
    m_LastFailure.Take(-1, 0);
    SetState(ServerState::Closed, now);
}

CLaunchServerMachine::TTimePoint CLaunchServerMachine::GetNextDeadline() const
{
    TTimePoint deadline = TTimePoint::max();
    if (!m_ServerProcess.HasGroup())
        return deadline;
    const TTimePoint now = TClock::now();
    if (!m_ServerProcess.IsLeaderRunning())
        return now + kGroupWatchInterval;
    if (m_ServerProcess.GetExitFd() < 0)
        deadline = now + kLeaderWatchInterval;
    if (m_nState == ServerState::Starting)
        deadline = std::min({deadline, m_ReadinessCheck.GetNextCheckTime(), m_StartDeadline});
    if (m_nState == ServerState::Closing)
        deadline = std::min(deadline, m_bKillSent ? now + kStuckWatchInterval : m_StopDeadline);
    return deadline;
}

std::vector<int> CLaunchServerMachine::GetWaitFds() const
{
    std::vector<int> fds;
    if (m_ServerProcess.GetExitFd() >= 0)
        fds.push_back(m_ServerProcess.GetExitFd());
    if (m_ReadinessCheck.GetWaitFd() >= 0)
        fds.push_back(m_ReadinessCheck.GetWaitFd());
    return fds;
}

std::vector<pid_t> CLaunchServerMachine::GetTrackedPids() const
{
    std::vector<pid_t> pids;
    if (m_ServerProcess.IsLeaderRunning())
        pids.push_back(m_ServerProcess.GetPid());
    if (m_ReadinessCheck.GetCommandPid() > 0)
        pids.push_back(m_ReadinessCheck.GetCommandPid());
    return pids;
}

bool CLaunchServerMachine::IsFinished() const
{
    return m_bExitRequested && !m_ServerProcess.HasGroup();
}

void CLaunchServerMachine::SetState(int32_t nState, TTimePoint now)
{
    if (nState == m_nState)
        return;
    m_nState = nState;
    m_nStateSinceMs = GetUnixMilliseconds();
    LogInfo(Name() + ": state " + GetServerStateName(nState));
    // Launchers that have been silent too long no longer hear of changes.
    const TTimePoint oldest = now - std::chrono::seconds(m_Config.nNotifyTimeout);
    m_Launchers.erase(std::remove_if(m_Launchers.begin(), m_Launchers.end(),
                                     [&](const tagLauncher& launcher) {
                                         return launcher.LastCommandTime < oldest;
                                     }),
                      m_Launchers.end());
    for (const tagLauncher& launcher : m_Launchers)
        ReplyState(launcher.strName);
}

void CLaunchServerMachine::ReplyState(const std::string& strPeerName)
{
    if (m_pReportSink != nullptr)
        m_pReportSink->SendStateReport(strPeerName, m_nState);
}

void CLaunchServerMachine::ReplyDetail(const std::string& strPeerName)
{
    if (m_pReportSink != nullptr)
        m_pReportSink->SendDetailReply(strPeerName, quillmoor::protocol::BuildDetailReply(
                                                        BuildServerDetailFields(GetDetail())));
}

tagServerDetail CLaunchServerMachine::GetDetail() const
{
    tagServerDetail detail;
    detail.nState = m_nState;
    detail.nStateSinceMs = m_nStateSinceMs;
    if (m_ServerProcess.IsLeaderRunning())
        detail.nPid = m_ServerProcess.GetPid();
    detail.nStartTries = m_nStartTries;
    detail.strReadyCheck = m_ReadinessCheck.Describe();
    detail.LastFailure = m_LastFailure.Get();
    return detail;
}

void CLaunchServerMachine::RememberLauncher(const std::string& strPeerName, TTimePoint now)
{
    for (tagLauncher& launcher : m_Launchers)
        if (launcher.strName == strPeerName)
        {
            launcher.LastCommandTime = now;
            return;
        }
    if (m_Launchers.size() >= kMaxLaunchers)
        m_Launchers.erase(std::min_element(m_Launchers.begin(), m_Launchers.end(),
                                           [](const tagLauncher& a, const tagLauncher& b) {
                                               return a.LastCommandTime < b.LastCommandTime;
                                           }));
    m_Launchers.push_back({strPeerName, now});
}

void CLaunchServerMachine::WriteRunFile()
{
    if (m_Config.strRunFile.empty())
        return;
    tagRunRecord record;
    std::string strError;
    if (!MakeRunRecord(m_ServerProcess.GetPid(), record))
        strError =
            "the server pid " + std::to_string(m_ServerProcess.GetPid()) + " is not in /proc";
    else if (launchserver::WriteRunFile(m_Config.strRunFile, record, strError))
    {
        m_bRunFileWritten = true;
        return;
    }
    LogWarning(Name() + ": [Server] RunFile: " + strError +
               "; should this launch server be killed, a new one will not find the server");
}

void CLaunchServerMachine::RemoveRunFile()
{
    if (!m_bRunFileWritten)
        return;
    m_bRunFileWritten = false;
    std::string strError;
    if (!launchserver::RemoveRunFile(m_Config.strRunFile, strError))
        LogWarning(Name() + ": [Server] RunFile: " + strError);
}

void CLaunchServerMachine::CloseOutput()
{
    if (m_hOutput >= 0)
        ::close(m_hOutput);
    m_hOutput = -1;
}
} // namespace quillmoor::launchserver
