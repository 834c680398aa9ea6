/*
 * Runs one server process group at a time for the launchers. SpawnTry opens the Output file, and
 * for Check=notify a notify socket, spawns the group and writes the run file. Poll, called on
 * every loop wake, reads notifications, reaps the leader, runs the readiness check and the start
 * and stop deadlines, and finishes with FinishClosed once the group is gone. A failed start with
 * retries left stays Starting: the try is stopped, and once its group is gone SpawnTry runs again
 * at m_RetryTime. GetNextDeadline, GetWaitFds and GetTrackedPids tell the loop when to call Poll
 * and which children belong to it.
 */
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
#include "launchserver/ProcessStat.h"
#include "launchserver/RunFile.h"
#include "launchserver/ToldClosed.h"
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
// A flood on the notify socket cannot keep the loop from commands and signals.
constexpr std::size_t kMaxNotificationsPerPoll = 64;

// Whole milliseconds, truncated toward zero: 1999 µs gives 1.
long long MillisecondsBetween(CLaunchServerMachine::TTimePoint from,
                              CLaunchServerMachine::TTimePoint to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

} // namespace

CLaunchServerMachine::CLaunchServerMachine(const tagLaunchServerConfig& config,
                                           ILaunchReportSink* pReportSink,
                                           IProcessOperations& processes)
    : m_Config(config), m_pReportSink(pReportSink), m_nState(ServerState::WaitToStart),
      m_nStateSinceMs(GetUnixMilliseconds()), m_ServerProcess(processes),
      m_ReadinessCheck(m_Config, processes, m_DyingGroups),
      m_LastFailure(GetFailureFile(m_Config.strRunFile)),
      m_QuietLaunchers(TakeToldClosed(GetToldClosedFile(m_Config.strRunFile)))
{
    // The state is assigned directly here, not through SetState. No process is spawned while the
    // hold lasts.
    if (m_LastFailure.IsStartHeld(m_Config.strFingerprint))
    {
        // Under systemd this launch server is back because the launcher sent
        // exit after the failed start; starting again would fail the same way.
        m_bHoldingStart = true;
        m_nState = ServerState::Closed;
        LogWarning(Name() + ": the last start failed (" + m_LastFailure.Get().strCause +
                   ") and the configuration has not changed since: Closed, not starting it again "
                   "until quillmoor-ctl retry " +
                   Name());
    }
}

CLaunchServerMachine::~CLaunchServerMachine()
{
    // The run file is removed only after the group has been killed and reaped. Until then, a
    // launch server coming back would still find the server to stop.
    m_ReadinessCheck.Cancel();
    if (m_ServerProcess.HasGroup())
        LogWarning(Name() + ": killing process group " + std::to_string(m_ServerProcess.GetPid()) +
                   " on the way out");
    m_ServerProcess.KillAndReap();
    RemoveRunFile();
    CloseOutput();
}

void CLaunchServerMachine::StartServer(const std::string& strSender, TTimePoint now)
{
    // Only a command resets the count. Retries from Poll call SpawnTry directly and keep counting,
    // so the first try is 1.
    m_nStartTries = 0;
    SpawnTry("start from " + strSender, now);
}

void CLaunchServerMachine::SpawnTry(const std::string& strWhy, TTimePoint now)
{
    // Counted before any check, so a start that fails before spawning still counts as a try in the
    // failure record.
    ++m_nStartTries;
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
        // No link is followed: a link planted in a folder others can write would
        // make a root launch server append to any file. O_NONBLOCK: a FIFO
        // without a reader must not hang the loop.
        const int nFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        m_hOutput = ::open(m_Config.strOutput.c_str(), O_RDWR | nFlags, 0640);
        // Write-only is tried only when read-write is refused with EACCES. Any other error, or a
        // second failure, fails the start with the errno of the last open.
        if (m_hOutput < 0 && errno == EACCES)
            m_hOutput = ::open(m_Config.strOutput.c_str(), O_WRONLY | nFlags, 0640);
        if (m_hOutput < 0)
        {
            FailStart("[Server] Output: " +
                          (errno == ELOOP
                               ? m_Config.strOutput + " is a symbolic link; not following it (name "
                                                      "the file itself)"
                               : "cannot open " + m_Config.strOutput + ": " + std::strerror(errno)),
                      now);
            return;
        }
        ::fcntl(m_hOutput, F_SETFL, ::fcntl(m_hOutput, F_GETFL) & ~O_NONBLOCK);
        // The file's end before this try; a failed lseek (-1) clamps to 0. FinishClosed gives this
        // offset to m_LastFailure so it reads only this try's lines.
        m_nOutputStart = std::max<off_t>(0, ::lseek(m_hOutput, 0, SEEK_END));
    }
    // Looked at before the spawn: once the server runs, a taken port can no longer be told apart
    // from the server's own listener.
    m_bPortTakenBeforeStart = m_ReadinessCheck.IsPortTakenAlready();
    if (m_bPortTakenBeforeStart)
        LogWarning(
            Name() + ": port " + std::to_string(m_Config.nReadyPort) +
            " is already in use before the server started; the readiness check may pass on another "
            "program's listener");
    std::string strError;
    std::vector<std::string> environment;
    if (m_Config.nReadyCheck == EReadyCheck::Notify)
    {
        if (!m_Notify.Open(strError))
        {
            // Every failure after the output was opened closes it, so a failed try never leaves
            // m_hOutput open.
            CloseOutput();
            FailStart("cannot make the notify socket: " + strError, now);
            return;
        }
        environment.push_back("NOTIFY_SOCKET=" + m_Notify.GetAddress());
    }
    m_strStatus.clear();
    // Reset for each try, so the first foreign message of each try is logged as a warning again.
    m_nIgnoredNotifications = 0;
    if (!m_ServerProcess.Spawn(m_Config.Arguments, m_Config.strWorkingDirectory, m_hOutput,
                               strError, environment))
    {
        CloseOutput();
        FailStart(strError, now);
        return;
    }
    LogInfo(Name() + ": " + strWhy + ": running " + m_Config.strCommand + " as pid " +
            std::to_string(m_ServerProcess.GetPid()) + ", waiting for " +
            m_ReadinessCheck.Describe());
    // Written as not closing. If the leader has already gone, WriteRunFile writes nothing.
    WriteRunFile(false);
    // Spawning takes a moment; timing starts when the server is there.
    now = TClock::now();
    m_SpawnTime = now;
    // Example: StartTimeout 5000 gives a deadline 5 s after the spawn returned, not after the
    // command arrived.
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
    // The stop signal goes out before the run file is marked closing. A record that says closing
    // therefore only exists once the signal has been sent.
    SendStopSignal(strWhy, now);
    WriteRunFile(true);
    SetState(ServerState::Closing, now);
}

void CLaunchServerMachine::SendStopSignal(const std::string& strWhy, TTimePoint now)
{
    m_ReadinessCheck.Cancel();
    LogInfo(Name() + ": " + strWhy + ": sending " + GetSignalName(m_Config.nStopSignal) +
            " to process group " + std::to_string(m_ServerProcess.GetPid()));
    m_ServerProcess.SignalGroup(m_Config.nStopSignal);
    m_bStopSignalSent = true;
    // A stop signal that is itself SIGKILL already counts as the kill, so Poll does not send
    // another one at StopDeadline.
    m_bKillSent = m_Config.nStopSignal == SIGKILL;
    m_StopTime = now;
    m_StopDeadline = now + std::chrono::milliseconds(m_Config.nStopTimeout);
}

void CLaunchServerMachine::KillGroup(const std::string& strWhy)
{
    // Logged at most once per try; the signal is sent again on every call.
    if (!m_bKillAnnounced)
        LogWarning(Name() + ": " + strWhy + ": sending SIGKILL to process group " +
                   std::to_string(m_ServerProcess.GetPid()));
    m_bKillAnnounced = true;
    m_bKillSent = true;
    m_ServerProcess.SignalGroup(SIGKILL);
}

void CLaunchServerMachine::Poll(TTimePoint now)
{
    // Client telling and dying groups are served first because the retry and no-group paths below
    // return early.
    if (!m_ClientsToTell.empty())
        TellNewClients(now);
    if (!m_DyingGroups.IsEmpty())
        m_DyingGroups.Poll(now);
    if (m_bRetryWaiting)
    {
        // While a retry waits, no server group exists. Poll does nothing more until m_RetryTime,
        // then spawns try n+1.
        if (now >= m_RetryTime)
        {
            m_bRetryWaiting = false;
            SpawnTry("start try " + DescribeTry(m_nStartTries + 1), now);
        }
        return;
    }
    if (!m_ServerProcess.HasGroup())
        return;
    ReadNotifications();

    // Reaping is done only while the leader still counts as running, so OnLeaderExited runs once
    // for each exit.
    if (m_ServerProcess.IsLeaderRunning() && m_ServerProcess.ReapLeader())
        OnLeaderExited(now);

    // With the leader gone, the whole group decides. FinishClosed runs only when nothing of the
    // group is left. After an unasked exit, the leftover processes are killed once.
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

    // Readiness is judged only while Starting, with the leader alive and no stop signal sent. A
    // try that is being stopped can no longer become StartOK.
    if (m_nState == ServerState::Starting && m_ServerProcess.IsLeaderRunning() &&
        !m_bStopSignalSent)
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
            // A success lifts a held start, so a later process with this configuration starts
            // normally.
            m_LastFailure.ReleaseStart();
            SetState(ServerState::StartOK, now);
            WriteRunFile(false);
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
            m_LastFailure.MarkStartFailed(m_Config.strFingerprint);
            // Example with StartRetries 2: tries 1 and 2 pass the check (<= 2) and are retried;
            // try 3 does not and closes, logged as "3 of 3".
            m_bRetryPending = CanRetry();
            // A retry sends only the stop signal, and the state stays Starting. Without a retry,
            // BeginClose moves the state to Closing.
            if (m_bRetryPending)
                SendStopSignal("start try " + DescribeTry(m_nStartTries) + " failed", now);
            else
                BeginClose("start failed", now);
        }
    }

    // The kill follows StopTimeout only when the stop signal was something other than SIGKILL.
    if (m_bStopSignalSent && !m_bKillSent && now >= m_StopDeadline)
        KillGroup("still running " + std::to_string(m_Config.nStopTimeout) + " ms after " +
                  GetSignalName(m_Config.nStopSignal) + " ([Server] StopTimeout)");
}

void CLaunchServerMachine::OnLeaderExited(TTimePoint now)
{
    const std::string strHow = DescribeWaitStatus(m_ServerProcess.GetWaitStatus());
    const std::string strPid = std::to_string(m_ServerProcess.GetPid());
    // An exit after the stop signal was expected. It is only logged; FinishClosed follows once the
    // group is gone.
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
    // The readiness check's last failure is kept only when the server died while Starting.
    m_LastFailure.Note(SummarizeWaitStatus(nStatus), DescribeExitCause(nStatus),
                       m_nState == ServerState::Starting ? m_ReadinessCheck.GetLastFailure() : "",
                       m_nStartTries);
    if (m_nState == ServerState::Starting)
        m_LastFailure.MarkStartFailed(m_Config.strFingerprint);
    // An unasked exit in StartOK is never retried; it ends in Closed through FinishClosed.
    m_bRetryPending = m_nState == ServerState::Starting && CanRetry();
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
    // The run file goes only once the group is gone, so a launch server coming back still finds a
    // group that lingers.
    m_ServerProcess.Reset();
    RemoveRunFile();
    m_ReadinessCheck.Cancel();
    // Nothing of the group is left to write: the output is complete.
    m_LastFailure.Take(m_hOutput, m_nOutputStart);
    CloseOutput();
    m_Notify.Close();
    // The delay comes from the configured RetryDelay and the number of tries so far.
    if (m_bRetryPending)
    {
        // Still Starting: the launcher hears nothing until the last try is decided.
        m_bRetryPending = false;
        m_bRetryWaiting = true;
        const int32_t nDelay = GetRetryDelay(m_Config.nRetryDelay, m_nStartTries);
        m_RetryTime = now + std::chrono::milliseconds(nDelay);
        LogWarning(Name() + ": start try " + DescribeTry(m_nStartTries) + " failed (" +
                   m_LastFailure.Get().strCause + "); trying again in " + std::to_string(nDelay) +
                   " ms ([Server] StartRetries)");
        return;
    }
    SetState(ServerState::Closed, now);
}

void CLaunchServerMachine::ReadNotifications()
{
    // The leader's pid is compared as the process-group id of each sender.
    const pid_t nGroup = m_ServerProcess.GetPid();
    for (const CNotifySocket::tagMessage& message : m_Notify.Read(kMaxNotificationsPerPoll))
    {
        tagProcessStat sender;
        // A sender with no pid (0 or less), one whose stat cannot be read, or one in another group
        // is dropped.
        if (message.nSender <= 0 || !ReadProcessStat(message.nSender, sender) ||
            sender.nGroup != nGroup)
        {
            // Anyone on the machine can reach the socket; only the server may say it is ready.
            const std::string strText =
                Name() + ": ignored a notify message from pid " + std::to_string(message.nSender) +
                ", which is not in the server's process group " + std::to_string(nGroup);
            // The first ignored message of a try is a warning; later ones go to the debug log, so
            // a flood cannot fill the log.
            if (m_nIgnoredNotifications++ == 0)
                LogWarning(strText);
            else
                LogDebug(strText);
            continue;
        }
        const tagNotifyFields fields = ParseNotifyMessage(message.strText);
        if (fields.bHasStatus)
            m_strStatus = fields.strStatus;
        if (fields.bReady)
            m_ReadinessCheck.MarkNotifiedReady();
    }
}

bool CLaunchServerMachine::IsServerUp() const
{
    return (m_nState == ServerState::Starting || m_nState == ServerState::StartOK) &&
           m_ServerProcess.HasGroup() && !m_bExitedUnasked && !m_bStopSignalSent;
}

bool CLaunchServerMachine::CanRetry() const
{
    // A retry is refused once exit has been requested, whatever tries are left.
    return m_nStartTries <= m_Config.nStartRetries && !m_bExitRequested;
}

std::string CLaunchServerMachine::DescribeTry(int32_t nTry) const
{
    // Example with StartRetries 2: DescribeTry(1) gives "1 of 3".
    return std::to_string(nTry) + " of " + std::to_string(m_Config.nStartRetries + 1);
}

void CLaunchServerMachine::AbandonRetry(const std::string& strWhy, TTimePoint now)
{
    // Two cases. If the old group is already gone and the retry only waits, Closed comes at once.
    // Otherwise the try still being cleared away ends through FinishClosed, and with the pending
    // flag cleared that ends in Closed.
    m_bRetryPending = false;
    if (m_bRetryWaiting)
    {
        m_bRetryWaiting = false;
        LogInfo(Name() + ": " + strWhy + ": not trying to start again");
        SetState(ServerState::Closed, now);
        return;
    }
    LogInfo(Name() + ": " + strWhy + ": not trying to start again once the failed try is gone");
    // A try stopped for its readiness is closing now; one that ended by itself ends in Closed.
    if (m_bStopSignalSent)
        SetState(ServerState::Closing, now);
}

void CLaunchServerMachine::FailStart(const std::string& strCause, TTimePoint now)
{
    LogError(Name() + ": cannot start: " + strCause);
    m_Notify.Close();
    m_LastFailure.Note("cannot start: " + strCause, "", "", m_nStartTries);
    m_LastFailure.MarkStartFailed(m_Config.strFingerprint);
    // -1: a try that never spawned has no output to keep.
    m_LastFailure.Take(-1, 0);
    SetState(ServerState::Closed, now);
}

CLaunchServerMachine::TTimePoint CLaunchServerMachine::GetNextDeadline() const
{
    // The earliest of the dying groups' next look, the server's own deadline and each client's
    // tell time.
    TTimePoint deadline = std::min(m_DyingGroups.GetNextPollTime(), GetServerDeadline());
    for (const auto& [strClient, tellTime] : m_ClientsToTell)
        deadline = std::min(deadline, tellTime);
    return deadline;
}

CLaunchServerMachine::TTimePoint CLaunchServerMachine::GetServerDeadline() const
{
    TTimePoint deadline = TTimePoint::max();
    // While a retry waits, only its time counts.
    if (m_bRetryWaiting)
        return m_RetryTime;
    if (!m_ServerProcess.HasGroup())
        return deadline;
    const TTimePoint now = TClock::now();
    // With the leader gone but its group lingering, the group is looked at every 10 ms until it is
    // gone.
    if (!m_ServerProcess.IsLeaderRunning())
        return now + kGroupWatchInterval;
    // Without an exit descriptor, the leader is watched by waking every 20 ms.
    if (m_ServerProcess.GetExitFd() < 0)
        deadline = now + kLeaderWatchInterval;
    if (m_nState == ServerState::Starting && !m_bStopSignalSent)
        deadline = std::min({deadline, m_ReadinessCheck.GetNextCheckTime(), m_StartDeadline});
    if (m_bStopSignalSent)
        deadline = std::min(deadline, m_bKillSent ? now + kStuckWatchInterval : m_StopDeadline);
    return deadline;
}

std::vector<int> CLaunchServerMachine::GetWaitFds() const
{
    std::vector<int> fds;
    // Negative descriptors are left out, so ppoll is given only open ones.
    if (m_ServerProcess.GetExitFd() >= 0)
        fds.push_back(m_ServerProcess.GetExitFd());
    if (m_ReadinessCheck.GetWaitFd() >= 0)
        fds.push_back(m_ReadinessCheck.GetWaitFd());
    if (m_Notify.GetFd() >= 0)
        fds.push_back(m_Notify.GetFd());
    return fds;
}

std::vector<pid_t> CLaunchServerMachine::GetTrackedPids() const
{
    std::vector<pid_t> pids;
    // Only processes this machine spawned are listed, so that stray reaping leaves them to their
    // own owners.
    if (m_ServerProcess.IsLeaderRunning())
        pids.push_back(m_ServerProcess.GetPid());
    if (m_ReadinessCheck.GetCommandPid() > 0)
        pids.push_back(m_ReadinessCheck.GetCommandPid());
    for (pid_t nPid : m_DyingGroups.GetLeaderPids())
        pids.push_back(nPid);
    return pids;
}

bool CLaunchServerMachine::IsFinished() const
{
    // Exit alone does not finish while a server group remains; the loop runs on until FinishClosed
    // resets it.
    return m_bExitRequested && !m_ServerProcess.HasGroup();
}

void CLaunchServerMachine::WriteRunFile(bool bClosing)
{
    if (m_Config.strRunFile.empty())
        return;
    tagRunRecord record;
    std::string strError;
    // A leader that has already been reaped leaves nothing that a launch server coming back would
    // need to stop.
    if (!m_ServerProcess.IsLeaderRunning())
        return; // nothing left that a launch server coming back would have to stop
    const bool bMade = MakeRunRecord(m_ServerProcess.GetPid(), record);
    record.bClosing = bClosing;
    // Ready only in StartOK: the record written at the spawn says not ready, and the one written
    // on success says ready.
    record.bReady = m_nState == ServerState::StartOK;
    if (!bMade)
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
    // Only a file this machine wrote is removed. The flag is cleared before the attempt, so a
    // failed removal is warned about once and not tried again.
    if (!m_bRunFileWritten)
        return;
    m_bRunFileWritten = false;
    std::string strError;
    if (!launchserver::RemoveRunFile(m_Config.strRunFile, strError))
        LogWarning(Name() + ": [Server] RunFile: " + strError);
}

void CLaunchServerMachine::CloseOutput()
{
    // It can be called again safely; the descriptor is always left at -1.
    if (m_hOutput >= 0)
        ::close(m_hOutput);
    m_hOutput = -1;
}
} // namespace quillmoor::launchserver
