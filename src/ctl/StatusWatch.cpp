/*
 * Watches the board after the first look and prints one line per state change, per changed detail
 * field, per server going silent and per server coming back. It prints text or JSON lines. Every
 * second it queries all servers, and between those queries it pumps for at most 100 ms at a time.
 * Three maps per server track three things: whether the current state predates the watch (so its
 * duration is a lower bound), whether silence was already shown, and when that silence began.
 */
#include "ctl/StatusWatch.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "ctl/DetailText.h"
#include "ctl/NoAnswerText.h"
#include "flows/ServerState.h"
#include "status/StatusFormat.h"
#include "status/StatusJson.h"

namespace quillmoor::ctl
{
namespace
{
using status::TJson;

// Queries keep each launch server reporting its changes to this node unasked.
constexpr auto kQueryEvery = std::chrono::seconds(1);
// Without link events, three missed queries make a server silent.
constexpr auto kSilentAfter = std::chrono::seconds(3);
// This caps each wait, so the silence checks run at least every 100 ms.
constexpr auto kPumpSlice = std::chrono::milliseconds(100);

// Local time for people, UTC for JSON so that machines in other zones compare.
std::string WallClock(bool bUtc)
{
    // The milliseconds come from the epoch count modulo 1000, because time_t holds whole seconds
    // only.
    const auto tNow = std::chrono::system_clock::now();
    const std::time_t nSeconds = std::chrono::system_clock::to_time_t(tNow);
    const int nMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(tNow.time_since_epoch()).count() %
        1000);
    std::tm Parts{};
    if (bUtc)
        gmtime_r(&nSeconds, &Parts);
    else
        localtime_r(&nSeconds, &Parts);
    char szTime[32];
    std::snprintf(szTime, sizeof(szTime), "%02d:%02d:%02d.%03d", Parts.tm_hour, Parts.tm_min,
                  Parts.tm_sec, nMs);
    if (!bUtc)
        return szTime;
    char szStamp[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(szStamp, sizeof(szStamp), "%04d-%02d-%02dT%sZ", Parts.tm_year + 1900,
                  Parts.tm_mon + 1, Parts.tm_mday, szTime);
    return szStamp;
}

// Prints each event either as a text line or as one JSON object per line, based on m_bJson.
class CWatchPrinter
{
public:
    CWatchPrinter(std::ostream& Out, bool bJson) : m_Out(Out), m_bJson(bJson) {}

    void State(const tagServerView& View, const tagViewChange& Change, bool bLowerBound)
    {
        // The time spent in the previous state, from when it was first seen to when the new one
        // was seen. For example, 4.5 s and 10.0 s give 5.5 s.
        const double dSeconds =
            std::chrono::duration<double>(View.tStateSeen - Change.tPreviousSeen).count();
        if (m_bJson)
        {
            TJson Line = Begin("state", View.strName);
            Line["state"] = View.nState;
            Line["stateName"] = status::JsonNameOrNull(GetServerStateName(View.nState));
            // A first answer, including a server coming back, has no previous state, so no
            // duration is printed.
            if (!Change.bFirstAnswer)
            {
                Line["previous"] = Change.nPreviousState;
                Line["previousName"] =
                    status::JsonNameOrNull(GetServerStateName(Change.nPreviousState));
                Line["seconds"] = dSeconds;
                Line["lowerBound"] = bLowerBound;
            }
            End(Line);
            return;
        }
        std::string strLine = WallClock(false) + " server " + View.strName + " " +
                              status::DescribeServerState(View.nState);
        if (!Change.bFirstAnswer)
            strLine += std::string(", after ") + (bLowerBound ? "at least " : "") +
                       status::FormatSeconds(dSeconds) + " s at " +
                       status::DescribeServerState(Change.nPreviousState);
        m_Out << strLine << std::endl;
    }

    // Prints only the fields of the new detail that do not appear unchanged in the previous one. A
    // field that was removed prints nothing.
    void Detail(const tagServerView& View, const protocol::DetailFields& Previous)
    {
        protocol::DetailFields Changed;
        for (const auto& Field : View.Detail)
            if (std::find(Previous.begin(), Previous.end(), Field) == Previous.end())
                Changed.push_back(Field);
        if (Changed.empty())
            return;
        if (!m_bJson)
        {
            m_Out << FormatDetailLines(Changed, WallClock(false) + " detail " + View.strName + " ",
                                       UnixMillisecondsNow())
                  << std::flush;
            return;
        }
        for (const auto& [strKey, strValue] : Changed)
        {
            TJson Line = Begin("detail", View.strName);
            Line["key"] = strKey;
            Line["value"] = strValue;
            End(Line);
        }
    }

    // strLabel names the link situation and strText explains it; JSON carries both as they are.
    void Silent(const tagServerView& View, const std::string& strLabel, const std::string& strText)
    {
        if (m_bJson)
        {
            TJson Line = Begin("noAnswer", View.strName);
            Line["link"] = strLabel;
            Line["text"] = strText;
            End(Line);
            return;
        }
        // An orderly end is no silence to worry about: say so, not "no answer".
        m_Out << WallClock(false) << " server " << View.strName << " "
              << (View.nLinkEvent == NETWORK_LINK_CLOSED ? strLabel
                                                         : "no answer (" + strLabel + ")")
              << ": " << strText << std::endl;
    }

private:
    // Every JSON line starts with the UTC time, the event kind and the server name.
    TJson Begin(const char* szEvent, const std::string& strServer)
    {
        TJson Line = TJson::object();
        Line["time"] = WallClock(true);
        Line["event"] = szEvent;
        Line["server"] = strServer;
        return Line;
    }
    void End(const TJson& Line) { m_Out << status::WriteJson(Line) << std::endl; }

    std::ostream& m_Out;
    bool m_bJson;
};

// With diagnostics, any link event other than connected or nothing-yet counts as silent. Without
// them, a server is silent if it never answered or its last report is over 3 s old: a report at
// 10.0 s is silent at 13.2 s.
bool LooksSilent(const tagServerView& View, bool bDiagnostics, Clock::time_point tNow)
{
    if (bDiagnostics)
        return View.nLinkEvent != NETWORK_LINK_CONNECTED &&
               View.nLinkEvent != NETWORK_LINK_NOTHING_YET;
    return !View.bAnswered || tNow - View.tLastReport > kSilentAfter;
}
} // namespace

void WatchGroup(CCtlSession& Session, CServerBoard& Board, std::ostream& Out)
{
    const tagCtlOptions& Options = Session.GetOptions();
    CCtlNode& Node = Session.GetNode();
    CWatchPrinter Printer(Out, Options.bJson);
    // Without --timeout, the watch runs until the stop flag.
    const Clock::time_point tEnd =
        Options.bHasTimeout ? Clock::now() + Session.GetTimeout() : Clock::time_point::max();
    std::map<std::string, bool> SeenFromStart; // the state was there when the watch began
    std::map<std::string, bool> ShownSilent;
    std::map<std::string, Clock::time_point> SilentSince;
    // States already known count as present from the start, so their first change is a lower
    // bound. Servers that have not answered yet count as already shown silent, so no silence line
    // repeats the first look.
    for (const tagServerView& View : Board.GetViews())
    {
        SeenFromStart[View.strName] = View.bAnswered;
        ShownSilent[View.strName] = !View.bAnswered;
        SilentSince[View.strName] = Clock::now();
    }
    Clock::time_point tNextQuery = Clock::now() + kQueryEvery;
    for (;;)
    {
        Clock::time_point tNow = Clock::now();
        if (Node.IsStopped() || tNow >= tEnd)
            return;
        if (tNow >= tNextQuery)
        {
            for (tagServerView& View : Board.GetViews())
                Board.Query(View);
            tNextQuery = tNow + kQueryEvery;
        }
        for (const tagViewChange& Change :
             Board.Pump(std::min({tEnd, tNextQuery, tNow + kPumpSlice})))
        {
            // Pump reports only names that are on the board, so Find does not return null here.
            tagServerView& View = *Board.Find(Change.strName);
            if (Change.bState)
            {
                Printer.State(View, Change, SeenFromStart[View.strName]);
                SeenFromStart[View.strName] = false;
                // A new state can bring new detail, so the detail is asked for again.
                Board.AskDetail(View);
            }
            if (Change.bDetail)
                Printer.Detail(View, Change.PreviousDetail);
            // Any change proves the server is talking, which clears the silence mark without
            // printing a return line.
            ShownSilent[View.strName] = false;
        }
        tNow = Clock::now();
        for (tagServerView& View : Board.GetViews())
        {
            const bool bSilent = LooksSilent(View, Node.HasDiagnostics(), tNow);
            // A return is announced only after a report newer than the start of the silence, so a
            // stale view does not count as back.
            if (ShownSilent[View.strName] && !bSilent && View.bAnswered &&
                View.tLastReport > SilentSince[View.strName])
            {
                // Back, perhaps in the state it had: say where it stands now.
                tagViewChange Back;
                Back.bFirstAnswer = true;
                Printer.State(View, Back, false);
                ShownSilent[View.strName] = false;
                Board.AskDetail(View);
            }
            else if (!ShownSilent[View.strName] && bSilent)
            {
                ShownSilent[View.strName] = true;
                SilentSince[View.strName] = tNow;
                // The state's start during the silence is unknown, so the next change prints its
                // duration as a lower bound.
                SeenFromStart[View.strName] = true;
                Printer.Silent(View, NoAnswerLabel(View.nLinkEvent, Node.HasDiagnostics()),
                               DescribeNoAnswer(View.strName, View.nLinkEvent,
                                                Session.LinkContext(View.strName)));
            }
        }
    }
}
} // namespace quillmoor::ctl
