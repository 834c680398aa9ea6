// Which servers are marked degraded at StartOK, and when the mark goes: each
// case a road of stage changes, reports and looks at the links, with the
// changes that every step must bring.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "coordination/DegradedServers.h"
#include "flows/ServerState.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

namespace
{
using namespace ServerState;

// Walk turns each kind of step into one call on CDegradedServers and compares the changes that
// call returns.
enum class EStep
{
    Stage,  // nValue: the stage; every server's state as the last reports left it
    Report, // strServer, nValue: the state
    Links,  // strServer: the servers whose link is gone, comma separated ("" none)
};

struct tagStep
{
    EStep eStep;
    std::string strServer;
    int32_t nValue = 0;
    // The time passed to the call, in the unit of kTimeoutMs.
    int64_t nAt = 0;
    // One word per change: +name for a new mark, ~name for a changed one,
    // =name for one cleared by a StartOK report, -name for one the stage took
    // away; then the mark: S<state> or L<state>, @since.
    std::string strChanges;
};

// Example: a new mark for a, kept for its Closed state (5) since 100, renders as "+aS5@100"; a
// change that leaves no mark renders as the sign and name only, as in "=a" or "-a".
std::string Render(const std::vector<tagDegradedChange>& Changes)
{
    std::string strOut;
    for (const tagDegradedChange& Change : Changes)
    {
        if (!strOut.empty())
            strOut += " ";
        switch (Change.eChange)
        {
        case EDegradedChange::Marked:
            strOut += "+";
            break;
        case EDegradedChange::Changed:
            strOut += "~";
            break;
        case EDegradedChange::RunsAgain:
            strOut += "=";
            break;
        case EDegradedChange::NoLongerWatched:
            strOut += "-";
            break;
        }
        strOut += Change.strServerName;
        if (Change.Now.IsSet())
            strOut += std::string(Change.Now.nKind == PROGRESS_DEGRADED_LINK ? "L" : "S") +
                      std::to_string(Change.Now.nState) + "@" + std::to_string(Change.Now.nSince);
    }
    return strOut;
}

// Empty text gives no names and "a,b" gives a and b; when no comma follows, substr with npos takes
// the rest of the text.
std::set<std::string> SplitNames(const std::string& strNames)
{
    std::set<std::string> Names;
    std::size_t nStart = 0;
    while (nStart < strNames.size())
    {
        const std::size_t nEnd = strNames.find(',', nStart);
        Names.insert(strNames.substr(nStart, nEnd == std::string::npos ? nEnd : nEnd - nStart));
        if (nEnd == std::string::npos)
            break;
        nStart = nEnd + 1;
    }
    return Names;
}

// A link must be seen gone for more than this many ms: gone at 1000, a look at 4000 does not mark,
// one at 4001 (3001 later) does.
constexpr int64_t kTimeoutMs = 3000;

struct tagRoad
{
    const char* szCase;
    std::vector<tagStep> Steps;
};

// Every road starts from two servers, a and b, both WaitToStart, and fresh marks.
void Walk(const tagRoad& Road)
{
    SCOPED_TRACE(Road.szCase);
    CDegradedServers Servers;
    std::map<std::string, int32_t> States{{"a", WaitToStart}, {"b", WaitToStart}};
    for (std::size_t i = 0; i < Road.Steps.size(); ++i)
    {
        const tagStep& Step = Road.Steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::vector<tagDegradedChange> Changes;
        switch (Step.eStep)
        {
        case EStep::Stage:
            Changes = Servers.SetStage(Step.nValue, States, Step.nAt);
            break;
        case EStep::Report:
            // The map is updated before the call, so a later Stage step passes the states the
            // reports left.
            States[Step.strServer] = Step.nValue;
            Changes = Servers.OnReport(Step.strServer, Step.nValue, Step.nAt);
            break;
        case EStep::Links:
        {
            const std::set<std::string> Gone = SplitNames(Step.strServer);
            // The callback answers whether a server's link is gone at this look.
            Changes = Servers.CheckLinks(
                [&Gone](const std::string& strName) { return Gone.count(strName) != 0; },
                kTimeoutMs, Step.nAt);
            break;
        }
        }
        EXPECT_EQ(Render(Changes), Step.strChanges);
        // What a later look finds agrees with what the change said.
        for (const tagDegradedChange& Change : Changes)
        {
            // A change that reports a mark must match what FindMark finds, down to its since; a
            // change without one must leave no mark.
            const tagDegradedMark* pMark = Servers.FindMark(Change.strServerName);
            ASSERT_EQ(pMark != nullptr, Change.Now.IsSet()) << Change.strServerName;
            if (pMark != nullptr)
                EXPECT_EQ(pMark->nSince, Change.Now.nSince);
        }
    }
}

tagStep Stage(int32_t nStage, int64_t nAt = 0)
{
    // With no expected changes given, the step must return none.
    return {EStep::Stage, "", nStage, nAt, ""};
}
tagStep Stage(int32_t nStage, int64_t nAt, std::string strChanges)
{
    return {EStep::Stage, "", nStage, nAt, std::move(strChanges)};
}
tagStep Report(std::string strServer, int32_t nState, int64_t nAt, std::string strChanges = "")
{
    return {EStep::Report, std::move(strServer), nState, nAt, std::move(strChanges)};
}
tagStep Links(std::string strGone, int64_t nAt, std::string strChanges = "")
{
    return {EStep::Links, std::move(strGone), 0, nAt, std::move(strChanges)};
}

TEST(DegradedServers, ReportsMarkAndClear)
{
    // First road: Closed at 100 marks a since 100; Closed again at 110 changes nothing,
    // WaitToStart and Starting change the state but keep since 100, StartOK clears, and Closed at
    // 150 starts a new mark. A server not StartOK when the stage became StartOK is marked only
    // after it has reported StartOK.
    const tagRoad kRoads[] = {
        {"a server that dies after StartOK, and comes back",
         {Report("a", StartOK, 10), Report("b", StartOK, 20), Stage(LaunchStage::StartOK, 20),
          Report("a", Closed, 100, "+aS5@100"), Report("a", Closed, 110),
          Report("a", WaitToStart, 120, "~aS1@100"), Report("a", Starting, 130, "~aS2@100"),
          Report("a", StartOK, 140, "=a"), Report("a", Closed, 150, "+aS5@150")}},
        {"every state but StartOK counts, a code without a name too",
         {Report("a", StartOK, 10), Report("b", StartOK, 20), Stage(LaunchStage::StartOK, 20),
          Report("a", None, 30, "+aS0@30"), Report("b", 9, 40, "+bS9@40")}},
        {"a server that never ran at StartOK is not marked until it has",
         {Report("a", StartOK, 10), Report("b", Closed, 15), Stage(LaunchStage::StartOK, 20),
          Report("b", WaitToStart, 30), Report("b", StartOK, 40),
          Report("b", Closed, 50, "+bS5@50")}},
        {"before StartOK nothing is marked",
         {Stage(LaunchStage::WaitToStart, 5), Report("a", StartOK, 10), Report("a", Closed, 20),
          Stage(LaunchStage::Starting, 30), Report("a", StartOK, 40), Report("a", Closed, 50)}},
        {"a close takes every mark away, and none comes at Closing",
         {Report("a", StartOK, 10), Report("b", StartOK, 20), Stage(LaunchStage::StartOK, 20),
          Report("a", Closed, 30, "+aS5@30"), Report("b", Closing, 35, "+bS4@35"),
          Stage(LaunchStage::Closing, 40, "-a -b"), Report("a", StartOK, 50),
          Report("a", Closed, 60), Stage(LaunchStage::ClosedOK, 70)}},
        {"the same stage set again changes nothing",
         {Report("a", StartOK, 10), Stage(LaunchStage::StartOK, 20),
          Report("a", Closed, 30, "+aS5@30"), Stage(LaunchStage::StartOK, 40)}},
    };
    for (const tagRoad& Road : kRoads)
        Walk(Road);
}

TEST(DegradedServers, LinksGoneLongerThanTheTimeOut)
{
    // Second road: gone at 1000, back at 3000, gone again at 3500, so 6000 is too early and 6501
    // marks. Third: after the report at 2000 the count starts at the next look, 4500, so 7000 is
    // only 2500 later. Last: looks before StartOK count for nothing, the count starts at 9600 and
    // marks a at 12601, while b never ran and stays unmarked.
    const tagRoad kRoads[] = {
        {"gone from the first look that saw it, marked past the time-out",
         {Report("a", StartOK, 10), Report("b", StartOK, 20), Stage(LaunchStage::StartOK, 20),
          Links("a", 1000), Links("a", 4000), Links("a", 4001, "+aL3@4001"), Links("a", 5000)}},
        {"a link back within the time-out starts the count again",
         {Report("a", StartOK, 10), Stage(LaunchStage::StartOK, 20), Links("a", 1000),
          Links("", 3000), Links("a", 3500), Links("a", 6000), Links("a", 6501, "+aL3@6501")}},
        {"a report came over the link: the count starts again",
         {Report("a", StartOK, 10), Stage(LaunchStage::StartOK, 20), Links("a", 1000),
          Report("a", StartOK, 2000), Links("a", 4500), Links("a", 7000)}},
        {"a link that comes back clears nothing; the next StartOK report does",
         {Report("a", StartOK, 10), Stage(LaunchStage::StartOK, 20), Links("a", 1000),
          Links("a", 5000, "+aL3@5000"), Links("", 6000), Report("a", StartOK, 7000, "=a")}},
        {"a launch server back after a restart reports WaitToStart: the mark says so",
         {Report("a", StartOK, 10), Stage(LaunchStage::StartOK, 20), Links("a", 1000),
          Links("a", 5000, "+aL3@5000"), Report("a", WaitToStart, 6000, "~aS1@5000")}},
        {"a server marked by its report is not marked again for its link",
         {Report("a", StartOK, 10), Stage(LaunchStage::StartOK, 20),
          Report("a", Closed, 30, "+aS5@30"), Links("a", 1000), Links("a", 9000)}},
        {"links are not looked at before StartOK, nor for a server that never ran",
         {Report("a", StartOK, 10), Stage(LaunchStage::Starting, 20), Links("a,b", 1000),
          Links("a,b", 9000), Stage(LaunchStage::StartOK, 9500), Links("a,b", 9600),
          Links("a,b", 12601, "+aL3@12601")}},
    };
    for (const tagRoad& Road : kRoads)
        Walk(Road);
}

TEST(DegradedServers, NoLinkWatchMarksByReportsOnly)
{
    CDegradedServers Servers;
    // Servers holds a single server, a, which is StartOK at the stage change.
    Servers.SetStage(LaunchStage::StartOK, {{"a", StartOK}}, 0);
    // With no link callback, even a look long past the time-out finds nothing; reports still mark
    // as usual.
    EXPECT_TRUE(Servers.CheckLinks({}, kTimeoutMs, 100000).empty());
    EXPECT_EQ(Servers.FindMark("a"), nullptr);
    EXPECT_EQ(Render(Servers.OnReport("a", Closed, 200000)), "+aS5@200000");
    ASSERT_NE(Servers.FindMark("a"), nullptr);
    EXPECT_EQ(Servers.FindMark("a")->nSince, 200000);
}
} // namespace
