// The machine's side that faces the network: commands and detail requests
// in, state reports and detail replies out.
#include "launchserver/LaunchServerMachine.h"

#include <algorithm>

#include "flows/ServerState.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/ToldClosed.h"
#include "protocol/LaunchCommandName.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::launchserver
{
namespace
{
std::string DescribeBytes(const std::string& strData)
{
    // Shows at most the first 16 bytes in hex, separated by spaces, with " ..." when more follow.
    // Bytes 0x01 0xff give "2 bytes: 01 ff", and an empty packet gives "0 bytes".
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
} // namespace

namespace
{
// Enough for the operators of one group; the oldest is forgotten first.
constexpr std::size_t kMaxControlTools = 32;
} // namespace

void CLaunchServerMachine::HandlePacket(const std::string& strSender, const std::string& strData,
                                        TTimePoint now)
{
    // Replies and the launcher list are keyed by the sender's name, so a packet without one cannot
    // be answered.
    if (strSender.empty())
    {
        LogDebug(Name() + ": dropped a packet without a sender name (" + DescribeBytes(strData) +
                 ")");
        return;
    }
    const auto* pData = reinterpret_cast<const unsigned char*>(strData.data());
    // Control packets are recognised before the launch-header check and go their own way. The
    // sender is then not remembered as a launcher.
    if (quillmoor::protocol::IsControlPacket(pData, strData.size()))
    {
        HandleControlPacket(strSender, strData, now);
        return;
    }
    if (!IsLaunchPacketHeader(strData))
    {
        LogDebug(Name() + ": dropped a packet from " + strSender + " without a launch header (" +
                 DescribeBytes(strData) + ")");
        return;
    }
    // Remembering the launcher here keeps it among those heard within NotifyTimeout, which is who
    // SetState reports changes to.
    m_Launchers.Remember(strSender, now);
    const auto itQuiet = std::find(m_QuietLaunchers.begin(), m_QuietLaunchers.end(), strSender);
    if (itQuiet != m_QuietLaunchers.end())
    {
        // It asks again: it is a launcher that wants to hear.
        m_QuietLaunchers.erase(itQuiet);
        const auto itConnected =
            std::find(m_QuietConnected.begin(), m_QuietConnected.end(), strSender);
        if (itConnected != m_QuietConnected.end())
        {
            m_QuietConnected.erase(itConnected);
            m_Launchers.SetConnected(strSender, true);
        }
    }
    // A connected client waiting for its grace period is not told separately, since this packet is
    // answered anyway.
    if (m_ClientsToTell.erase(strSender) > 0)
        m_Launchers.SetConnected(strSender, true); // its answer tells it the state
    tagLaunchCommand command{};
    if (!ReadLaunchCommand(pData, strData.size(), command))
    {
        LogDebug(Name() + ": packet from " + strSender + " too short for a command (" +
                 DescribeBytes(strData) + "); answering with the state");
        // A packet with a launch header that is too short is still answered with the state rather
        // than ignored.
        ReplyState(strSender);
        return;
    }
    HandleCommand(strSender, command.Command, true, now);
}

void CLaunchServerMachine::HandleControlPacket(const std::string& strSender,
                                               const std::string& strData, TTimePoint now)
{
    // Noted first, so the sender is handled as a control tool before any reply goes out.
    NoteControlTool(strSender);
    const auto* pData = reinterpret_cast<const unsigned char*>(strData.data());
    uint8_t nCommand = 0;
    if (quillmoor::protocol::IsDetailRequest(pData, strData.size()))
    {
        LogDebug(Name() + ": detail request from " + strSender);
        ReplyDetail(strSender);
    }
    else if (quillmoor::protocol::IsRetryRequest(pData, strData.size()))
        HandleRetry(strSender, now);
    else if (quillmoor::protocol::ReadControlCommand(pData, strData.size(), nCommand))
        HandleCommand(strSender, nCommand, false, now);
    else
        LogDebug(Name() + ": dropped a control packet from " + strSender + " it does not know (" +
                 DescribeBytes(strData) + ")");
}

void CLaunchServerMachine::HandleCommand(const std::string& strSender, uint8_t nCommand,
                                         bool bFromLauncher, TTimePoint now)
{
    const int32_t nStateBefore = m_nState;
    const std::string strStateName = GetServerStateName(m_nState);
    // Built before the switch, so that it names the state in which the command arrived.
    const std::string strOutOfPlace = Name() + ": " + GetLaunchCommandName(nCommand) + " from " +
                                      strSender + " ignored in state " + strStateName;
    switch (nCommand)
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
        if (IsServerUp())
            BeginClose("close command from " + strSender, now);
        else if (IsRetryAhead())
            AbandonRetry("close command from " + strSender, now);
        else
            LogDebug(strOutOfPlace);
        break;
    case LAUNCH_COMMAND_EXIT:
        // Returns without the closing ReplyState, so a held launch server sends the launcher
        // nothing back. Only the first of these refusals is logged at Info; later ones go to
        // Debug.
        if (bFromLauncher && m_bHoldingStart)
        {
            // A launcher sends exit for every Closed it hears; an answer would
            // bring the next exit, and ending would bring the next restart.
            const std::string strText =
                Name() + ": exit command from " + strSender +
                " ignored: this launch server came back after the failed start and waits for "
                "quillmoor-ctl retry (quillmoor-ctl exit or a stop signal ends it)";
            if (!m_bHeldExitLogged)
                LogInfo(strText);
            else
                LogDebug(strText);
            m_bHeldExitLogged = true;
            return;
        }
        RequestExit("exit command from " + strSender, false, now);
        break;
    default:
        LogDebug(Name() + ": unknown command " + std::to_string(nCommand) + " from " + strSender +
                 " ignored in state " + strStateName);
        break;
    }
    // A change of state has been reported to every launcher that hears of
    // changes, and to a control tool while it is connected.
    if (m_nState == nStateBefore || (!bFromLauncher && !m_Launchers.IsConnected(strSender)))
        ReplyState(strSender);
}

void CLaunchServerMachine::NoteControlTool(const std::string& strName)
{
    // Heard of changes only while connected, so that nothing goes to a tool that has ended.
    m_Launchers.Forget(strName);
    if (std::find(m_ConnectedClients.begin(), m_ConnectedClients.end(), strName) !=
        m_ConnectedClients.end())
        m_Launchers.SetConnected(strName, true);
    m_ClientsToTell.erase(strName);
    // Moves a known tool to the back of the list and evicts the front when full: the 33rd distinct
    // tool evicts the one heard from longest ago.
    const auto it = std::find(m_ControlTools.begin(), m_ControlTools.end(), strName);
    if (it != m_ControlTools.end())
        m_ControlTools.erase(it);
    else if (m_ControlTools.size() >= kMaxControlTools)
        m_ControlTools.erase(m_ControlTools.begin());
    m_ControlTools.push_back(strName);
}

bool CLaunchServerMachine::IsControlTool(const std::string& strName) const
{
    return std::find(m_ControlTools.begin(), m_ControlTools.end(), strName) != m_ControlTools.end();
}

void CLaunchServerMachine::HandleClientChange(const std::string& strClient, bool bConnected,
                                              TTimePoint now)
{
    if (strClient.empty())
        return;
    const auto itClient =
        std::find(m_ConnectedClients.begin(), m_ConnectedClients.end(), strClient);
    // The list is capped at 4 times kMaxLaunchers, and a connection beyond that is simply not
    // recorded.
    if (!bConnected && itClient != m_ConnectedClients.end())
        m_ConnectedClients.erase(itClient);
    else if (bConnected && itClient == m_ConnectedClients.end() &&
             m_ConnectedClients.size() < 4 * CLauncherList::kMaxLaunchers)
        m_ConnectedClients.push_back(strClient);
    const auto itConnected = std::find(m_QuietConnected.begin(), m_QuietConnected.end(), strClient);
    // On disconnect the client loses its pending tell and its connected mark, and its quiet
    // connection is cleared, while it stays on the quiet list itself.
    if (!bConnected)
    {
        m_ClientsToTell.erase(strClient);
        m_Launchers.SetConnected(strClient, false);
        if (itConnected != m_QuietConnected.end())
            m_QuietConnected.erase(itConnected);
        return;
    }
    // A quiet launcher is noted and logged once per connection and gets no state, until it sends a
    // launch packet or a retry succeeds.
    if (std::find(m_QuietLaunchers.begin(), m_QuietLaunchers.end(), strClient) !=
        m_QuietLaunchers.end())
    {
        if (itConnected == m_QuietConnected.end())
        {
            LogInfo(Name() + ": " + strClient +
                    " connected; not telling it the state: the launch server before this one "
                    "told it Closed as it ended, and it has not asked since");
            m_QuietConnected.push_back(strClient);
        }
        return;
    }
    if (IsControlTool(strClient))
        m_Launchers.SetConnected(strClient, true);
    else
        m_ClientsToTell[strClient] = now + kTellGrace;
}

void CLaunchServerMachine::TellNewClients(TTimePoint now)
{
    // erase returns the next entry. Entries whose time has not come are kept for a later call.
    for (auto it = m_ClientsToTell.begin(); it != m_ClientsToTell.end();)
    {
        if (now < it->second)
        {
            ++it;
            continue;
        }
        LogDebug(Name() + ": " + it->first + " connected; telling it the state " +
                 GetServerStateName(m_nState));
        m_Launchers.SetConnected(it->first, true);
        ReplyState(it->first);
        it = m_ClientsToTell.erase(it);
    }
}

std::string CLaunchServerMachine::GetRetryRefusal() const
{
    // An empty result means a retry is allowed. The order of the checks decides which reason is
    // given when several apply.
    if (m_bExitRequested)
        return "this launch server is ending";
    if (m_ServerProcess.HasGroup() || IsRetryAhead())
        return "its server runs (state " + GetServerStateName(m_nState) +
               (m_ServerProcess.IsLeaderRunning()
                    ? ", pid " + std::to_string(m_ServerProcess.GetPid())
                    : std::string()) +
               "); close it first";
    if (m_nState != ServerState::WaitToStart && m_nState != ServerState::Closed)
        return "it is in state " + GetServerStateName(m_nState);
    return {};
}

void CLaunchServerMachine::HandleRetry(const std::string& strSender, TTimePoint now)
{
    std::string strRefusal = GetRetryRefusal();
    tagLaunchServerConfig config = m_Config;
    // Without a reader the current configuration is reused as it is, which counts as unchanged. On
    // a read failure strRefusal holds the reader's reason, prefixed here.
    if (strRefusal.empty() && m_ConfigReader && !m_ConfigReader(config, strRefusal))
        strRefusal = "its configuration cannot be used: " + strRefusal;
    // These fields fix the node's identity and its network and run file, which a retry cannot
    // switch. A change to any of them needs a restart.
    const bool bSameNode = config.strFullName == m_Config.strFullName &&
                           config.strBlockDllName == m_Config.strBlockDllName &&
                           config.strBlockConfig == m_Config.strBlockConfig &&
                           config.strRunFile == m_Config.strRunFile;
    if (strRefusal.empty() && !bSameNode)
        strRefusal = "its [Network] keys or [Server] RunFile have changed: restart the launch "
                     "server to use them";
    if (!strRefusal.empty())
    {
        LogWarning(Name() + ": retry from " + strSender + " refused: " + strRefusal);
        ReplyRetry(strSender, false, strRefusal);
        return;
    }
    const bool bChanged = config.strFingerprint != m_Config.strFingerprint;
    // The readiness check holds on to m_Config: it is changed in place.
    m_Config = config;
    m_LastFailure.ReleaseStart();
    m_bHoldingStart = false;
    m_bHeldExitLogged = false;
    m_nStartTries = 0;
    const std::string strWhy = std::string(bChanged ? "the configuration was read again and has "
                                                      "changed"
                                                    : "the configuration was read again, "
                                                      "unchanged") +
                               "; waiting for the start command";
    LogInfo(Name() + ": retry from " + strSender + ": " + strWhy);
    // The operator asks for a start: the launchers kept quiet must hear it too.
    const std::vector<std::string> Unquieted = m_QuietConnected;
    for (const std::string& strLauncher : Unquieted)
        m_Launchers.SetConnected(strLauncher, true);
    m_QuietConnected.clear();
    m_QuietLaunchers.clear();
    const int32_t nStateBefore = m_nState;
    SetState(ServerState::WaitToStart, now);
    // When the state was already WaitToStart, SetState reports nothing, so the formerly quiet
    // launchers are told directly.
    if (m_nState == nStateBefore)
        for (const std::string& strLauncher : Unquieted)
            ReplyState(strLauncher);
    ReplyRetry(strSender, true, strWhy);
}

void CLaunchServerMachine::ReplyRetry(const std::string& strPeerName, bool bReady,
                                      const std::string& strWhy)
{
    // Without a report sink nothing is sent, which holds for every reply below.
    if (m_pReportSink != nullptr)
        m_pReportSink->SendDetailReply(strPeerName, quillmoor::protocol::BuildRetryReply(
                                                        {{"retry", bReady ? "ready" : "refused"},
                                                         {"why", strWhy},
                                                         {"state", std::to_string(m_nState)}}));
}

void CLaunchServerMachine::FinishInterruptedClose(TTimePoint now)
{
    // Acts only while the state is WaitToStart and no process group is left: the interrupted close
    // is then complete, and the state moves to Closed.
    if (m_nState != ServerState::WaitToStart || m_ServerProcess.HasGroup())
        return;
    LogInfo(Name() + ": the launch server before this one was killed while it closed the server; "
                     "that close is finished");
    m_bHoldingStart = false;
    SetState(ServerState::Closed, now);
}

void CLaunchServerMachine::ReportLeftoverStopped(TTimePoint now)
{
    // Same condition as FinishInterruptedClose. This case is logged as a warning, since a running
    // server was stopped.
    if (m_nState != ServerState::WaitToStart || m_ServerProcess.HasGroup())
        return;
    LogWarning(Name() + ": the launch server before this one was killed while its server ran "
                        "(StartOK); that server was stopped, so it is Closed until started again");
    m_bHoldingStart = false;
    SetState(ServerState::Closed, now);
}

void CLaunchServerMachine::RequestExit(const std::string& strWhy, bool bUrgent, TTimePoint now)
{
    // They hear Closing and Closed (or knew it did not run) before this one ends.
    if (!m_bExitRequested)
        SaveToldClosed(
            GetToldClosedFile(m_Config.strRunFile),
            m_Launchers.ListHeardSince(now - std::chrono::seconds(m_Config.nNotifyTimeout)));
    if (!m_bExitRequested)
        LogInfo(Name() + ": " + strWhy + ": ending" +
                (m_ServerProcess.HasGroup() ? " once the server is closed" : std::string()));
    m_bExitRequested = true;
    if (IsServerUp())
        BeginClose(strWhy, now);
    else if (IsRetryAhead())
        AbandonRetry(strWhy, now);
    // An urgent request kills the group, even while a close is under way, but only when no kill
    // has been sent yet.
    if (bUrgent && m_ServerProcess.HasGroup() && !m_bKillSent)
        KillGroup(strWhy + " again: not waiting any longer");
}

void CLaunchServerMachine::SetState(int32_t nState, TTimePoint now)
{
    // Setting the same state neither logs, nor moves the since-time, nor reports.
    if (nState == m_nState)
        return;
    m_nState = nState;
    m_nStateSinceMs = GetUnixMilliseconds();
    LogInfo(Name() + ": state " + GetServerStateName(nState));
    // Launchers that have been silent too long no longer hear of changes.
    for (const std::string& strLauncher :
         m_Launchers.ListHeardSince(now - std::chrono::seconds(m_Config.nNotifyTimeout)))
        ReplyState(strLauncher);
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
    // The pid is given only while the group leader runs; otherwise the detail keeps its default.
    if (m_ServerProcess.IsLeaderRunning())
        detail.nPid = m_ServerProcess.GetPid();
    detail.strStatus = m_strStatus;
    detail.nStartTries = m_nStartTries;
    detail.nStartRetries = m_Config.nStartRetries;
    detail.strReadyCheck = m_ReadinessCheck.Describe();
    detail.LastFailure = m_LastFailure.Get();
    return detail;
}
} // namespace quillmoor::launchserver
