// What one look shows when the launcher holds a progress block: the real
// stage over the published one, each server once with its live state and
// how long it has stood there, where the walks stand, and the stall.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "status/ProgressBytes.h"
#include "status/ProgressFormat.h"
#include "status/StartStateBytes.h"
#include "status/StatusFormat.h"

using namespace quillmoor::status;
namespace pb = progress_bytes;

namespace
{
// The stall's time of day is formatted in local time, so each test runs with TZ set to UTC and
// TearDown puts back what was there.
class ProgressFormat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The stall's clock time is local time; this makes it the same on every machine.
        const char* szTz = std::getenv("TZ");
        // Both the value and whether it was set are kept, so TearDown can restore TZ exactly or
        // unset it.
        m_strSavedTz = szTz != nullptr ? szTz : "";
        m_bHadTz = szTz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (m_bHadTz)
            ::setenv("TZ", m_strSavedTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // A version 1 block with three start servers and four close servers; Audit is only in the
    // close flow, so it has no start order. Times are in milliseconds.
    static tagLiveProgress Live()
    {
        pb::tagBlock Block;
        Block.nChanges = 17;
        Block.nChangeTime = 3512;
        Block.nStage = 2;
        Block.nStageTime = 100;
        Block.Flows[0].nOrder = 1;
        // Worker is given only name, state and state time; its command fields stay zero, so no
        // last command is shown for it.
        Block.Flows[0].Servers = {{"Store@Zone1", 3, 1000, 2, 100, 1},
                                  {"Gate@Zone1", 5, 3512, 2, 1010, 1},
                                  {"Worker@Zone1", 1, 50}};
        Block.Flows[1].Servers = {{"Worker@Zone1", 1, 50},
                                  {"Gate@Zone1", 5, 3512},
                                  {"Store@Zone1", 3, 1000},
                                  {"Audit@Zone1", 0, 50, 1, 4000, 12}};
        Block.Stall = pb::tagStall{1, 1, 5, 2, 3512, "Gate@Zone1"};
        tagLiveProgress Live;
        Live.strBlock = "/qp";
        Live.View = DecodeProgressBlock(pb::Make(Block));
        // The ages in the expected output are measured from 4712: the stage has held for 4712 -
        // 100 = 4.612 s, and Store's state for 4712 - 1000 = 3.712 s.
        Live.nNowMs = 4712;
        return Live;
    }

    std::string m_strSavedTz;
    bool m_bHadTz = false;
};

TEST_F(ProgressFormat, TextShowsTheLiveRoadAndTheStall)
{
    const tagStartState State =
        DecodeStartState(MakeStartStateBlock(1, "Gate@Zone1:1\r\nStore@Zone1:1\r\n\x01x\r\n"));
    const tagLiveProgress Progress = Live();
    EXPECT_EQ(FormatStartStateText("/qm", ESharedMemoryPresence::Held, &State, nullptr, &Progress),
              "block: /qm\n"
              "launcher: running\n"
              "stage: Starting (2)\n"
              "published stage: WaitToStart (1)\n"
              "progress: /qp, change 17, stage for 4.612 s\n"
              "start flow: 3 servers, walk at order 1\n"
              "close flow: 4 servers, walk at order 0\n"
              "server: Store@Zone1 StartOK (3) for 3.712 s; start order 0, close order 2; last "
              "command start (2), 1 in a row, 4.612 s ago\n"
              "server: Gate@Zone1 Closed (5) for 1.200 s; start order 1, close order 1; last "
              "command start (2), 1 in a row, 3.702 s ago\n"
              "server: Worker@Zone1 WaitToStart (1) for 4.662 s; start order 2, close order 0\n"
              "server: Audit@Zone1 None (0) for 4.662 s; close order 3; last command query (1), "
              "12 in a row, 0.712 s ago\n"
              "stall: the start stands still at Gate@Zone1 (order 1), which reports Closed (5) "
              "at Starting (2), since 00:00:03.512 (1.200 s); close what runs with quillmoor-ctl "
              "close --all, then end this launcher and start a new one\n"
              "raw: line 3 \"\\x01x\"\n");
}

// At StartOK the launcher goes on asking: the start that set a server on its
// road, or the close after it, is shown behind the queries that hide it.
TEST_F(ProgressFormat, QueriesDoNotHideTheStartOrCloseBeforeThem)
{
    // Each case gives the last command, the road times and the tail expected after Store's order.
    const struct
    {
        const char* szCase;
        uint32_t nLastCommand;
        quillmoor::status::tagProgressRoadTimes Road;
        const char* szShown;
    } kCases[] = {
        {"queried since its start",
         1,
         {1000, 1100, 1200, 0, 0},
         "last command query (1), 12 in a row, 0.712 s ago (before them: start (2) at "
         "00:00:01.000)\n"},
        {"queried since its close",
         1,
         {1000, 1100, 1200, 3000, 3500},
         "last command query (1), 12 in a row, 0.712 s ago (before them: close (3) at "
         "00:00:03.000)\n"},
        {"never started nor closed", 1, {}, "last command query (1), 12 in a row, 0.712 s ago\n"},
        {"the start is the last command",
         2,
         {1000, 0, 0, 0, 0},
         "last command start (2), 12 in a row, 0.712 s ago\n"},
    };
    for (const auto& Case : kCases)
    {
        pb::tagBlock Block;
        Block.nVersion = 2;
        Block.nHeaderSize = pb::kHeaderSizeV2;
        Block.nRecordSize = pb::kRecordSizeV2;
        Block.nStage = 3;
        // Store has stood at StartOK since 1200, so 4712 - 1200 = 3.512 s; its 12 commands were
        // last sent at 4000, 0.712 s before now.
        Block.Flows[0].Servers = {{"Store@Zone1", 3, 1200, Case.nLastCommand, 4000, 12}};
        Block.Flows[0].Servers[0].Road = Case.Road;
        tagLiveProgress Progress;
        Progress.strBlock = "/qp";
        Progress.View = DecodeProgressBlock(pb::Make(Block));
        Progress.nNowMs = 4712;
        const std::string strText = FormatLiveText(Progress, "");
        EXPECT_NE(strText.find("server: Store@Zone1 StartOK (3) for 3.512 s; start order 0; " +
                               std::string(Case.szShown)),
                  std::string::npos)
            << Case.szCase << "\n"
            << strText;
    }
}

// The same look as JSON: Audit, at index 3, has a null start order, and Worker, at index 2, a null
// last command, since its command fields are zero.
TEST_F(ProgressFormat, JsonCarriesTheLiveServersAndTheStall)
{
    const tagStartState State = DecodeStartState(MakeStartStateBlock(1, "Gate@Zone1:1\r\n"));
    const tagLiveProgress Progress = Live();
    const nlohmann::json Out = nlohmann::json::parse(
        FormatStartStateJson("/qm", ESharedMemoryPresence::Held, &State, nullptr, &Progress));
    EXPECT_EQ(Out["stage"], 2);
    EXPECT_EQ(Out["stageName"], "Starting");
    EXPECT_EQ(Out["publishedStage"], 1);
    EXPECT_EQ(Out["publishedStageName"], "WaitToStart");
    ASSERT_EQ(Out["servers"].size(), 4u);
    EXPECT_EQ(Out["servers"][1],
              nlohmann::json::parse(
                  R"({"name":"Gate@Zone1","state":5,"stateName":"Closed","seconds":1.2,
                      "startOrder":1,"closeOrder":1,"lastCommand":2,"lastCommandName":"start",
                      "commandCount":1,"commandSeconds":3.702})"));
    EXPECT_EQ(Out["servers"][3]["startOrder"], nullptr);
    EXPECT_EQ(Out["servers"][2]["lastCommand"], nullptr);
    EXPECT_EQ(Out["progress"]["changes"], 17);
    EXPECT_EQ(Out["progress"]["startFlow"], nlohmann::json::parse(R"({"count":3,"order":1})"));
    // Under UTC, the stall's since of 3512 ms becomes 1970-01-01T00:00:03.512Z.
    EXPECT_EQ(Out["stall"],
              nlohmann::json::parse(R"({"flow":"start","order":1,"server":"Gate@Zone1","state":5,
                  "stateName":"Closed","stage":2,"stageName":"Starting",
                  "since":"1970-01-01T00:00:03.512Z","seconds":1.2,
                  "advice":"close what runs with quillmoor-ctl close --all, then end this launcher and start a new one"})"));
    // The start-state block holds only a well-formed line, so no raw lines are listed.
    EXPECT_EQ(Out["rawLines"].size(), 0u);
}

// With no stall mark the JSON still has the key, set to null, and the text has no stall line at
// all.
TEST_F(ProgressFormat, WithoutAStallTheKeyIsNull)
{
    tagLiveProgress Progress = Live();
    Progress.View.Stall.reset();
    const tagStartState State = DecodeStartState(MakeStartStateBlock(1, ""));
    const nlohmann::json Out = nlohmann::json::parse(
        FormatStartStateJson("/qm", ESharedMemoryPresence::Held, &State, nullptr, &Progress));
    EXPECT_TRUE(Out.contains("stall"));
    EXPECT_EQ(Out["stall"], nullptr);
    EXPECT_EQ(FormatStartStateText("/qm", ESharedMemoryPresence::Held, &State, nullptr, &Progress)
                  .find("stall:"),
              std::string::npos);
}
} // namespace
