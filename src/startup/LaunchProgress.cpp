/*
 * Turns the launch progress writer's change reports into log lines and sets the writer up.
 * StartLaunchProgress makes the writer for the center and hands it three callbacks that log
 * stalls, fall-backs and degraded marks through the Describe functions. It reads the link time-out
 * once, for both the degraded lines and the link watch, and only then opens the block. A writer
 * whose block cannot be opened is dropped and null is returned.
 */
#include "startup/LaunchProgress.h"

#include <cstdio>

#include "flows/ServerState.h"
#include "platform/SharedMemory.h"
#include "protocol/LaunchStage.h"
#include "startup/LauncherLog.h"
#include "startup/LinkWatch.h"

namespace
{
// Any flow other than PROGRESS_FLOW_CLOSE is called the start.
const char* WalkName(uint32_t nFlow)
{
    return nFlow == PROGRESS_FLOW_CLOSE ? "close" : "start";
}

// Every state that holds a walk has a name.
std::string DescribeState(int32_t nState)
{
    return GetServerStateName(nState) + " (" + std::to_string(nState) + ")";
}

// Any code a report may carry, named or not.
std::string DescribeAnyState(int32_t nState)
{
    // An unnamed code still gets a line: 42 with no name gives "unknown (42)".
    const std::string strName = GetServerStateName(nState);
    return (strName.empty() ? "unknown" : strName) + " (" + std::to_string(nState) + ")";
}

// One decimal of seconds: 3000 gives "3.0" and 2500 gives "2.5".
std::string DescribeSeconds(int64_t nMilliseconds)
{
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%.1f", static_cast<double>(nMilliseconds) / 1000.0);
    return szText;
}
} // namespace

std::string DescribeStallStart(const tagWalkStall& Stall, int32_t nStage)
{
    return std::string("the ") + WalkName(Stall.nFlow) + " stands still at " + Stall.strServerName +
           " (order " + std::to_string(Stall.nOrder) + "), which reports " +
           DescribeState(Stall.nState) + " at " + GetLaunchStageName(nStage) + " (" +
           std::to_string(nStage) + ")" + ": the launcher cannot go on by itself; " +
           GetStallAdvice(Stall.nFlow);
}

std::string DescribeStallEnd(const tagWalkStall& Stall)
{
    return std::string("the ") + WalkName(Stall.nFlow) + " goes on: " + Stall.strServerName +
           " reports " + DescribeState(Stall.nState);
}

std::string DescribeFallBackStart(const tagWalkStall& FallBack)
{
    return FallBack.strServerName + " (start order " + std::to_string(FallBack.nOrder) +
           "), already StartOK and passed by the start, now reports " +
           DescribeState(FallBack.nState) +
           " while the stage is Starting (2): the start cannot reach StartOK by itself; " +
           GetStallAdvice(PROGRESS_FLOW_START);
}

std::string DescribeFallBackEnd(const tagWalkStall& FallBack)
{
    return FallBack.strServerName + " no longer falls back: it reports " +
           DescribeState(FallBack.nState);
}

std::string DescribeDegradedChange(const tagDegradedChange& Change, int64_t nLinkTimeoutMs)
{
    switch (Change.eChange)
    {
    // A link-caused mark says how long the link must stay gone, using the time-out passed in; any
    // other kind is told as a server that stopped running while the stage is StartOK.
    case EDegradedChange::Marked:
        if (Change.Now.nKind == PROGRESS_DEGRADED_LINK)
            return Change.strServerName +
                   " is degraded: the link to its launch server has been gone for more than " +
                   DescribeSeconds(nLinkTimeoutMs) +
                   " s, so the launcher cannot tell whether it still runs (last report " +
                   DescribeAnyState(Change.Now.nState) + ")";
        return Change.strServerName + " is degraded: it no longer runs and reports " +
               DescribeAnyState(Change.Now.nState) + " while the stage is StartOK (3)";
    case EDegradedChange::RunsAgain:
        return Change.strServerName + " runs again: it reports " +
               DescribeAnyState(Change.Now.nState) + "; degraded mark cleared";
    case EDegradedChange::NoLongerWatched:
        return Change.strServerName +
               ": degraded mark cleared, the stage is no longer StartOK (it reports " +
               DescribeAnyState(Change.Now.nState) + ")";
    // A mark that only changed its state or cause falls through to the empty string, which the
    // caller does not log.
    case EDegradedChange::Changed:
        break;
    }
    return {};
}

std::unique_ptr<CLaunchProgressWriter> StartLaunchProgress(CLaunchCenter& Center,
                                                           const std::string& strBlockName)
{
    auto pWriter = std::make_unique<CLaunchProgressWriter>(
        Center, strBlockName,
        [](const tagWalkStall* pNow, const tagWalkStall* pBefore, int32_t nStage) {
            // pNow set means a stall has begun and is logged as a warning; otherwise pBefore set
            // means it ended and is logged as info; both null logs nothing.
            if (pNow != nullptr)
                LogWarning(DescribeStallStart(*pNow, nStage));
            else if (pBefore != nullptr)
                LogInfo(DescribeStallEnd(*pBefore));
        });
    pWriter->SetFallBackChange([](const tagWalkStall* pNow, const tagWalkStall* pBefore) {
        if (pNow != nullptr)
            LogWarning(DescribeFallBackStart(*pNow));
        else if (pBefore != nullptr)
            LogInfo(DescribeFallBackEnd(*pBefore));
    });
    std::string strProblem;
    const std::string strSettings = GetNetBlockSettingsPath();
    // Read once here, so the degraded lines and the link watch use the same time-out; a bad value
    // still yields the default, with strProblem set.
    const int64_t nLinkTimeoutMs = ReadLinkTimeoutMs(strSettings, strProblem);
    if (!strProblem.empty())
        LogWarning(strProblem + "; a lost link marks its server after " +
                   DescribeSeconds(nLinkTimeoutMs) + " s");
    // The time-out is captured by value, so the callback does not depend on this function's
    // locals.
    pWriter->SetDegradedChange([nLinkTimeoutMs](const tagDegradedChange& Change) {
        const std::string strLine = DescribeDegradedChange(Change, nLinkTimeoutMs);
        if (strLine.empty())
            return;
        if (Change.eChange == EDegradedChange::Marked)
            LogWarning(strLine);
        else
            LogInfo(strLine);
    });
    // Without diagnostics the writer gets no link watch, and only reports can mark a server
    // degraded.
    if (CDegradedServers::FLinkGone fnLinkGone = MakeLinkWatch(Center))
        pWriter->SetLinkWatch(std::move(fnLinkGone), nLinkTimeoutMs);
    else
        LogInfo("the network library tells nothing of its links: a server is marked degraded "
                "by its reports only");
    // Opened after every callback and the link watch are set; on failure the writer is destroyed
    // here and the caller gets null.
    if (!pWriter->Open())
    {
        LogWarning("no live progress in " + SharedMemoryPosixName(strBlockName) +
                   ": the block cannot be created (see above); quillmoor-status shows only the "
                   "published stages");
        return nullptr;
    }
    return pWriter;
}
