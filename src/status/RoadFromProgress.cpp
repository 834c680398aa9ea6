/*
 * Builds the road picture's model from a decoded progress view: one row per server in
 * ListLiveServers order, marks for the stall, the fall-back and each degraded server, a title
 * giving the start and close spans, and the origin text. Zero means "no time" throughout. Every
 * check here turns a bad time into zero instead of dropping the row.
 */
#include "status/RoadFromProgress.h"

#include <algorithm>
#include <cstdio>

#include "status/ClockText.h"
#include "status/ProgressFormat.h"

namespace quillmoor::status
{
namespace
{
// Year 9999: past it a time is garbage, and differences of two stay far from overflowing.
constexpr int64_t kLatestTime = 253'402'300'800'000;

// A negative, zero or too-late value becomes 0, the same as no time.
int64_t Plausible(int64_t nTime)
{
    return nTime > 0 && nTime < kLatestTime ? nTime : 0;
}

// A point of the road that comes before the one it follows is dropped, so
// every bar runs forwards.
int64_t NotBefore(int64_t nTime, int64_t nEarlier)
{
    // Example: NotBefore(900, 1000) gives 0 and NotBefore(1200, 1000) gives 1200; a zero on either
    // side passes nTime through.
    return nEarlier != 0 && nTime != 0 && nTime < nEarlier ? 0 : nTime;
}

tagRoadRow MakeRow(const tagLiveServer& Server)
{
    const tagProgressRoadTimes& Times = Server.pServer->Road;
    tagRoadRow Row;
    Row.strName = Server.pServer->strName;
    Row.nStartOrder = Server.nStartOrder;
    Row.nCloseOrder = Server.nCloseOrder;
    Row.nStartCommand = Plausible(Times.nStartCommand);
    // Starting and StartOK count only after a start command. StartOK is checked against Starting
    // when that was kept, else against the command. Example: command 1000, Starting 900, StartOK
    // 1500 keeps 0, 1500.
    Row.nStarting =
        Row.nStartCommand != 0 ? NotBefore(Plausible(Times.nStarting), Row.nStartCommand) : 0;
    Row.nStartOk = Row.nStartCommand != 0
                       ? NotBefore(Plausible(Times.nStartOk),
                                   Row.nStarting != 0 ? Row.nStarting : Row.nStartCommand)
                       : 0;
    // The close keeps its two points by the same rule, independent of the start's.
    Row.nCloseCommand = Plausible(Times.nCloseCommand);
    Row.nClosed =
        Row.nCloseCommand != 0 ? NotBefore(Plausible(Times.nClosed), Row.nCloseCommand) : 0;
    return Row;
}

// "2.104 s" from the first command to the last arrival, "not over" while a
// server is on its way, "not begun".
std::string DescribeSpan(const tagRoad& Road, int64_t tagRoadRow::*pBegin,
                         int64_t tagRoadRow::*pEnd)
{
    int64_t nBegin = 0, nEnd = 0;
    for (const tagRoadRow& Row : Road.Rows)
    {
        if (Row.*pBegin == 0)
            continue;
        // One row that began but has not arrived makes the whole span "not over", even when the
        // others finished.
        if (Row.*pEnd == 0)
            return "not over";
        // Rows with no beginning are skipped; the span runs from the earliest beginning to the
        // latest end.
        nBegin = nBegin == 0 ? Row.*pBegin : std::min(nBegin, Row.*pBegin);
        nEnd = std::max(nEnd, Row.*pEnd);
    }
    if (nBegin == 0)
        return "not begun";
    char szText[48];
    std::snprintf(szText, sizeof(szText), "%.3f s", SecondsBetween(nBegin, nEnd));
    return szText;
}

void AddMarks(const tagProgressView& View, tagRoad& Road)
{
    // A mark without a plausible since time is left out, because the picture could not place it.
    if (View.Stall && Plausible(View.Stall->nSince) != 0)
        Road.Marks.push_back(
            {View.Stall->strName, View.Stall->nSince, "stall",
             DescribeStall(*View.Stall) + ", since " + FormatClockTime(View.Stall->nSince, false)});
    if (View.FallBack && Plausible(View.FallBack->nSince) != 0)
        Road.Marks.push_back({View.FallBack->strName, View.FallBack->nSince, "fell back",
                              DescribeFallBack(*View.FallBack) + ", since " +
                                  FormatClockTime(View.FallBack->nSince, false)});
    for (const tagProgressServer* pServer : ListDegraded(View))
        if (Plausible(pServer->nDegradedSince) != 0)
            Road.Marks.push_back({pServer->strName, pServer->nDegradedSince, "degraded",
                                  DescribeDegraded(*pServer) + ", since " +
                                      FormatClockTime(pServer->nDegradedSince, false)});
}
} // namespace

tagRoad MakeRoadFromProgress(const tagProgressView& View, int64_t nNowMs,
                             const std::string& strBlock)
{
    tagRoad Road;
    // An implausible clock gives nNow 0, and the plot then cuts open bars to zero length at their
    // start.
    Road.nNow = Plausible(nNowMs);
    for (const tagLiveServer& Server : ListLiveServers(View))
        Road.Rows.push_back(MakeRow(Server));
    AddMarks(View, Road);

    Road.strTitle = "The last road of " + std::to_string(Road.Rows.size()) + " server" +
                    (Road.Rows.size() == 1 ? "" : "s") + ": start " +
                    DescribeSpan(Road, &tagRoadRow::nStartCommand, &tagRoadRow::nStartOk) +
                    ", close " +
                    DescribeSpan(Road, &tagRoadRow::nCloseCommand, &tagRoadRow::nClosed) + " (" +
                    strBlock + ")";
    // GetRoadOrigin gives 0 only when no row or mark holds a time.
    const int64_t nOrigin = GetRoadOrigin(Road);
    Road.strOriginText =
        nOrigin != 0 ? FormatClockTime(nOrigin, false) + " (" + FormatClockTime(nOrigin, true) + ")"
                     : "no road yet";
    return Road;
}
} // namespace quillmoor::status
