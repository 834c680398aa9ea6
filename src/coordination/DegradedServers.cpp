/*
 * Keeps each server's last reported state and degraded mark, and returns every mark set, changed
 * or cleared as a list of changes from each call. SetStage starts or ends watching when the stage
 * changes; while it is StartOK, OnReport marks a server that ran and then reports another state,
 * and CheckLinks marks one whose link stays gone past a timeout. A StartOK report or a stage
 * change clears a mark.
 */
#include "coordination/DegradedServers.h"

#include "flows/ServerState.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

std::vector<tagDegradedChange>
CDegradedServers::SetStage(int32_t nStage, const std::map<std::string, int32_t>& States,
                           int64_t /*nNow*/)
{
    std::vector<tagDegradedChange> Changes;
    // States are stored even when the stage is unchanged, so a repeated call only refreshes them.
    for (const auto& [strName, nState] : States)
        m_Servers[strName].nState = nState;
    // m_bStageKnown lets the first call through even if the stage equals the initial m_nStage of
    // 0.
    if (m_bStageKnown && nStage == m_nStage)
        return Changes;
    m_bStageKnown = true;
    m_nStage = nStage;
    // Any stage change clears every mark and link timer; only servers already at StartOK when the
    // stage becomes StartOK count as having run.
    for (auto& [strName, Server] : m_Servers)
    {
        if (Server.Mark.IsSet())
            ClearMark(strName, Server, EDegradedChange::NoLongerWatched, Changes);
        Server.bRan = nStage == LaunchStage::StartOK && Server.nState == ServerState::StartOK;
        Server.nLinkGoneSince = -1;
    }
    return Changes;
}

std::vector<tagDegradedChange> CDegradedServers::OnReport(const std::string& strServerName,
                                                          int32_t nState, int64_t nNow)
{
    std::vector<tagDegradedChange> Changes;
    tagServer& Server = m_Servers[strServerName];
    Server.nState = nState;
    // A report came over the link: it is there now.
    Server.nLinkGoneSince = -1;
    // Outside StartOK a report only updates the stored state.
    if (m_nStage != LaunchStage::StartOK)
        return Changes;
    if (nState == ServerState::StartOK)
    {
        Server.bRan = true;
        if (Server.Mark.IsSet())
            ClearMark(strServerName, Server, EDegradedChange::RunsAgain, Changes);
        return Changes;
    }
    // A server that never reported StartOK in this stage, e.g. one still starting, is never
    // marked.
    if (!Server.bRan)
        return Changes;
    // The same state again produces no change.
    if (Server.Mark.nKind == PROGRESS_DEGRADED_STATE && Server.Mark.nState == nState)
        return Changes;
    // An already-marked server keeps its first nSince, so a link mark turned into a state mark
    // keeps its time.
    SetMark(strServerName, Server,
            {PROGRESS_DEGRADED_STATE, nState, Server.Mark.IsSet() ? Server.Mark.nSince : nNow},
            Changes);
    return Changes;
}

std::vector<tagDegradedChange> CDegradedServers::CheckLinks(const FLinkGone& fnLinkGone,
                                                            int64_t nTimeoutMs, int64_t nNow)
{
    std::vector<tagDegradedChange> Changes;
    // An empty function leaves no link to check.
    if (m_nStage != LaunchStage::StartOK || !fnLinkGone)
        return Changes;
    for (auto& [strName, Server] : m_Servers)
    {
        // A marked server is cleared by its next StartOK report only: a link that
        // comes back says nothing of what the server did meanwhile.
        if (!Server.bRan || Server.Mark.IsSet() || Server.nState != ServerState::StartOK)
            continue;
        if (!fnLinkGone(strName))
        {
            Server.nLinkGoneSince = -1;
            continue;
        }
        // The first look only starts the timer: with a 5000 ms timeout, first seen gone at 10000,
        // the mark comes at a check after 15000, e.g. 15001.
        if (Server.nLinkGoneSince < 0)
            Server.nLinkGoneSince = nNow;
        else if (nNow - Server.nLinkGoneSince > nTimeoutMs)
            SetMark(strName, Server, {PROGRESS_DEGRADED_LINK, Server.nState, nNow}, Changes);
    }
    return Changes;
}

const tagDegradedMark* CDegradedServers::FindMark(const std::string& strServerName) const
{
    const auto It = m_Servers.find(strServerName);
    return It != m_Servers.end() && It->second.Mark.IsSet() ? &It->second.Mark : nullptr;
}

bool CDegradedServers::IsWatching() const
{
    return m_nStage == LaunchStage::StartOK;
}

void CDegradedServers::SetMark(const std::string& strServerName, tagServer& Server,
                               tagDegradedMark Mark, std::vector<tagDegradedChange>& Changes)
{
    tagDegradedChange Change;
    // Replacing a mark reports Changed, a fresh one Marked.
    Change.eChange = Server.Mark.IsSet() ? EDegradedChange::Changed : EDegradedChange::Marked;
    Change.strServerName = strServerName;
    Change.Before = Server.Mark;
    Change.Now = Mark;
    Server.Mark = Mark;
    // Resets the timer so link timing starts over once the mark is cleared.
    Server.nLinkGoneSince = -1;
    Changes.push_back(std::move(Change));
}

void CDegradedServers::ClearMark(const std::string& strServerName, tagServer& Server,
                                 EDegradedChange eChange, std::vector<tagDegradedChange>& Changes)
{
    tagDegradedChange Change;
    Change.eChange = eChange;
    Change.strServerName = strServerName;
    Change.Before = Server.Mark;
    // Now holds only the state; its kind stays 0, meaning unmarked.
    Change.Now.nState = Server.nState;
    Server.Mark = {};
    Changes.push_back(std::move(Change));
}
