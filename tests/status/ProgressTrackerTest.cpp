// What quillmoor-status --watch prints from successive looks at the progress
// block: live stages and states with the exact times the block carries, new
// commands, and the stall mark coming and going.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/ClockText.h"
#include "status/EventFormat.h"
#include "status/ProgressBytes.h"
#include "status/ProgressTracker.h"

using namespace quillmoor::status;
namespace pb = progress_bytes;

namespace
{
using TLines = std::vector<std::string>;

class ProgressTracker : public ::testing::Test
{
protected:
    // Encodes the block to bytes with pb::Make and decodes it as a real read would, then passes it
    // to Update at look time dNow. Each returned event is formatted as text with block name "/qm"
    // and time stamp "T", so every expected line starts with "T ". An empty result means this look
    // brought nothing the tracker had not already reported.
    TLines Look(double dNow, const pb::tagBlock& Block)
    {
        TLines Out;
        for (const tagStatusEvent& Event :
             m_Tracker.Update(dNow, DecodeProgressBlock(pb::Make(Block))))
            Out.push_back(FormatStatusEventText(Event, "/qm", "T"));
        return Out;
    }

    // One tracker lives through all of a test's looks, so each look is judged against what the
    // earlier ones saw. Each test gets a fresh fixture, so it starts from an empty tracker.
    CProgressTracker m_Tracker;
};

// In each server entry the second and third values are the state and the time it was reached; the
// printed durations are differences of these block times, never of the look times.
pb::tagBlock Road(int32_t nStage, int64_t nStageTime, std::vector<pb::tagServer> Start)
{
    pb::tagBlock Block;
    Block.nStage = nStage;
    Block.nStageTime = nStageTime;
    Block.Flows[0].Servers = Start;
    // The close flow lists the same servers backwards; each is reported once.
    Block.Flows[1].Servers.assign(Start.rbegin(), Start.rend());
    return Block;
}

// The look times step by 1.0 s, but a@G spends 7000 - 4000 = 3.000 s and b@G 7250 - 5000 = 2.250 s
// at WaitToStart. Both figures show the block's own times at work.
TEST_F(ProgressTracker, FollowsAStartThatStallsAndIsClearedByTheNextReport)
{
    // The first look has nothing to compare with, so stage and servers are printed without an
    // "after" part. Each server appears once even though both flows list it.
    EXPECT_EQ(Look(1.0, Road(1, 5000, {{"a@G", 1, 4000}, {"b@G", 1, 5000}})),
              (TLines{"T stage WaitToStart (1)", "T server a@G WaitToStart (1)",
                      "T server b@G WaitToStart (1)"}));
    // Starting is visible here, and the times come from the block, not from the looks.
    EXPECT_EQ(Look(2.0, Road(2, 6000, {{"a@G", 1, 4000, 2, 6000, 1}, {"b@G", 1, 5000}})),
              (TLines{"T stage Starting (2), after 1.000 s at WaitToStart (1)",
                      "T command start (2) to a@G"}));
    // The same command again only counts up.
    EXPECT_EQ(Look(2.5, Road(2, 6000, {{"a@G", 1, 4000, 2, 6300, 2}, {"b@G", 1, 5000}})), TLines{});
    pb::tagBlock Stalled =
        Road(2, 6000, {{"a@G", 3, 7000, 1, 6900, 3}, {"b@G", 5, 7250, 2, 7000, 1}});
    // The stall fields line up with the printed text: flow 1 (start), order 1, state 5, stage 2,
    // since 7250, server b@G.
    Stalled.Stall = pb::tagStall{1, 1, 5, 2, 7250, "b@G"};
    EXPECT_EQ(
        Look(3.0, Stalled),
        (TLines{"T server a@G StartOK (3), after 3.000 s at WaitToStart (1)",
                "T command query (1) to a@G",
                "T server b@G Closed (5), after 2.250 s at WaitToStart (1)",
                "T command start (2) to b@G",
                "T stall: the start stands still at b@G (order 1), which reports Closed (5) "
                "at Starting (2), since " +
                    FormatClockTime(7250, false) +
                    "; close what runs with quillmoor-ctl close --all, then end this launcher "
                    "and start a new one"}));
    // The same stalled block again yields nothing: a stall is reported when it appears, not on
    // every look.
    EXPECT_EQ(Look(3.5, Stalled), TLines{});
    // b's launch server came back and was sent start once more.
    pb::tagBlock GoesOn =
        Road(2, 6000, {{"a@G", 3, 7000, 1, 6900, 3}, {"b@G", 1, 9250, 2, 9250, 2}});
    // b@G moves from Closed at 7250 to WaitToStart at 9250, so 2.000 s. The stall is gone from the
    // block, and its clearing line carries the same transition.
    EXPECT_EQ(Look(4.0, GoesOn),
              (TLines{"T server b@G WaitToStart (1), after 2.000 s at Closed (5)",
                      "T stall cleared: the start goes on, b@G reports WaitToStart (1), after "
                      "2.000 s at Closed (5)"}));
}

TEST_F(ProgressTracker, FirstLookNamesAStallAlreadyThere)
{
    pb::tagBlock Block = Road(4, 100, {{"a@G", 1, 50}});
    Block.Stall = pb::tagStall{2, 0, 1, 4, 60, "a@G"};
    // Three lines: the stage, the one server and the stall already present. A stall in flow 2
    // reads as "the close" and gets the advice to close what still runs.
    const TLines Lines = Look(0.0, Block);
    ASSERT_EQ(Lines.size(), 3u);
    EXPECT_EQ(Lines[0], "T stage Closing (4)");
    // rfind at position 0 tests that the line starts with this text; the clock text after "since"
    // depends on FormatClockTime.
    EXPECT_EQ(Lines[2].rfind("T stall: the close stands still at a@G (order 0), which reports "
                             "WaitToStart (1) at Closing (4), since ",
                             0),
              0u)
        << Lines[2];
    EXPECT_NE(Lines[2].find("; close what still runs with quillmoor-ctl close --all"),
              std::string::npos);
}

TEST_F(ProgressTracker, JsonEventsCarryTheStall)
{
    pb::tagBlock Block = Road(2, 100, {{"a@G", 5, 50}});
    Block.Stall = pb::tagStall{1, 0, 5, 2, 60, "a@G"};
    std::vector<std::string> Json;
    for (const tagStatusEvent& Event : m_Tracker.Update(0.0, DecodeProgressBlock(pb::Make(Block))))
        Json.push_back(FormatStatusEventJson(Event, "/qm", "T"));
    ASSERT_EQ(Json.size(), 3u);
    // In JSON the since time is written as a UTC timestamp with milliseconds, here 60 ms after the
    // epoch, together with the state and stage codes and their names.
    EXPECT_EQ(Json[2],
              "{\"time\":\"T\",\"elapsed\":0.000,\"block\":\"/qm\",\"event\":\"stall\","
              "\"flow\":\"start\",\"order\":0,\"server\":\"a@G\",\"state\":5,\"stateName\":"
              "\"Closed\",\"stage\":2,\"stageName\":\"Starting\",\"since\":"
              "\"1970-01-01T00:00:00.060Z\",\"advice\":\"close what runs with quillmoor-ctl close "
              "--all, then end this launcher and start a new one\"}");
}

TEST_F(ProgressTracker, FallBackAndDegradedMarksComeAndGo)
{
    // Turns a block into a version 2 block with the V2 header and record sizes and a capacity of
    // 4. The fall-back and degraded fields are exercised on blocks of this form.
    auto V2 = [](pb::tagBlock Block) {
        Block.nVersion = 2;
        Block.nHeaderSize = pb::kHeaderSizeV2;
        Block.nRecordSize = pb::kRecordSizeV2;
        Block.nCapacity = 4;
        return Block;
    };
    // Three lines: the stage and the two servers, with no earlier look.
    EXPECT_EQ(Look(1.0, V2(Road(2, 5000, {{"a@G", 3, 4000}, {"b@G", 2, 5000}}))).size(), 3u);
    pb::tagBlock FellBack = V2(Road(2, 5000, {{"a@G", 5, 6000}, {"b@G", 2, 5000}}));
    // a@G falls from StartOK at 4000 to Closed at 6000 (2.000 s). The fall-back uses the stall's
    // field layout, and flow 1 prints as "start order 0".
    FellBack.FallBack = pb::tagStall{1, 0, 5, 2, 6000, "a@G"};
    const std::string strSince = FormatClockTime(6000, false);
    EXPECT_EQ(Look(2.0, FellBack),
              (TLines{"T server a@G Closed (5), after 2.000 s at StartOK (3)",
                      "T fall-back: a@G (start order 0), passed by the start, reports Closed (5) "
                      "at Starting (2), since " +
                          strSince +
                          "; close what runs with quillmoor-ctl close --all, then end this "
                          "launcher and start a new one"}));
    // An unchanged fall-back is not reported again.
    EXPECT_EQ(Look(2.5, FellBack), TLines{});
    // a@G returns to StartOK at 7500, 1.500 s after 6000. b@G reaches StartOK 3.000 s after 5000.
    // The stage goes 5000 to 8000. The cleared line appears because FallBack is no longer set.
    EXPECT_EQ(
        Look(3.0, V2(Road(3, 8000, {{"a@G", 3, 7500}, {"b@G", 3, 8000}}))),
        (TLines{"T stage StartOK (3), after 3.000 s at Starting (2)",
                "T server a@G StartOK (3), after 1.500 s at Closed (5)",
                "T server b@G StartOK (3), after 3.000 s at Starting (2)",
                "T fall-back cleared: a@G reports StartOK (3), after 1.500 s at Closed (5)"}));

    // b@G goes to Closing at 9000, 1.000 s after the StartOK it reached at 8000. Degraded kind 1
    // prints the degraded state against the stage name.
    pb::tagServer Down{"b@G", 4, 9000};
    Down.nDegraded = 1;
    Down.nDegradedState = 4;
    Down.nDegradedSince = 9000;
    EXPECT_EQ(Look(4.0, V2(Road(3, 8000, {{"a@G", 3, 7500}, Down}))),
              (TLines{"T server b@G Closing (4), after 1.000 s at StartOK (3)",
                      "T degraded: b@G reports Closing (4) at StartOK, since " +
                          FormatClockTime(9000, false)}));
    // Another state under the same mark: a new server line, the mark's line again.
    Down.nState = 5;
    Down.nDegradedState = 5;
    // Two lines: b@G's new state and the degraded line again for the changed degraded state.
    EXPECT_EQ(Look(5.0, V2(Road(3, 8000, {{"a@G", 3, 7500}, Down}))).size(), 2u);
    // Kind 2 prints the lost-link text. Its since stays 9000 from nDegradedSince, while the server
    // line comes first for its return to StartOK at 8500.
    Down.nDegraded = 2;
    Down.nDegradedState = 3;
    Down.nState = 3;
    Down.nStateTime = 8500;
    EXPECT_EQ(Look(6.0, V2(Road(3, 8000, {{"a@G", 3, 7500}, Down})))[1],
              "T degraded: b@G: the link to its launch server is gone (last report StartOK (3)), "
              "since " +
                  FormatClockTime(9000, false));
    // The state is still 3, so the new state time of 12000 alone brings no server line. Only the
    // clearing is printed, 12000 - 9000 = 3.000 s after the degraded mark's since.
    EXPECT_EQ(Look(7.0, V2(Road(3, 8000, {{"a@G", 3, 7500}, {"b@G", 3, 12000}}))),
              (TLines{"T degraded cleared: b@G reports StartOK (3), after 3.000 s degraded"}));
}
} // namespace
