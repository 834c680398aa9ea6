/*
 * Renders a decoded tagProgressView as the live report, in text by FormatLiveText and as JSON keys
 * added to a caller's object by AddLiveJson, and supplies the describers and JSON builders
 * EventFormat also uses for stalls, fall-backs and degraded servers. ListLiveServers is the common
 * step: it folds the start and close flows into one entry per server name with its position in
 * each flow, and both reports and ListDegraded walk that list. Times are local in text and UTC in
 * JSON, and ages are measured against the caller's nNowMs, so one snapshot gives one consistent
 * set of seconds.
 */
#include "status/ProgressFormat.h"

#include <map>

#include <nlohmann/json.hpp>

#include "flows/ServerState.h"
#include "protocol/LaunchCommandName.h"
#include "protocol/LaunchStage.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ProgressBlock.h"
#include "status/ClockText.h"
#include "status/StatusFormat.h"

namespace quillmoor::status
{
namespace
{
std::string DescribeCommand(uint32_t nCommand)
{
    return std::string(GetLaunchCommandName(nCommand)) + " (" + std::to_string(nCommand) + ")";
}

std::string DescribePlaces(const tagLiveServer& Server)
{
    std::string strOut;
    // A negative order means the server is not in that flow; a server in both gets e.g. "start
    // order 0, close order 3".
    if (Server.nStartOrder >= 0)
        strOut += "start order " + std::to_string(Server.nStartOrder);
    if (Server.nCloseOrder >= 0)
        strOut += std::string(strOut.empty() ? "" : ", ") + "close order " +
                  std::to_string(Server.nCloseOrder);
    return strOut;
}

// Queries go out all the time and hide, as the last command, the start or the
// close that set the server on its road: " (before them: start (2) at 12:00:01.652)".
std::string DescribeCommandBefore(const tagProgressServer& Server)
{
    if (Server.nLastCommand != LAUNCH_COMMAND_QUERY_STATE)
        return {};
    const tagProgressRoadTimes& Road = Server.Road;
    // The close is taken when it was sent and not before the start. E.g. start at 1000 and close
    // at 2000 gives the close; close 0 gives the start; both 0 gives no text.
    const bool bClose = Road.nCloseCommand != 0 && Road.nCloseCommand >= Road.nStartCommand;
    const int64_t nTime = bClose ? Road.nCloseCommand : Road.nStartCommand;
    if (nTime == 0)
        return {};
    return " (before them: " +
           DescribeCommand(bClose ? LAUNCH_COMMAND_CLOSE : LAUNCH_COMMAND_START) + " at " +
           FormatClockTime(nTime, false) + ")";
}

TJson OrderOrNull(int32_t nOrder)
{
    // A negative order, meaning not in that flow, becomes null.
    return nOrder >= 0 ? TJson(nOrder) : TJson(nullptr);
}
} // namespace

std::vector<tagLiveServer> ListLiveServers(const tagProgressView& View)
{
    std::vector<tagLiveServer> Servers;
    // Maps each name to its slot in Servers, so a server listed in both flows becomes one entry.
    std::map<std::string, std::size_t> Index;
    for (uint32_t nFlow = 0; nFlow < 2; ++nFlow)
    {
        const auto& Flow = View.Flows[nFlow].Servers;
        for (std::size_t i = 0; i < Flow.size(); ++i)
        {
            // The start flow is walked first, so pServer points at the start flow's record
            // whenever the name is in both; it points into View, which must outlive the list.
            const auto [It, bNew] = Index.emplace(Flow[i].strName, Servers.size());
            if (bNew)
                Servers.push_back({&Flow[i]});
            int32_t& nOrder =
                nFlow == 0 ? Servers[It->second].nStartOrder : Servers[It->second].nCloseOrder;
            // Only the first position counts when a name repeats within one flow; the order is the
            // record's index in the flow's vector, not nCurrentOrder or any number read from the
            // block.
            if (nOrder < 0)
                nOrder = static_cast<int32_t>(i);
        }
    }
    return Servers;
}

const char* GetFlowWord(uint32_t nFlow)
{
    // Any value but CLOSE reads as start; callers holding a Flows index pass nFlow + 1 to get the
    // EProgressFlow number.
    return nFlow == PROGRESS_FLOW_CLOSE ? "close" : "start";
}

std::string DescribeStall(const tagProgressStall& Stall)
{
    return std::string("the ") + GetFlowWord(Stall.nFlow) + " stands still at " +
           EscapeText(Stall.strName) + " (order " + std::to_string(Stall.nOrder) +
           "), which reports " + DescribeServerState(Stall.nState) + " at " +
           DescribeStage(Stall.nStage);
}

std::string DescribeFallBack(const tagProgressStall& FallBack)
{
    return EscapeText(FallBack.strName) + " (start order " + std::to_string(FallBack.nOrder) +
           "), passed by the start, reports " + DescribeServerState(FallBack.nState) + " at " +
           DescribeStage(FallBack.nStage);
}

std::vector<const tagProgressServer*> ListDegraded(const tagProgressView& View)
{
    std::vector<const tagProgressServer*> Degraded;
    // Checks the one record ListLiveServers keeps per name, and so follows its order: servers of
    // the start flow first.
    for (const tagLiveServer& Entry : ListLiveServers(View))
        if (Entry.pServer->nDegraded != PROGRESS_DEGRADED_NONE)
            Degraded.push_back(Entry.pServer);
    return Degraded;
}

std::string DescribeDegraded(const tagProgressServer& Server)
{
    // The link kind has its own wording; every other marked kind is reported as a state seen at
    // StartOK.
    if (Server.nDegraded == PROGRESS_DEGRADED_LINK)
        return EscapeText(Server.strName) +
               ": the link to its launch server is gone (last report " +
               DescribeServerState(Server.nDegradedState) + ")";
    return EscapeText(Server.strName) + " reports " + DescribeServerState(Server.nDegradedState) +
           " at StartOK";
}

std::string DescribeDegradedList(const std::vector<const tagProgressServer*>& Degraded)
{
    // Singular or plural by count, then the names comma-separated; an empty list gives just
    // "degraded servers ".
    std::string strOut = Degraded.size() == 1 ? "degraded server " : "degraded servers ";
    for (std::size_t i = 0; i < Degraded.size(); ++i)
        strOut += (i == 0 ? "" : ", ") + EscapeText(Degraded[i]->strName);
    return strOut;
}

std::string FormatLiveText(const tagLiveProgress& Live, const std::string& strPublishedStage)
{
    const tagProgressView& View = Live.View;
    std::string strOut = "stage: " + DescribeStage(View.nStage) + "\n";
    // An empty strPublishedStage leaves the line out, so callers without a published stage pass
    // empty text.
    if (!strPublishedStage.empty())
        strOut += "published stage: " + strPublishedStage + "\n";
    strOut += "progress: " + Live.strBlock + ", change " + std::to_string(View.nChangeCount) +
              ", stage for " + FormatSeconds(SecondsBetween(View.nStageTime, Live.nNowMs)) + " s\n";
    // Index 0 is the start flow and 1 the close flow, hence nFlow + 1 for the word.
    for (uint32_t nFlow = 0; nFlow < 2; ++nFlow)
        strOut += std::string(GetFlowWord(nFlow + 1)) +
                  " flow: " + std::to_string(View.Flows[nFlow].nCount) +
                  " servers, walk at order " + std::to_string(View.Flows[nFlow].nCurrentOrder) +
                  "\n";
    for (const tagLiveServer& Entry : ListLiveServers(View))
    {
        const tagProgressServer& Server = *Entry.pServer;
        strOut += "server: " + EscapeText(Server.strName) + " " +
                  DescribeServerState(Server.nState) + " for " +
                  FormatSeconds(SecondsBetween(Server.nStateTime, Live.nNowMs)) + " s; " +
                  DescribePlaces(Entry);
        // A last command of 0 means none was sent, so the command part is left out.
        if (Server.nLastCommand != 0)
            strOut += "; last command " + DescribeCommand(Server.nLastCommand) + ", " +
                      std::to_string(Server.nCommandCount) + " in a row, " +
                      FormatSeconds(SecondsBetween(Server.nCommandTime, Live.nNowMs)) + " s ago" +
                      DescribeCommandBefore(Server);
        strOut += "\n";
    }
    // Stall, fall-back and degraded lines appear only when the block carries them, each with its
    // local start time and its age in seconds.
    if (View.Stall)
        strOut += "stall: " + DescribeStall(*View.Stall) + ", since " +
                  FormatClockTime(View.Stall->nSince, false) + " (" +
                  FormatSeconds(SecondsBetween(View.Stall->nSince, Live.nNowMs)) + " s); " +
                  GetStallAdvice(View.Stall->nFlow) + "\n";
    if (View.FallBack)
        strOut += "fall-back: " + DescribeFallBack(*View.FallBack) + ", since " +
                  FormatClockTime(View.FallBack->nSince, false) + " (" +
                  FormatSeconds(SecondsBetween(View.FallBack->nSince, Live.nNowMs)) + " s); " +
                  GetStallAdvice(PROGRESS_FLOW_START) + "\n";
    for (const tagProgressServer* pServer : ListDegraded(View))
        strOut += "degraded: " + DescribeDegraded(*pServer) + ", since " +
                  FormatClockTime(pServer->nDegradedSince, false) + " (" +
                  FormatSeconds(SecondsBetween(pServer->nDegradedSince, Live.nNowMs)) + " s)\n";
    return strOut;
}

TJson StallJson(const tagProgressStall& Stall, int64_t nNowMs)
{
    TJson Out;
    Out["flow"] = GetFlowWord(Stall.nFlow);
    Out["order"] = Stall.nOrder;
    Out["server"] = Stall.strName;
    Out["state"] = Stall.nState;
    Out["stateName"] = JsonNameOrNull(GetServerStateName(Stall.nState));
    Out["stage"] = Stall.nStage;
    Out["stageName"] = JsonNameOrNull(GetLaunchStageName(Stall.nStage));
    Out["since"] = FormatClockTime(Stall.nSince, true);
    // Seconds run from nSince to nNowMs; EventFormat passes nSince itself and then drops this key.
    Out["seconds"] = SecondsBetween(Stall.nSince, nNowMs);
    Out["advice"] = GetStallAdvice(Stall.nFlow);
    return Out;
}

TJson FallBackJson(const tagProgressStall& FallBack, int64_t nNowMs)
{
    TJson Out;
    Out["order"] = FallBack.nOrder;
    Out["server"] = FallBack.strName;
    Out["state"] = FallBack.nState;
    Out["stateName"] = JsonNameOrNull(GetServerStateName(FallBack.nState));
    Out["stage"] = FallBack.nStage;
    Out["stageName"] = JsonNameOrNull(GetLaunchStageName(FallBack.nStage));
    Out["since"] = FormatClockTime(FallBack.nSince, true);
    Out["seconds"] = SecondsBetween(FallBack.nSince, nNowMs);
    // A fall-back concerns the start flow, so its advice is the start flow's.
    Out["advice"] = GetStallAdvice(PROGRESS_FLOW_START);
    return Out;
}

TJson DegradedJson(const tagProgressServer& Server, int64_t nNowMs)
{
    TJson Out;
    Out["server"] = Server.strName;
    // Any marked kind other than the link one is "state", matching DescribeDegraded.
    Out["cause"] = Server.nDegraded == PROGRESS_DEGRADED_LINK ? "link" : "state";
    Out["state"] = Server.nDegradedState;
    Out["stateName"] = JsonNameOrNull(GetServerStateName(Server.nDegradedState));
    Out["since"] = FormatClockTime(Server.nDegradedSince, true);
    Out["seconds"] = SecondsBetween(Server.nDegradedSince, nNowMs);
    return Out;
}

void AddLiveJson(TJson& Out, const tagLiveProgress& Live)
{
    const tagProgressView& View = Live.View;
    // The caller's object may already hold the stage it published; that is kept under
    // publishedStage before stage is overwritten with the block's own.
    if (Out.contains("stage"))
    {
        Out["publishedStage"] = Out["stage"];
        Out["publishedStageName"] = Out["stageName"];
    }
    Out["stage"] = View.nStage;
    Out["stageName"] = JsonNameOrNull(GetLaunchStageName(View.nStage));

    TJson Servers = TJson::array();
    for (const tagLiveServer& Entry : ListLiveServers(View))
    {
        const tagProgressServer& Server = *Entry.pServer;
        TJson Item;
        Item["name"] = Server.strName;
        Item["state"] = Server.nState;
        Item["stateName"] = JsonNameOrNull(GetServerStateName(Server.nState));
        Item["seconds"] = SecondsBetween(Server.nStateTime, Live.nNowMs);
        Item["startOrder"] = OrderOrNull(Entry.nStartOrder);
        Item["closeOrder"] = OrderOrNull(Entry.nCloseOrder);
        if (Server.nLastCommand != 0)
        {
            Item["lastCommand"] = Server.nLastCommand;
            Item["lastCommandName"] = GetLaunchCommandName(Server.nLastCommand);
            Item["commandCount"] = Server.nCommandCount;
            Item["commandSeconds"] = SecondsBetween(Server.nCommandTime, Live.nNowMs);
        }
        else
            Item["lastCommand"] = nullptr;
        Servers.push_back(std::move(Item));
    }
    Out["servers"] = std::move(Servers);

    TJson Progress;
    Progress["block"] = Live.strBlock;
    Progress["version"] = View.nVersion;
    Progress["changes"] = View.nChangeCount;
    // lastChange is the block's change time in UTC; stageSeconds is the stage's age against
    // nNowMs.
    Progress["lastChange"] = FormatClockTime(View.nChangeTime, true);
    Progress["stageSeconds"] = SecondsBetween(View.nStageTime, Live.nNowMs);
    for (uint32_t nFlow = 0; nFlow < 2; ++nFlow)
    {
        TJson Flow;
        Flow["count"] = View.Flows[nFlow].nCount;
        Flow["order"] = View.Flows[nFlow].nCurrentOrder;
        // Keys are "startFlow" and "closeFlow", from the same nFlow + 1 mapping as the text.
        Progress[std::string(GetFlowWord(nFlow + 1)) + "Flow"] = std::move(Flow);
    }
    Out["progress"] = std::move(Progress);
    // stall and fallBack are null when the block holds none, and degraded is an empty array, so
    // each of these keys is always present.
    Out["stall"] = View.Stall ? StallJson(*View.Stall, Live.nNowMs) : TJson(nullptr);
    Out["fallBack"] = View.FallBack ? FallBackJson(*View.FallBack, Live.nNowMs) : TJson(nullptr);
    TJson Degraded = TJson::array();
    for (const tagProgressServer* pServer : ListDegraded(View))
        Degraded.push_back(DegradedJson(*pServer, Live.nNowMs));
    Out["degraded"] = std::move(Degraded);
}
} // namespace quillmoor::status
