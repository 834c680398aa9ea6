// The road as a picture: recorded roads drawn, the SVG read back as XML, and
// its rows, bars and marks held against the times they were drawn from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "protocol/ProgressBlock.h"
#include "status/ProgressBytes.h"
#include "status/RoadFromProgress.h"
#include "status/RoadPlot.h"
#include "status/XmlTree.h"

using namespace quillmoor::status;
namespace pb = progress_bytes;
using xml_tree::tagElement;

namespace
{
// Base time in milliseconds. Every road time below is T plus an offset, and the drawn data-from,
// data-to and data-at values come out as those offsets.
constexpr int64_t T = 1'700'000'000'000;

// Start Store, Gate, Worker; close Gate, Worker, Store. Times from T, as a launcher wrote them.
tagRoad RecordedRoad()
{
    // The seven times of each row are relative to T. Store's command at T + 0 is the earliest,
    // which is why its bar starts at data-from 0.
    tagRoad Road;
    Road.strTitle = "road";
    Road.nNow = T + 7'000;
    //          name      start close  command  Starting  StartOK   close    Closed
    Road.Rows = {{"Store", 0, 2, T + 0, T + 320, T + 1'100, T + 5'400, T + 6'000},
                 {"Gate", 1, 0, T + 1'100, T + 1'400, T + 2'000, T + 4'500, T + 4'900},
                 {"Worker", 2, 1, T + 2'000, T + 2'350, T + 4'000, T + 4'900, T + 5'400}};
    return Road;
}

// The start stalls at Gate, which never said Starting; Worker was never started.
tagRoad StalledRoad()
{
    // Gate has only its start command, so its wait bar stays open. Worker has close order -1 and
    // no times at all.
    tagRoad Road;
    Road.nNow = T + 3'000;
    Road.Rows = {
        {"Store", 0, 1, T + 0, T + 300, T + 1'100}, {"Gate", 1, 0, T + 1'100}, {"Worker", 2, -1}};
    Road.Marks = {{"Gate", T + 1'700, "stall", "the start stands still at Gate (order 1)"}};
    return Road;
}

// Parses the drawn SVG back into a tree and collects what the tests check: row labels, start and
// close bars, axis ticks and the marks group with its text lines.
struct tagDrawn
{
    tagElement Root;
    std::vector<const tagElement*> Rows, StartBars, CloseBars, Ticks, MarkLines;
    const tagElement* pMarks = nullptr;

    explicit tagDrawn(const tagRoad& Road) : Root(xml_tree::Parse(RenderRoadSvg(Road)))
    {
        // Each id must occur exactly once. When one is missing the failure is already recorded and
        // Root is returned, so the lookups that follow still have something to search.
        const auto ById = [&](const char* szId) {
            const auto Found = xml_tree::FindAll(
                Root, [&](const tagElement& E) { return E.Attribute("id") == szId; });
            EXPECT_EQ(Found.size(), 1u) << szId;
            return Found.empty() ? &Root : Found[0];
        };
        // Only direct children are taken, in document order, so the tests see bars in the order
        // they were drawn.
        const auto Children = [](const tagElement* pGroup, const char* szName) {
            std::vector<const tagElement*> Out;
            for (const tagElement& Child : pGroup->Children)
                if (Child.strName == szName)
                    Out.push_back(&Child);
            return Out;
        };
        Rows = xml_tree::FindAll(Root, [](const tagElement& E) {
            return E.strName == "text" && E.Attribute("class") == "row";
        });
        StartBars = Children(ById("start-bars"), "rect");
        CloseBars = Children(ById("close-bars"), "rect");
        Ticks = xml_tree::FindAll(Root, [](const tagElement& E) {
            return E.strName == "text" && E.Attribute("class") == "tick";
        });
        pMarks = ById("marks");
        MarkLines = xml_tree::FindAll(*pMarks, [](const tagElement& E) {
            return E.strName == "text" && E.Attribute("class") == "mark";
        });
    }
};

double Num(const tagElement* p, const char* szKey)
{
    return std::stod(p->Attribute(szKey));
}

std::vector<std::string> Column(const std::vector<const tagElement*>& Elements, const char* szKey)
{
    std::vector<std::string> Out;
    for (const tagElement* p : Elements)
        Out.push_back(p->Attribute(szKey));
    return Out;
}

// Every bar's place and length follow from its times by one scale.
void ExpectOneScale(const std::vector<const tagElement*>& Bars)
{
    const tagElement* pLongest =
        *std::max_element(Bars.begin(), Bars.end(), [](const tagElement* a, const tagElement* b) {
            return Num(a, "data-to") - Num(a, "data-from") <
                   Num(b, "data-to") - Num(b, "data-from");
        });
    const double dScale =
        Num(pLongest, "width") / (Num(pLongest, "data-to") - Num(pLongest, "data-from"));
    const double dLeft = Num(pLongest, "x") - Num(pLongest, "data-from") * dScale;
    ASSERT_GT(dScale, 0.0);
    for (const tagElement* pBar : Bars)
    {
        SCOPED_TRACE(pBar->Attribute("data-server") + " " + pBar->Attribute("data-kind"));
        EXPECT_NEAR(Num(pBar, "x"), dLeft + Num(pBar, "data-from") * dScale, 0.2);
        EXPECT_NEAR(Num(pBar, "width"),
                    std::max(1.0, (Num(pBar, "data-to") - Num(pBar, "data-from")) * dScale), 0.2);
    }
}

TEST(RoadPlot, RecordedRoadIsDrawnRowByRowAndBarByBar)
{
    const tagDrawn Drawn(RecordedRoad());
    EXPECT_EQ(Drawn.Root.strName, "svg");
    EXPECT_EQ(Drawn.Root.Attribute("xmlns"), "http://www.w3.org/2000/svg");
    // Rows keep the order they were given in. Each row carries its close order as
    // data-close-order.
    EXPECT_EQ(Column(Drawn.Rows, "data-server"),
              (std::vector<std::string>{"Store", "Gate", "Worker"}));
    EXPECT_EQ(Column(Drawn.Rows, "data-close-order"), (std::vector<std::string>{"2", "0", "1"}));

    // Start bars in the start flow's order, each split at the first Starting report.
    const struct
    {
        const char* szServer;
        const char* szKind;
        int nFrom, nTo;
    } kStart[] = {{"Store", "wait", 0, 320},        {"Store", "starting", 320, 1'100},
                  {"Gate", "wait", 1'100, 1'400},   {"Gate", "starting", 1'400, 2'000},
                  {"Worker", "wait", 2'000, 2'350}, {"Worker", "starting", 2'350, 4'000}};
    // Each started server gives two bars: a wait bar from its command to its first Starting
    // report, and a starting bar from there to StartOK. Store gives 0 to 320 and 320 to 1100.
    ASSERT_EQ(Drawn.StartBars.size(), std::size(kStart));
    for (std::size_t i = 0; i < std::size(kStart); ++i)
    {
        const tagElement* pBar = Drawn.StartBars[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(pBar->Attribute("data-server"), kStart[i].szServer);
        EXPECT_EQ(pBar->Attribute("data-kind"), kStart[i].szKind);
        EXPECT_EQ(pBar->Attribute("data-from"), std::to_string(kStart[i].nFrom));
        EXPECT_EQ(pBar->Attribute("data-to"), std::to_string(kStart[i].nTo));
        EXPECT_FALSE(pBar->Has("data-open"));
        EXPECT_FALSE(pBar->Children.empty()) << "a title tells the seconds";
    }
    // The close's bars in its own order, each later than the one before.
    EXPECT_EQ(Column(Drawn.CloseBars, "data-server"),
              (std::vector<std::string>{"Gate", "Worker", "Store"}));
    // Close bars follow close order (Gate 0, Worker 1, Store 2). Each runs from the close command
    // to Closed: Gate goes 4500 to 4900.
    EXPECT_EQ(Column(Drawn.CloseBars, "data-from"),
              (std::vector<std::string>{"4500", "4900", "5400"}));
    EXPECT_EQ(Column(Drawn.CloseBars, "data-to"),
              (std::vector<std::string>{"4900", "5400", "6000"}));
    for (std::size_t i = 1; i < Drawn.CloseBars.size(); ++i)
        EXPECT_GT(Num(Drawn.CloseBars[i], "x"), Num(Drawn.CloseBars[i - 1], "x"));

    std::vector<const tagElement*> All = Drawn.StartBars;
    All.insert(All.end(), Drawn.CloseBars.begin(), Drawn.CloseBars.end());
    ExpectOneScale(All);
    // Each bar on its server's row: rows top to bottom as listed.
    const auto BarY = [&](const std::string& strServer) {
        // -1 for an unknown server makes the y comparisons below fail rather than match some row.
        for (const tagElement* p : Drawn.CloseBars)
            if (p->Attribute("data-server") == strServer)
                return Num(p, "y");
        return -1.0;
    };
    EXPECT_LT(BarY("Store"), BarY("Gate"));
    EXPECT_LT(BarY("Gate"), BarY("Worker"));
    for (const tagElement* p : Drawn.StartBars)
        EXPECT_EQ(Num(p, "y"), BarY(p->Attribute("data-server")));

    // 6 s: a tick each second, above the rows and below them.
    std::vector<std::string> Ms = Column(Drawn.Ticks, "data-ms");
    // Each tick value appears twice, once on the axis above and once below, from 0 to 6000 in 1000
    // ms steps. So Ticks[2] is the first 1000, labelled "1 s".
    EXPECT_EQ(Ms,
              (std::vector<std::string>{"0", "0", "1000", "1000", "2000", "2000", "3000", "3000",
                                        "4000", "4000", "5000", "5000", "6000", "6000"}));
    EXPECT_EQ(Drawn.Ticks[2]->strText, "1 s");
    EXPECT_TRUE(Drawn.MarkLines.empty());
}

TEST(RoadPlot, StalledRoadShowsOpenBarAndRedMarkWithItsCause)
{
    // Store has two bars, Gate has one open wait bar and Worker has none, so Gate's bar is the
    // third.
    const tagDrawn Drawn(StalledRoad());
    EXPECT_EQ(Column(Drawn.Rows, "data-server"),
              (std::vector<std::string>{"Store", "Gate", "Worker"}));
    ASSERT_EQ(Drawn.StartBars.size(), 3u) << "Worker has no bar";
    const tagElement* pGate = Drawn.StartBars[2];
    EXPECT_EQ(pGate->Attribute("data-server"), "Gate");
    EXPECT_EQ(pGate->Attribute("data-kind"), "wait");
    EXPECT_EQ(pGate->Attribute("data-open"), "1");
    EXPECT_EQ(pGate->Attribute("data-to"), "3000") << "open bars run to the look";
    EXPECT_TRUE(Drawn.CloseBars.empty());
    // The open bar runs to nNow - T = 3000 and must still fit the shared scale.
    ExpectOneScale(Drawn.StartBars);

    EXPECT_EQ(Drawn.pMarks->Attribute("fill"), "#d62728");
    ASSERT_EQ(Drawn.MarkLines.size(), 1u);
    EXPECT_EQ(Drawn.MarkLines[0]->Attribute("data-server"), "Gate");
    EXPECT_EQ(Drawn.MarkLines[0]->Attribute("data-at"), "1700");
    EXPECT_EQ(Drawn.MarkLines[0]->strText, "stall: the start stands still at Gate (order 1)");
    // On Gate's row, at its time.
    const auto Lines =
        xml_tree::FindAll(*Drawn.pMarks, [](const tagElement& E) { return E.strName == "line"; });
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0]->Attribute("stroke"), "#d62728");
    // Gate's bar covers 1100 to 3000, 1900 ms, so width / 1900 is px per ms. The mark at 1700 lies
    // 600 ms into the bar, and its line starts 4 px above the bar's y.
    EXPECT_NEAR(Num(Lines[0], "y1"), Num(pGate, "y") - 4, 0.2);
    const double dScale = Num(pGate, "width") / 1'900;
    EXPECT_NEAR(Num(Lines[0], "x1"), Num(pGate, "x") + 600 * dScale, 0.2);
}

// strShown is what an XML parser hands back. Markup characters, tab, newline and byte 0x7f return
// as written, and well-formed multi-byte text passes unchanged. Other control bytes and malformed
// byte sequences return as \x escapes with two hex digits.
TEST(RoadPlot, NamesFromOutsideAreEscapedAndStayXml)
{
    const std::string strLong(60, 'n');
    const struct
    {
        std::string strName;
        std::string strShown; // as an XML reader gets it back
    } kNames[] = {
        {"a<b>&\"c'd", "a<b>&\"c'd"},
        {"tab\there\nline", "tab\there\nline"},
        {"bad\xff\xfe"
         "byte",
         "bad\\xff\\xfebyte"},
        {"ctl\x01x\x7f", "ctl\\x01x\x7f"},
        {"\xc3\xbcn\xc3\xaf", "\xc3\xbcn\xc3\xaf"},
        {"\xed\xa0\x80surrogate", "\\xed\\xa0\\x80surrogate"},
        {"\xc0\xafoverlong", "\\xc0\\xafoverlong"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {strLong, strLong},
    };
    tagRoad Road;
    Road.strTitle = "<title> & \"road\"";
    // Each row has no close order, and its wait and starting bars are 10 ms each.
    for (const auto& Name : kNames)
        Road.Rows.push_back({Name.strName, 0, -1, T, T + 10, T + 20});
    // The mark's cause carries markup and an entity-like text that must come back literally.
    Road.Marks = {{kNames[0].strName, T + 5, "stall", "cause <script>&amp;</script>"}};

    tagDrawn Drawn(Road);
    ASSERT_EQ(Drawn.Rows.size(), std::size(kNames));
    for (std::size_t i = 0; i < std::size(kNames); ++i)
    {
        SCOPED_TRACE(i);
        // The data-server attribute and the label's single child element both hold the full name
        // as shown.
        EXPECT_EQ(Drawn.Rows[i]->Attribute("data-server"), kNames[i].strShown);
        ASSERT_EQ(Drawn.Rows[i]->Children.size(), 1u);
        EXPECT_EQ(Drawn.Rows[i]->Children[0].strText, kNames[i].strShown) << "the full name";
    }
    // A long name is cut to the label column; its title keeps it whole.
    EXPECT_EQ(Drawn.Rows.back()->strText, std::string(39, 'n') + "\xe2\x80\xa6");
    // The 60-character name is cut to 39 characters plus the three bytes shown, while its child
    // keeps it whole. The first text element in the document is the title.
    const auto Titles =
        xml_tree::FindAll(Drawn.Root, [](const tagElement& E) { return E.strName == "text"; });
    EXPECT_EQ(Titles[0]->strText, "<title> & \"road\"");
    ASSERT_EQ(Drawn.MarkLines.size(), 1u);
    // The cause comes back with its own & intact, so it was escaped once on output, and is
    // prefixed with "stall: ".
    EXPECT_EQ(Drawn.MarkLines[0]->strText, "stall: cause <script>&amp;</script>");
    EXPECT_EQ(EscapeXmlText("<&>\"'"), "&lt;&amp;&gt;&quot;&apos;");
}

TEST(RoadPlot, HundredServersStayReadable)
{
    tagRoad Road;
    Road.nNow = T + 200'000;
    // Server i starts at i s, reports Starting 300 ms later and StartOK when the next server gets
    // its command. It closes in reverse order from 100 s, 500 ms per server.
    for (int i = 0; i < 100; ++i)
        Road.Rows.push_back({"Server" + std::to_string(i) + "@Zone" + std::to_string(i % 7), i,
                             99 - i, T + i * 1'000, T + i * 1'000 + 300, T + (i + 1) * 1'000,
                             T + 100'000 + (99 - i) * 500, T + 100'000 + (100 - i) * 500});
    Road.Marks = {{"Server42@Zone0", T + 42'500, "degraded", "it reports Closed"}};
    const tagDrawn Drawn(Road);
    ASSERT_EQ(Drawn.Rows.size(), 100u);
    EXPECT_EQ(Drawn.StartBars.size(), 200u);
    ASSERT_EQ(Drawn.CloseBars.size(), 100u);
    // Close order 99 - i puts Server99 first. Its zone is 99 % 7 = 1, hence Zone1.
    EXPECT_EQ(Drawn.CloseBars.front()->Attribute("data-server"), "Server99@Zone1");
    EXPECT_EQ(Drawn.CloseBars.back()->Attribute("data-server"), "Server0@Zone0");
    ExpectOneScale(Drawn.StartBars);
    // Rows close together but apart; at most ten steps on the axis, at a round step.
    const double dRow = Num(Drawn.Rows[1], "y") - Num(Drawn.Rows[0], "y");
    EXPECT_GE(dRow, 14.0);
    EXPECT_LE(dRow, 18.0);
    EXPECT_LE(Drawn.Ticks.size(), 2u * 11);
    EXPECT_GE(Drawn.Ticks.size(), 2u * 4);
    EXPECT_EQ(Drawn.Ticks[2]->Attribute("data-ms"), "20000");
    EXPECT_EQ(Drawn.Ticks[2]->strText, "20 s");
    // A bound on the total height keeps 100 rows within about 18 px each plus a fixed margin.
    EXPECT_LT(Num(&Drawn.Root, "height"), 100 * 18 + 250);
    EXPECT_EQ(Drawn.MarkLines.size(), 1u);
}

TEST(RoadPlot, ModelFromTheProgressBlock)
{
    // In this block a server's Road values are command, Starting, StartOK, close command and
    // Closed, and 0 stands for no time. Gate's values are out of order or out of range.
    pb::tagBlock Block;
    Block.nVersion = 2;
    Block.nHeaderSize = pb::kHeaderSizeV2;
    Block.nRecordSize = pb::kRecordSizeV2;
    Block.nStage = 2;
    pb::tagServer Store{"Store@Zone1", 3};
    Store.Road = {T, T + 300, T + 1'100, 0, 0};
    pb::tagServer Gate{"Gate@Zone1", 5};
    // Garbage from the block: a Starting before its command, a StartOK past year 9999.
    Gate.Road = {T + 1'100, T + 1'000, 999'999'999'999'999, 0, 0};
    pb::tagServer Extra{"Extra@Zone1", 3}; // in the close flow only
    Extra.Road = {0, 0, 0, T - 500, -4};
    Block.Flows[0].Servers = {Store, Gate};
    Block.Flows[1].Servers = {Extra, Gate, Store};
    Block.Stall = pb::tagStall{1, 1, 5, 2, T + 1'700, "Gate@Zone1"};
    const tagProgressView View = DecodeProgressBlock(pb::Make(Block));
    ASSERT_TRUE(View.bRoadTimes);

    const tagRoad Road = MakeRoadFromProgress(View, T + 3'000, "/_Quillmoor_Progress");
    ASSERT_EQ(Road.Rows.size(), 3u);
    // Rows come in start-flow order, then servers found only in the close flow with start order
    // -1. Close order is the position in the close flow: Extra 0, Gate 1, Store 2.
    const struct
    {
        const char* szName;
        int32_t nStart, nClose;
        int64_t nCommand, nStarting, nStartOk, nClose_, nClosed;
    } kRows[] = {{"Store@Zone1", 0, 2, T, T + 300, T + 1'100, 0, 0},
                 {"Gate@Zone1", 1, 1, T + 1'100, 0, 0, 0, 0},
                 {"Extra@Zone1", -1, 0, 0, 0, 0, T - 500, 0}};
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(kRows[i].szName);
        const tagRoadRow& Row = Road.Rows[i];
        EXPECT_EQ(Row.strName, kRows[i].szName);
        EXPECT_EQ(Row.nStartOrder, kRows[i].nStart);
        EXPECT_EQ(Row.nCloseOrder, kRows[i].nClose);
        EXPECT_EQ(Row.nStartCommand, kRows[i].nCommand);
        EXPECT_EQ(Row.nStarting, kRows[i].nStarting);
        EXPECT_EQ(Row.nStartOk, kRows[i].nStartOk);
        EXPECT_EQ(Row.nCloseCommand, kRows[i].nClose_);
        EXPECT_EQ(Row.nClosed, kRows[i].nClosed);
    }
    EXPECT_EQ(Road.nNow, T + 3'000);
    // The origin is the earliest kept time, Extra's close command at T - 500, which lies before
    // Store's command at T.
    EXPECT_EQ(GetRoadOrigin(Road), T - 500);
    EXPECT_EQ(Road.strTitle.find("The last road of 3 servers: start not over, close not over"), 0u)
        << Road.strTitle;
    ASSERT_EQ(Road.Marks.size(), 1u);
    EXPECT_EQ(Road.Marks[0].strServer, "Gate@Zone1");
    EXPECT_EQ(Road.Marks[0].nSince, T + 1'700);
    EXPECT_EQ(Road.Marks[0].strWhat, "stall");
    EXPECT_EQ(Road.Marks[0].strCause.find(
                  "the start stands still at Gate@Zone1 (order 1), which reports Closed (5)"),
              0u)
        << Road.Marks[0].strCause;

    // A version 1 block has no road to draw.
    Block.nVersion = 1;
    // With version 1 sizes the road built from the block has no times to draw, while the version 2
    // road does.
    Block.nHeaderSize = pb::kHeaderSize;
    Block.nRecordSize = pb::kRecordSize;
    EXPECT_FALSE(HasRoadTimes(MakeRoadFromProgress(DecodeProgressBlock(pb::Make(Block)), T, "")));
    EXPECT_TRUE(HasRoadTimes(Road));
}

// The marks that the launcher sets beside the stall are drawn in red the same way.
TEST(RoadPlot, FallBackAndDegradedMarksJoinTheStall)
{
    // Store is Closed with a fall-back at T + 2200. Gate carries a lost-link degraded mark since T
    // + 2500. There is no stall in this block.
    pb::tagBlock Block;
    Block.nVersion = 2;
    Block.nHeaderSize = pb::kHeaderSizeV2;
    Block.nRecordSize = pb::kRecordSizeV2;
    Block.nStage = 2;
    pb::tagServer Store{"Store@Zone1", 5};
    Store.Road = {T, T + 300, T + 1'100, 0, 0};
    pb::tagServer Gate{"Gate@Zone1", 1};
    Gate.Road = {T + 1'100, T + 1'400, T + 2'000, 0, 0};
    Gate.nDegraded = PROGRESS_DEGRADED_LINK;
    Gate.nDegradedState = 3;
    Gate.nDegradedSince = T + 2'500;
    Block.Flows[0].Servers = {Store, Gate};
    Block.Flows[1].Servers = {Gate, Store};
    Block.FallBack = pb::tagStall{1, 0, 5, 2, T + 2'200, "Store@Zone1"};

    const tagRoad Road = MakeRoadFromProgress(DecodeProgressBlock(pb::Make(Block)), T + 3'000,
                                              "/_Quillmoor_Progress");
    // Two marks: the fall-back first as "fell back" on Store, then the degraded mark on Gate, each
    // at its own since time.
    ASSERT_EQ(Road.Marks.size(), 2u);
    EXPECT_EQ(Road.Marks[0].strServer, "Store@Zone1");
    EXPECT_EQ(Road.Marks[0].strWhat, "fell back");
    EXPECT_EQ(Road.Marks[0].nSince, T + 2'200);
    EXPECT_NE(Road.Marks[0].strCause.find("Store@Zone1 (start order 0), passed by the start"),
              std::string::npos)
        << Road.Marks[0].strCause;
    EXPECT_EQ(Road.Marks[1].strServer, "Gate@Zone1");
    EXPECT_EQ(Road.Marks[1].strWhat, "degraded");
    EXPECT_EQ(Road.Marks[1].nSince, T + 2'500);
    EXPECT_NE(Road.Marks[1].strCause.find("Gate@Zone1"), std::string::npos)
        << Road.Marks[1].strCause;
}
} // namespace
