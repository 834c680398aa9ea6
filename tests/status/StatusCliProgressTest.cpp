// quillmoor-status run as a real process beside a launcher's two blocks,
// both held by the test: the start-state block and the live progress block.
// Without a progress block it behaves as before (StatusCliTest); with one it
// shows the real stage and the servers' live states, and --wait gives up at
// once, with exit code 8, when the walk stands still.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/UserAccount.h"
#include "protocol/ProgressBlock.h"
#include "status/BlockHolder.h"
#include "status/ProgressBytes.h"
#include "status/StartStateBytes.h"
#include "status/StatusProgram.h"
#include "support/TestProcess.h"

namespace pb = progress_bytes;

namespace
{
using namespace std::chrono_literals;

// Upper bound for each run and each wait for output, so a quillmoor-status that hangs fails the
// test instead of blocking it.
constexpr auto kRunLimit = 20s;
// Start-state text with one server entry per CRLF-ended line, both at stage 1, which the plain
// output shows as WaitToStart (1).
constexpr const char* kWaiting = "Gate@Zone1:1\r\nStore@Zone1:1\r\n";

// Progress image at stage Starting (2) with two flows that list the same two servers in opposite
// orders; the times are in milliseconds, which the exact durations in the watch test depend on.
pb::tagBlock Starting(uint64_t nSequence)
{
    pb::tagBlock Block;
    Block.nSequence = nSequence;
    Block.nStage = 2;
    Block.nStageTime = 1'700'000'000'000;
    // Store's state time here, ...000'100, is the start of the 0.900 s the watch reports once
    // Stalled moves Store to StartOK at ...001'000.
    Block.Flows[0].Servers = {{"Store@Zone1", 2, 1'700'000'000'100, 1, 1'700'000'000'200, 3},
                              {"Gate@Zone1", 1, 1'700'000'000'000}};
    Block.Flows[1].Servers = {{"Gate@Zone1", 1, 1'700'000'000'000},
                              {"Store@Zone1", 2, 1'700'000'000'100}};
    return Block;
}

// Starting with the walk moved to order 1 and a stall added; the sequence passed in must be even,
// because WriteProgress writes nSequence - 1 first as the odd mark.
pb::tagBlock Stalled(uint64_t nSequence)
{
    pb::tagBlock Block = Starting(nSequence);
    Block.Flows[0].nOrder = 1;
    Block.Flows[0].Servers[0] = {"Store@Zone1", 3, 1'700'000'001'000, 1, 1'700'000'000'900, 4};
    // Gate goes from WaitToStart (1), set at ...000'000 in Starting, to Closed (5) at ...003'000,
    // so the watch reads 3.000 s; Store goes from ...000'100 to ...001'000, 0.900 s.
    Block.Flows[0].Servers[1] = {"Gate@Zone1", 5, 1'700'000'003'000, 2, 1'700'000'001'000, 1};
    // The expected text reads this stall as Gate@Zone1 at order 1, reporting Closed (5) at
    // Starting (2).
    Block.Stall = pb::tagStall{1, 1, 5, 2, 1'700'000'003'000, "Gate@Zone1"};
    return Block;
}

// Version 2, capacity 4: Store, passed by the start, fell back while Gate starts.
pb::tagBlock FellBack(uint64_t nSequence)
{
    // Built on Starting, then given the version 2 header size, record size and capacity together
    // with nVersion, so pb::Make lays the image out with the version 2 sizes.
    pb::tagBlock Block = Starting(nSequence);
    Block.nVersion = 2;
    Block.nHeaderSize = pb::kHeaderSizeV2;
    Block.nRecordSize = pb::kRecordSizeV2;
    Block.nCapacity = 4;
    Block.Flows[0].nOrder = 1;
    Block.Flows[0].Servers[0] = {"Store@Zone1", 5, 1'700'000'004'000, 2, 1'700'000'000'200, 1};
    Block.Flows[0].Servers[1] = {"Gate@Zone1", 2, 1'700'000'003'000, 2, 1'700'000'002'000, 1};
    // The expected text reads this record as Store@Zone1 at start order 0 reporting Closed (5) at
    // Starting (2), although the walk has already moved to order 1.
    Block.FallBack = pb::tagStall{1, 0, 5, 2, 1'700'000'004'000, "Store@Zone1"};
    return Block;
}

// Version 2 at StartOK; Gate marked degraded (bGateDegraded) for its Closed report.
pb::tagBlock Running(uint64_t nSequence, bool bGateDegraded)
{
    // Starts from FellBack so the version 2 layout carries over; the fall-back is dropped and the
    // stage moves to 3, which the output names StartOK.
    pb::tagBlock Block = FellBack(nSequence);
    Block.FallBack.reset();
    Block.nStage = 3;
    Block.Flows[0].nOrder = 2;
    // Records given only three fields leave the rest at their defaults.
    Block.Flows[0].Servers[0] = {"Store@Zone1", 3, 1'700'000'001'000};
    Block.Flows[0].Servers[1] = {"Gate@Zone1", 3, 1'700'000'003'000};
    // The degraded Gate reports Closed (5) since ...009'000; the watch test's recovery at
    // ...012'500 turns that into 3.500 s.
    if (bGateDegraded)
    {
        pb::tagServer& Gate = Block.Flows[0].Servers[1];
        Gate.nState = 5;
        Gate.nStateTime = 1'700'000'009'000;
        Gate.nDegraded = PROGRESS_DEGRADED_STATE;
        Gate.nDegradedState = 5;
        Gate.nDegradedSince = 1'700'000'009'000;
    }
    // Copied after the degraded edit, so the second flow, in reverse order, holds the same Gate
    // record as the first.
    Block.Flows[1].Servers = {Block.Flows[0].Servers[1], Block.Flows[0].Servers[0]};
    return Block;
}

// Fixture that holds both blocks for the whole test: each test begins with WaitToStart in the
// start state and Starting at progress sequence 2, so later writes use 4, 6 and 8.
class StatusCliProgress : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ASSERT stops the test when either block could not be made, before anything is written.
        ASSERT_TRUE(m_StartState.IsOpen());
        ASSERT_TRUE(m_Progress.IsOpen());
        m_StartState.Write(MakeStartStateBlock(1, kWaiting));
        WriteProgress(Starting(2));
    }

    // As the launcher writes: the sequence number odd first, even again last.
    void WriteProgress(const pb::tagBlock& Block)
    {
        const std::string strImage = pb::Make(Block);
        // Eight bytes holding the sequence minus one; for sequence 4 that is 3.
        std::string strOdd(8, '\0');
        pb::Put<uint64_t>(strOdd, 0, Block.nSequence - 1);
        m_Progress.WriteAt(8, strOdd);
        // The body goes in before the header: the first 16 bytes, which carry the even sequence at
        // byte 8, are written last, so the even number appears only after every other byte is in
        // place.
        m_Progress.WriteAt(16, strImage.substr(16));
        m_Progress.WriteAt(0, strImage.substr(0, 16));
    }

    // The program, the start-state block, the progress block unless bWithProgress is false, then
    // Extra.
    std::vector<std::string> Args(std::vector<std::string> Extra, bool bWithProgress = true)
    {
        std::vector<std::string> Out = {StatusProgram(), "--block", m_StartStateName.Get()};
        if (bWithProgress)
            Out.insert(Out.end(), {"--progress-block", m_ProgressName.Get()});
        Out.insert(Out.end(), Extra.begin(), Extra.end());
        return Out;
    }

    // Runs the program to its end within kRunLimit. A run that does not end is a failure and
    // returns -1, so the caller's check on the exit code fails as well.
    int Run(std::vector<std::string> Extra, std::string* pOut, std::string* pErr = nullptr,
            bool bWithProgress = true)
    {
        const std::optional<int> nExit =
            RunToEnd(Args(std::move(Extra), bWithProgress), pOut, pErr, kRunLimit);
        EXPECT_TRUE(nExit.has_value()) << "quillmoor-status did not end";
        return nExit.value_or(-1);
    }

    // The names are declared before the held blocks because members are built in declaration order
    // and each CHeldBlock takes its name from them.
    CTestBlockName m_StartStateName{"cli_state"};
    CTestBlockName m_ProgressName{"cli_progress"};
    CHeldBlock m_StartState{m_StartStateName.Get()};
    // The progress block is given pb::kBlockSize explicitly.
    CHeldBlock m_Progress{m_ProgressName.Get(), pb::kBlockSize};
};

TEST_F(StatusCliProgress, OneLookShowsTheRealStageAndTheStall)
{
    // Sequence 4 follows the 2 written in SetUp.
    WriteProgress(Stalled(4));
    std::string strOut;
    EXPECT_EQ(Run({}, &strOut), 0);
    // Each fragment must appear somewhere in the output. The stage comes from the progress block,
    // Starting (2), while the published stage keeps the start state's WaitToStart (1).
    for (const std::string& strLine :
         {"launcher: running\nowner: " + DescribeUser(::geteuid()) +
              ", mode 0644\nstage: Starting (2)\npublished stage: WaitToStart (1)\nprogress: /" +
              m_ProgressName.Get() + ", change 1, stage for ",
          std::string("start flow: 2 servers, walk at order 1\n"),
          std::string("server: Gate@Zone1 Closed (5) for "),
          std::string("stall: the start stands still at Gate@Zone1 (order 1), which reports "
                      "Closed (5) at Starting (2), since ")})
        EXPECT_NE(strOut.find(strLine), std::string::npos) << strLine << "\nin:\n" << strOut;
    // The start state's own server lines give way to the live ones.
    EXPECT_EQ(strOut.find("server: Gate@Zone1 WaitToStart (1)\n"), std::string::npos) << strOut;

    // The JSON look carries the same facts: the live stage, the published stage and the stall, in
    // the key order checked here.
    EXPECT_EQ(Run({"--json"}, &strOut), 0);
    EXPECT_NE(strOut.find("\"stage\":2,\"stageName\":\"Starting\""), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("\"publishedStage\":1"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("\"stall\":{\"flow\":\"start\",\"order\":1,\"server\":\"Gate@Zone1\","
                          "\"state\":5,\"stateName\":\"Closed\",\"stage\":2"),
              std::string::npos)
        << strOut;
}

TEST_F(StatusCliProgress, WaitEndsWithEightWhenTheWalkStandsStill)
{
    WriteProgress(Stalled(4));
    std::string strOut;
    std::string strErr;
    // Exit 8 comes long before the 20 s timeout, because the stall ends the wait as soon as it is
    // read.
    EXPECT_EQ(Run({"--wait", "StartOK", "--timeout", "20"}, &strOut, &strErr), 8);
    EXPECT_NE(strErr.find("error: the start stands still at Gate@Zone1 (order 1), which reports "
                          "Closed (5) at Starting (2), since "),
              std::string::npos)
        << strErr;
    EXPECT_NE(strErr.find(": StartOK will not be reached; close what runs with quillmoor-ctl "
                          "close --all"),
              std::string::npos)
        << strErr;
    EXPECT_NE(strOut.find("stall: "), std::string::npos) << strOut;

    // A stage already reached counts, stall or not.
    EXPECT_EQ(Run({"--wait", "Starting", "--timeout", "20", "-q"}, &strOut), 0);
    EXPECT_EQ(strOut, "");
}

// Anyone could have written a progress block that other users may write: its
// stall must not end a wait, nor its stage stand for the launcher's.
TEST_F(StatusCliProgress, ProgressOthersMayWriteIsNotBelieved)
{
    WriteProgress(Stalled(4));
    // With mode 0666 the wait ignores the stall and times out with 6 after 0.5 s instead of ending
    // with 8, and the plain look shows the start state's stage with no stall line.
    ASSERT_EQ(::chmod(("/dev/shm/" + m_ProgressName.Get()).c_str(), 0666), 0);
    std::string strOut;
    EXPECT_EQ(Run({"--wait", "StartOK", "--timeout", "0.5"}, &strOut), 6);
    EXPECT_EQ(Run({}, &strOut), 0);
    EXPECT_EQ(strOut.find("stall: "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("stage: WaitToStart (1)\n"), std::string::npos) << strOut;
}

TEST_F(StatusCliProgress, WaitGivesUpAsSoonAsTheStallComes)
{
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = Args({"--wait", "StartOK", "--timeout", "30"})}));
    // 300 ms without an end shows the process is waiting while progress has no stall; the stall
    // written next must end it with 8 well within its 30 s timeout.
    EXPECT_FALSE(Status.Wait(300ms).has_value())
        << "ended while the start went on: " << Status.Err();
    WriteProgress(Stalled(4));
    EXPECT_EQ(Status.Wait(kRunLimit), 8) << Status.Err();
}

TEST_F(StatusCliProgress, WatchPrintsEveryLiveChange)
{
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = Args({"--watch"})}));
    // The last line of the first picture; the stall is written only after it, so its lines come as
    // changes.
    ASSERT_TRUE(Status.WaitForOutput("server Gate@Zone1 WaitToStart (1)\n", kRunLimit))
        << Status.Out() << Status.Err();
    WriteProgress(Stalled(4));
    ASSERT_TRUE(Status.WaitForOutput("; close what runs with quillmoor-ctl close --all", kRunLimit))
        << Status.Out();
    // Releasing both blocks ends the watch, which exits 0 after a "launcher ended" line.
    m_StartState.Release();
    m_Progress.Release();
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();

    std::vector<std::string> Lines;
    // Splits on newlines and drops the first 13 characters of each line, the "HH:MM:SS.mmm " time
    // prefix that StatusCliTest checks.
    for (std::size_t nPos = 0, nEnd; (nEnd = Status.Out().find('\n', nPos)) != std::string::npos;
         nPos = nEnd + 1)
        Lines.push_back(Status.Out().substr(nPos, nEnd - nPos).substr(13));
    const std::vector<std::string> kExpected = {
        "launcher running: /" + m_StartStateName.Get() + " is held",
        "stage Starting (2)",
        "server Store@Zone1 Starting (2)",
        "server Gate@Zone1 WaitToStart (1)",
        // Exact durations: the block carries the times.
        "server Store@Zone1 StartOK (3), after 0.900 s at Starting (2)",
        "server Gate@Zone1 Closed (5), after 3.000 s at WaitToStart (1)",
        "command start (2) to Gate@Zone1",
        "stall: the start stands still at Gate@Zone1 (order 1), which reports Closed (5) at "
        "Starting (2), since ",
        "launcher ended: /" + m_StartStateName.Get() + " left behind",
    };
    ASSERT_EQ(Lines.size(), kExpected.size()) << Status.Out();
    // Only prefixes are compared, since the stall line goes on with a time after "since ".
    for (std::size_t i = 0; i < Lines.size(); ++i)
        EXPECT_EQ(Lines[i].substr(0, kExpected[i].size()), kExpected[i]);
}

// The launcher makes its progress block a moment after its start-state block:
// the watch goes on from the stage it has told, and does not tell it again.
TEST_F(StatusCliProgress, WatchTellsTheStageOnceWhenTheProgressBlockComesLater)
{
    // The zero-filled image stands for a progress block not yet written, so the watch first tells
    // stage NotYetReady (0) from the start state.
    m_Progress.Write(std::string(pb::kBlockSize, '\0'));
    m_StartState.Write(MakeStartStateBlock(0, ""));
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = Args({"--watch"})}));
    ASSERT_TRUE(Status.WaitForOutput("stage NotYetReady (0)\n", kRunLimit))
        << Status.Out() << Status.Err();
    // Progress at the same stage 0 already told: only the server lines may follow, not the stage
    // again.
    pb::tagBlock Block = Starting(2);
    Block.nStage = 0;
    WriteProgress(Block);
    ASSERT_TRUE(Status.WaitForOutput("server Gate@Zone1 WaitToStart (1)\n", kRunLimit))
        << Status.Out();
    Block.nSequence = 4;
    Block.nStage = 1;
    // Stage time 500 ms later, so the change reads "after 0.500 s at NotYetReady (0)".
    Block.nStageTime += 500;
    WriteProgress(Block);
    ASSERT_TRUE(Status.WaitForOutput("stage WaitToStart (1), after 0.500 s at NotYetReady (0)\n",
                                     kRunLimit))
        << Status.Out();
    m_StartState.Release();
    m_Progress.Release();
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();
    int nTold = 0;
    // Counts each occurrence, moving past each match before the next find; exactly one means the
    // later progress block did not tell stage 0 a second time.
    for (std::size_t nPos = 0;
         (nPos = Status.Out().find(" stage NotYetReady (0)\n", nPos)) != std::string::npos; ++nPos)
        ++nTold;
    EXPECT_EQ(nTold, 1) << Status.Out();
}

TEST_F(StatusCliProgress, WithoutALiveProgressBlockNothingChanges)
{
    std::string strWithout;
    // Reference output with no --progress-block at all; the later runs must match it byte for
    // byte.
    EXPECT_EQ(Run({}, &strWithout, nullptr, false), 0);
    EXPECT_EQ(strWithout, "block: /" + m_StartStateName.Get() +
                              "\nlauncher: running\nowner: " + DescribeUser(::geteuid()) +
                              ", mode 0644\nstage: WaitToStart (1)\nserver: Gate@Zone1 "
                              "WaitToStart (1)\nserver: Store@Zone1 WaitToStart (1)\n");

    // A block of that name that is no progress block, or that nobody holds, is not live.
    std::string strOut;
    // A block filled with 'x' is no progress image, so the output equals the reference.
    m_Progress.Write(std::string(pb::kBlockSize, 'x'));
    EXPECT_EQ(Run({}, &strOut), 0);
    EXPECT_EQ(strOut, strWithout);
    WriteProgress(Stalled(6));
    // Released, the stalled image has no holder and is not live: neither its stage nor its stall
    // shows, and the wait times out with 6 instead of ending with 8.
    m_Progress.Release();
    EXPECT_EQ(Run({}, &strOut), 0);
    EXPECT_EQ(strOut, strWithout);
    std::string strErr;
    EXPECT_EQ(Run({"--wait", "StartOK", "--timeout", "0.3"}, &strOut, &strErr), 6) << strErr;
}

TEST_F(StatusCliProgress, HelpNamesTheNewExitCodeAndOption)
{
    std::string strOut;
    // Help needs no block, so it runs without the fixture's arguments.
    EXPECT_EQ(RunToEnd({StatusProgram(), "--help"}, &strOut, nullptr, kRunLimit), 0);
    EXPECT_NE(strOut.find("  8  --wait: the launcher's walk stands still"), std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("  9  a launcher at StartOK marks servers degraded"), std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("--progress-block NAME"), std::string::npos) << strOut;
    std::string strErr;
    // A name with a slash is refused as a usage error, exit 2.
    EXPECT_EQ(RunToEnd({StatusProgram(), "--progress-block", "a/b"}, &strOut, &strErr, kRunLimit),
              2);
    EXPECT_NE(strErr.find("--progress-block: 'a/b' cannot name a shared-memory block"),
              std::string::npos)
        << strErr;
}

TEST_F(StatusCliProgress, WaitEndsWithEightWhenAPassedServerFellBack)
{
    WriteProgress(FellBack(4));
    std::string strOut;
    std::string strErr;
    // The fall-back ends the wait with 8 at once, like a stall.
    EXPECT_EQ(Run({"--wait", "StartOK", "--timeout", "20"}, &strOut, &strErr), 8);
    EXPECT_NE(strErr.find("error: Store@Zone1 (start order 0), passed by the start, reports "
                          "Closed (5) at Starting (2), since "),
              std::string::npos)
        << strErr;
    EXPECT_NE(strErr.find(": StartOK will not be reached; close what runs"), std::string::npos)
        << strErr;
    EXPECT_NE(strOut.find("\nfall-back: Store@Zone1 (start order 0), passed by the start"),
              std::string::npos)
        << strOut;
    // A wait for ClosedOK cannot end well either; one look is not a wait.
    EXPECT_EQ(Run({"--wait", "ClosedOK", "--timeout", "20", "-q"}, &strOut), 8);
    EXPECT_EQ(Run({"--json"}, &strOut), 0);
    EXPECT_NE(strOut.find("\"fallBack\":{\"order\":0,\"server\":\"Store@Zone1\",\"state\":5,"),
              std::string::npos)
        << strOut;
}

TEST_F(StatusCliProgress, DegradedServersEndEveryLookWithNine)
{
    // The start state moves to StartOK (3) for both servers, to match the progress image from
    // Running.
    m_StartState.Write(MakeStartStateBlock(3, "Gate@Zone1:3\r\nStore@Zone1:3\r\n"));
    WriteProgress(Running(4, true));
    std::string strOut;
    std::string strErr;
    // Every look exits 9 while a server is marked degraded: plain, JSON, and a wait for a stage
    // already reached.
    EXPECT_EQ(Run({}, &strOut), 9);
    EXPECT_NE(strOut.find("\ndegraded: Gate@Zone1 reports Closed (5) at StartOK, since "),
              std::string::npos)
        << strOut;
    // Only the marked Gate is listed; Store stays at StartOK.
    EXPECT_EQ(strOut.find("degraded: Store"), std::string::npos) << strOut;
    EXPECT_EQ(Run({"--json"}, &strOut), 9);
    EXPECT_NE(strOut.find("\"degraded\":[{\"server\":\"Gate@Zone1\",\"cause\":\"state\","
                          "\"state\":5,\"stateName\":\"Closed\",\"since\":"),
              std::string::npos)
        << strOut;
    EXPECT_EQ(Run({"--wait", "StartOK", "--timeout", "20", "-q"}, &strOut, &strErr), 9);
    EXPECT_EQ(strOut, "");
    EXPECT_NE(strErr.find("error: StartOK was reached, but a server no longer runs: Gate@Zone1 "
                          "reports Closed (5) at StartOK, since "),
              std::string::npos)
        << strErr;

    // It runs again: the mark is gone, and so is the 9.
    WriteProgress(Running(6, false));
    // Unmarked at sequence 6, the wait and the look both exit 0, and the JSON shows a null
    // fall-back and an empty degraded list.
    EXPECT_EQ(Run({"--wait", "StartOK", "--timeout", "20", "-q"}, &strOut), 0);
    EXPECT_EQ(Run({"--json"}, &strOut), 0);
    EXPECT_NE(strOut.find("\"fallBack\":null,\"degraded\":[]"), std::string::npos) << strOut;
}

TEST_F(StatusCliProgress, WatchShowsDegradedMarksComeAndGo)
{
    m_StartState.Write(MakeStartStateBlock(3, "Gate@Zone1:3\r\nStore@Zone1:3\r\n"));
    WriteProgress(Running(4, false));
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = Args({"--watch"})}));
    ASSERT_TRUE(Status.WaitForOutput("server Gate@Zone1 StartOK (3)\n", kRunLimit))
        << Status.Out() << Status.Err();
    WriteProgress(Running(6, true));
    ASSERT_TRUE(Status.WaitForOutput("degraded: Gate@Zone1 reports Closed (5) at StartOK, since ",
                                     kRunLimit))
        << Status.Out();
    pb::tagBlock Again = Running(8, false);
    // Gate runs again at ...012'500, 3'500 ms after its mark at ...009'000, so the clear line
    // reads 3.500 s; both flows are edited because each holds a copy of the Gate record.
    Again.Flows[0].Servers[1].nStateTime = 1'700'000'012'500;
    Again.Flows[1].Servers[0].nStateTime = 1'700'000'012'500;
    WriteProgress(Again);
    ASSERT_TRUE(Status.WaitForOutput(
        "degraded cleared: Gate@Zone1 reports StartOK (3), after 3.500 s degraded\n", kRunLimit))
        << Status.Out();
    m_StartState.Release();
    m_Progress.Release();
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();
}
} // namespace
