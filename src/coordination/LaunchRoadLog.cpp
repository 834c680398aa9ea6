/*
 * Turns the launch center's observer events into log lines given to the line sink. Each command
 * sent to a server either lengthens that server's current run of the same command or ends that run
 * and starts a new one with a line of its own. A stored state change or a stage change gets one
 * line with the old and new value, and a state change first ends the server's run, so the run's
 * count comes before the change.
 */
#include "coordination/LaunchRoadLog.h"

#include <vector>

#include "protocol/LaunchCommandName.h"
#include "protocol/LaunchStage.h"

namespace
{
// A state the center stores without a range check may have no name.
std::string StateText(int32_t nState)
{
    // An unknown code still shows up as "state N", so a line never loses the value it reports.
    const std::string strName = GetServerStateName(nState);
    return strName.empty() ? "state " + std::to_string(nState) : strName;
}

std::string StageText(int32_t nStage)
{
    const std::string strName = GetLaunchStageName(nStage);
    return strName.empty() ? "stage " + std::to_string(nStage) : strName;
}

std::string CommandLine(uint8_t nCommand, const std::string& strServerName)
{
    return std::string(GetLaunchCommandName(nCommand)) + " -> " + strServerName;
}
} // namespace

CLaunchRoadLog::CLaunchRoadLog(FLine fnLine) : m_fnLine(std::move(fnLine)) {}

CLaunchRoadLog::~CLaunchRoadLog()
{
    Flush();
}

// The names are gathered first because EndRun erases entries from m_Runs, and erasing while
// looping over the map itself would break the loop; the map's name order fixes the order of the
// count lines.
void CLaunchRoadLog::Flush()
{
    std::vector<std::string> Names;
    for (const auto& [strName, Run] : m_Runs)
        Names.push_back(strName);
    for (const std::string& strName : Names)
        EndRun(strName);
}

void CLaunchRoadLog::EndRun(const std::string& strServerName)
{
    const auto it = m_Runs.find(strServerName);
    if (it == m_Runs.end())
        return;
    // Copied out before the erase, which invalidates the iterator.
    const tagRun Run = it->second;
    m_Runs.erase(it);
    // A run's first command already had its line when the run began, so only a run with repeats
    // adds a count line.
    if (Run.nCount > 1)
        m_fnLine(CommandLine(Run.nCommand, strServerName) + ": sent " + std::to_string(Run.nCount) +
                 " times in a row");
}

void CLaunchRoadLog::OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand)
{
    const auto it = m_Runs.find(strServerName);
    if (it != m_Runs.end() && it->second.nCommand == nCommand)
    {
        ++it->second.nCount;
        return;
    }
    // Example: query, query, query, then close to one server gives the query line, nothing for the
    // two repeats, and at the close "sent 3 times in a row" followed by the close line.
    EndRun(strServerName);
    m_Runs[strServerName] = tagRun{nCommand, 1};
    m_fnLine(CommandLine(nCommand, strServerName));
}

void CLaunchRoadLog::OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                                         const tagServerFlowStateInfo* pCloseInfo)
{
    const tagServerFlowStateInfo* pInfo = pStartInfo != nullptr ? pStartInfo : pCloseInfo;
    if (pInfo == nullptr)
        return;
    // Every server starts at None, so a server whose first report is None itself gives no line.
    auto [it, bNew] = m_States.try_emplace(pInfo->strServerName, ServerState::None);
    if (it->second == pInfo->nState)
        return;
    // The run that waited for this change is over: its count comes first.
    EndRun(pInfo->strServerName);
    m_fnLine(pInfo->strServerName + ": " + StateText(it->second) + " -> " +
             StateText(pInfo->nState));
    it->second = pInfo->nState;
}

void CLaunchRoadLog::OnLaunchStageSet(int32_t nStage)
{
    // m_nStage starts at 0, so a first set to stage 0 is not logged.
    if (nStage == m_nStage)
        return;
    m_fnLine("stage: " + StageText(m_nStage) + " -> " + StageText(nStage));
    m_nStage = nStage;
}
