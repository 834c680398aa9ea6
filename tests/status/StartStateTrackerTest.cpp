/*
 * Feeds CStartStateTracker a timeline of blocks built with MakeStartStateBlock and compares the
 * events it returns, formatted as text with block name "/qm" and time "T". The tracker keeps what
 * it saw between calls, so the order and times of the Update calls in a test are part of each
 * expectation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/EventFormat.h"
#include "status/StartStateBytes.h"
#include "status/StartStateTracker.h"

using namespace quillmoor::status;

namespace
{
class StartStateTracker : public ::testing::Test
{
protected:
    std::vector<std::string> Update(double dNow, ESharedMemoryPresence ePresence, int32_t nStage,
                                    const std::string& strText)
    {
        const tagStartState State = DecodeStartState(MakeStartStateBlock(nStage, strText));
        return Lines(m_Tracker.Update(dNow, ePresence, &State));
    }

    std::vector<std::string> Lines(const std::vector<tagStatusEvent>& Events)
    {
        std::vector<std::string> Out;
        for (const tagStatusEvent& Event : Events)
            Out.push_back(FormatStatusEventText(Event, "/qm", "T"));
        return Out;
    }

    CStartStateTracker m_Tracker;
};

using TLines = std::vector<std::string>;
constexpr auto kHeld = ESharedMemoryPresence::Held;

TEST_F(StartStateTracker, FollowsTheRoadOfOneStartAndClose)
{
    EXPECT_EQ(Update(10.0, kHeld, 0, ""),
              (TLines{"T launcher running: /qm is held", "T stage NotYetReady (0)"}));
    // 11.5 - 10.0 = 1.5 s. It is "at least" because stage 0 was already there at the first look,
    // while the servers are new now and have no earlier value.
    EXPECT_EQ(Update(11.5, kHeld, 1, "a@G:1\r\nb@G:1\r\n"),
              (TLines{"T stage WaitToStart (1), after at least 1.500 s at NotYetReady (0)",
                      "T server a@G WaitToStart (1)", "T server b@G WaitToStart (1)"}));
    // The stage and servers are the same, so there is nothing to report.
    EXPECT_EQ(Update(11.55, kHeld, 1, "a@G:1\r\nb@G:1\r\n"), TLines{});
    // The close flow's text lists the same servers in another order.
    EXPECT_EQ(Update(14.0, kHeld, 3, "b@G:3\r\na@G:3\r\n"),
              (TLines{"T stage StartOK (3), after 2.500 s at WaitToStart (1)",
                      "T server b@G StartOK (3), after 2.500 s at WaitToStart (1)",
                      "T server a@G StartOK (3), after 2.500 s at WaitToStart (1)"}));
    // Both durations are exact because each value appeared while watched: 14.0 - 11.5 = 2.5 s and
    // 20.25 - 14.0 = 6.25 s. Code 5 reads ClosedOK as a stage and Closed as a server state.
    EXPECT_EQ(Update(20.25, kHeld, 5, "b@G:5\r\na@G:5\r\n"),
              (TLines{"T stage ClosedOK (5), after 6.250 s at StartOK (3)",
                      "T server b@G Closed (5), after 6.250 s at StartOK (3)",
                      "T server a@G Closed (5), after 6.250 s at StartOK (3)"}));
    // A launcher that has gone away reports only the presence change, though the contents are
    // unchanged.
    EXPECT_EQ(Update(20.3, ESharedMemoryPresence::Abandoned, 5, "b@G:5\r\na@G:5\r\n"),
              (TLines{"T launcher ended: /qm left behind"}));
}

TEST_F(StartStateTracker, ValuesFoundAtTheFirstLookGiveLowerBounds)
{
    // a is first seen at state 1 at time 0, so its change at 2.0 lasts at least 2.0 s. b, first
    // seen at 2.0, has no previous state and carries dElapsed 2.0, the time since the first
    // Update.
    Update(0.0, kHeld, 1, "a@G:1\r\n");
    const tagStartState State = DecodeStartState(MakeStartStateBlock(3, "a@G:3\r\nb@G:3\r\n"));
    const std::vector<tagStatusEvent> Events = m_Tracker.Update(2.0, kHeld, &State);
    ASSERT_EQ(Events.size(), 3u);
    EXPECT_EQ(Events[0].eKind, EStatusEvent::Stage);
    EXPECT_TRUE(Events[0].bLowerBound);
    EXPECT_EQ(Events[1].strServerName, "a@G");
    EXPECT_TRUE(Events[1].bHasPrevious);
    EXPECT_EQ(Events[1].nPrevious, 1);
    EXPECT_DOUBLE_EQ(Events[1].dSeconds, 2.0);
    EXPECT_TRUE(Events[1].bLowerBound);
    EXPECT_EQ(Events[2].strServerName, "b@G");
    EXPECT_FALSE(Events[2].bHasPrevious);
    EXPECT_DOUBLE_EQ(Events[2].dElapsed, 2.0);

    // b appeared while we watched, so its next change has an exact duration.
    const tagStartState Later = DecodeStartState(MakeStartStateBlock(3, "a@G:3\r\nb@G:4\r\n"));
    // b went from 3 to 4 between 2.0 and 3.0, both of them seen, so 1.0 s is exact.
    const std::vector<tagStatusEvent> LaterEvents = m_Tracker.Update(3.0, kHeld, &Later);
    ASSERT_EQ(LaterEvents.size(), 1u);
    EXPECT_FALSE(LaterEvents[0].bLowerBound);
    EXPECT_DOUBLE_EQ(LaterEvents[0].dSeconds, 1.0);
}

TEST_F(StartStateTracker, ReportsServersThatLeaveRawLinesOnceAndWarnings)
{
    Update(0.0, kHeld, 3, "a@G:3\r\nb@G:3\r\n");
    // A new launcher zero-fills the block: no servers listed any more.
    EXPECT_EQ(Update(1.0, kHeld, 0, ""),
              (TLines{"T stage NotYetReady (0), after at least 1.000 s at StartOK (3)",
                      "T server a@G no longer listed, after at least 1.000 s at StartOK (3)",
                      "T server b@G no longer listed, after at least 1.000 s at StartOK (3)"}));
    EXPECT_EQ(Update(2.0, kHeld, 0, "\x01junk\r\nc@G:0\r\nc@G:2\r\n"),
              (TLines{"T raw line 1 \"\\x01junk\"", "T server c@G None (0)"}));
    // Raw lines already reported and unchanged servers give nothing.
    EXPECT_EQ(Update(3.0, kHeld, 0, "\x01junk\r\nc@G:0\r\n"), TLines{});

    const tagStartState Clamped = DecodeStartState(MakeStartStateBlock(0, "c@G:0\r\n", 4096));
    const std::vector<std::string> Warned = Lines(m_Tracker.Update(4.0, kHeld, &Clamped));
    ASSERT_EQ(Warned.size(), 2u);
    EXPECT_EQ(Warned[0].rfind("T raw line 2 \"", 0), 0u) << Warned[0];
    EXPECT_EQ(Warned[1], "T warning: text length 4096 runs past the text area: read 1024 bytes");
    // Neither the raw line nor the warning is repeated for the same block.
    EXPECT_TRUE(Lines(m_Tracker.Update(5.0, kHeld, &Clamped)).empty());
}

TEST_F(StartStateTracker, PresenceWithoutContentTouchesNothingElse)
{
    Update(0.0, kHeld, 3, "a@G:3\r\n");
    // Missing, with no block, reports only the presence change.
    EXPECT_EQ(Lines(m_Tracker.Update(1.0, ESharedMemoryPresence::Missing, nullptr)),
              (TLines{"T launcher ended: /qm is gone"}));
    // Back to held with the same contents, only presence is reported, so the servers and stage
    // were kept across the missing look.
    EXPECT_EQ(Update(2.0, kHeld, 3, "a@G:3\r\n"), (TLines{"T launcher running: /qm is held"}));
}

// Durations come with three decimals and the quote in the name is escaped. Code 9 has no name, so
// previousName is null. A stage event without a previous value carries previous null and no
// seconds.
TEST(StatusEventFormat, JsonCarriesDurationsAndNames)
{
    tagStatusEvent Event;
    Event.eKind = EStatusEvent::Server;
    Event.dElapsed = 2.5;
    Event.strServerName = "a\"@G";
    Event.nValue = 3;
    Event.bHasPrevious = true;
    Event.nPrevious = 9;
    Event.dSeconds = 1.25;
    EXPECT_EQ(FormatStatusEventJson(Event, "/qm", "2026-01-01T00:00:00.000Z"),
              "{\"time\":\"2026-01-01T00:00:00.000Z\",\"elapsed\":2.500,\"block\":\"/"
              "qm\",\"event\":\"server\","
              "\"server\":\"a\\\"@G\",\"state\":3,\"stateName\":\"StartOK\",\"previous\":9,"
              "\"previousName\":null,"
              "\"seconds\":1.250,\"lowerBound\":false}");
    Event.eKind = EStatusEvent::Stage;
    Event.bHasPrevious = false;
    EXPECT_EQ(FormatStatusEventJson(Event, "/qm", "t"),
              "{\"time\":\"t\",\"elapsed\":2.500,\"block\":\"/qm\",\"event\":\"stage\",\"stage\":3,"
              "\"stageName\":\"StartOK\",\"previous\":null}");
}
} // namespace
