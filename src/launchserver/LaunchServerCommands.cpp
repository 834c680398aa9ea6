// The machine's side that faces the network: commands and detail requests
// in, state reports and detail replies out.
#include "launchserver/LaunchServerMachine.h"

#include <algorithm>

#include "flows/ServerState.h"
#include "launchserver/LaunchLog.h"
#include "protocol/LaunchCommandName.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::launchserver
{
namespace
{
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
} // namespace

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
    m_Launchers.Remember(strSender, now);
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
    const std::string strOutOfPlace = Name() + ": " + GetLaunchCommandName(command.Command) +
                                      " from " + strSender + " ignored in state " + strStateName;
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
        if (IsServerUp())
            BeginClose("close command from " + strSender, now);
        else if (IsRetryAhead())
            AbandonRetry("close command from " + strSender, now);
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
    if (IsServerUp())
        BeginClose(strWhy, now);
    else if (IsRetryAhead())
        AbandonRetry(strWhy, now);
    if (bUrgent && m_ServerProcess.HasGroup() && !m_bKillSent)
        KillGroup(strWhy + " again: not waiting any longer");
}

void CLaunchServerMachine::SetState(int32_t nState, TTimePoint now)
{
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
