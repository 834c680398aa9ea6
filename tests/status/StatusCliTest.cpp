// quillmoor-status run as a real process against real blocks that the test
// holds itself, leaves behind through a child that ends, or never creates.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/UserAccount.h"
#include "status/BlockHolder.h"
#include "status/StartStateBytes.h"
#include "status/StatusProgram.h"
#include "support/OtherUser.h"
#include "support/PlantedBlock.h"
#include "support/TestProcess.h"

namespace
{
using namespace std::chrono_literals;

// Upper bound for each run and each wait for output, so a hung quillmoor-status fails the test
// instead of blocking it.
constexpr auto kRunLimit = 20s;
// Start-state texts with Store listed before Gate, both at stage 1 (WaitToStart) or both at 3
// (StartOK); the output keeps this order.
constexpr const char* kTwoWaiting = "Store@Zone1:1\r\nGate@Zone1:1\r\n";
constexpr const char* kTwoStarted = "Store@Zone1:3\r\nGate@Zone1:3\r\n";

// Looks only in these two places; an empty result means none was found, and RequirePython then
// skips the test.
std::string FindPython()
{
    for (const char* szPath : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (::access(szPath, X_OK) == 0)
            return szPath;
    return std::string();
}

class StatusCli : public ::testing::Test
{
protected:
    // Removes every name NewBlockName handed out, whether or not a block was made under it.
    void TearDown() override
    {
        for (const std::string& strName : m_Names)
            RemoveTestBlock(strName);
    }

    std::string NewBlockName(const char* szTag)
    {
        // Recorded before use so that TearDown can remove the block under it.
        m_Names.push_back(MakeTestBlockName(szTag));
        return m_Names.back();
    }

    // Arguments with no --progress-block, so these tests see the start-state block alone.
    std::vector<std::string> StatusArgs(const std::string& strBlock, std::vector<std::string> Extra)
    {
        std::vector<std::string> Args = {StatusProgram(), "--block", strBlock};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        return Args;
    }

    // Runs the program to its end within kRunLimit; a run that does not end is a failure and
    // returns -1, so the exit-code check fails too.
    int RunStatus(const std::string& strBlock, std::vector<std::string> Extra,
                  std::string* pOut = nullptr, std::string* pErr = nullptr)
    {
        const std::optional<int> nExit =
            RunToEnd(StatusArgs(strBlock, std::move(Extra)), pOut, pErr, kRunLimit);
        EXPECT_TRUE(nExit.has_value()) << "quillmoor-status did not end";
        return nExit.value_or(-1);
    }

    // Runs a Python snippet on the text; what it prints, or a test failure.
    std::string RunPython(const std::string& strScript, const std::string& strInput)
    {
        std::string strOut;
        std::string strErr;
        const std::optional<int> nExit =
            RunToEnd({m_strPython, "-c", strScript}, &strOut, &strErr, kRunLimit, strInput);
        EXPECT_EQ(nExit, 0) << strErr << "\ninput:\n" << strInput;
        return strOut;
    }

    // The JSON checks need python3 to parse the output, so tests that call this are skipped when
    // none is found.
    void RequirePython()
    {
        m_strPython = FindPython();
        if (m_strPython.empty())
            GTEST_SKIP() << "python3 is needed to check the JSON output";
    }

    std::vector<std::string> m_Names;
    std::string m_strPython;
};

TEST_F(StatusCli, HeldBlockShowsTheLiveLauncher)
{
    const std::string strName = NewBlockName("held");
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    // Stage 3 with both servers at 3, shown as StartOK (3).
    Block.Write(MakeStartStateBlock(3, kTwoStarted));

    std::string strOut;
    EXPECT_EQ(RunStatus(strName, {}, &strOut), 0);
    EXPECT_EQ(strOut, "block: /" + strName +
                          "\nlauncher: running\nowner: " + DescribeUser(::geteuid()) +
                          ", mode 0644\nstage: StartOK (3)\nserver: Store@Zone1 StartOK (3)\n"
                          "server: Gate@Zone1 StartOK (3)\n");
    // -q keeps the exit code and prints nothing.
    EXPECT_EQ(RunStatus(strName, {"-q"}, &strOut), 0);
    EXPECT_EQ(strOut, "");
}

TEST_F(StatusCli, BlockLeftBehindByAnEndedHolderIsAbandoned)
{
    const std::string strName = NewBlockName("left");
    {
        CChildHolder Holder;
        // The child holds the block at stage 5. While the child lives the look exits 0; once it
        // ends the block stays behind with no holder, and the look exits 3.
        ASSERT_TRUE(Holder.Start(strName, MakeStartStateBlock(5, "Gate@Zone1:5\r\n")));
        std::string strOut;
        EXPECT_EQ(RunStatus(strName, {}, &strOut), 0) << "while the child still holds it";
        ASSERT_TRUE(Holder.End());
    }
    std::string strOut;
    EXPECT_EQ(RunStatus(strName, {}, &strOut), 3);
    EXPECT_NE(
        strOut.find("launcher: ended (block left behind)\nowner: " + DescribeUser(::geteuid()) +
                    ", mode 0644\nstage: ClosedOK (5)\nserver: Gate@Zone1 Closed (5)\n"),
        std::string::npos)
        << strOut;
}

TEST_F(StatusCli, NoBlockIsMissing)
{
    std::string strOut;
    // A name under which no block was ever made: exit 4.
    EXPECT_EQ(RunStatus(NewBlockName("none"), {}, &strOut), 4);
    EXPECT_NE(strOut.find("launcher: none (no block)"), std::string::npos) << strOut;
}

TEST_F(StatusCli, GarbageInTheBlockIsShownRawNotFatal)
{
    const std::string strName = NewBlockName("junk");
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    std::string strJunk;
    // 37 is odd, so (i * 37 + 11) & 0xff runs through all 256 byte values in every 256 steps, and
    // the 1024 bytes hold each value four times.
    for (int i = 0; i < 1024; ++i)
        strJunk += static_cast<char>((i * 37 + 11) & 0xff);
    // Stage -7, shown as unknown, and a text length of 0xfffffff0, printed as 4294967280 in a
    // warning because it is larger than the text area.
    Block.Write(MakeStartStateBlock(-7, strJunk, 0xfffffff0u));

    std::string strOut;
    std::string strErr;
    EXPECT_EQ(RunStatus(strName, {}, &strOut, &strErr), 0) << strErr;
    EXPECT_NE(strOut.find("stage: unknown (-7)\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("raw: line 1 \""), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("warning: text length 4294967280 runs past the text area"),
              std::string::npos)
        << strOut;
    // Every output byte must be a newline or printable ASCII, so control and high bytes from the
    // block come out escaped.
    for (const char c : strOut)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f))
            << "unescaped byte " << static_cast<int>(c);
}

TEST_F(StatusCli, JsonParsesForEveryKindOfBlock)
{
    RequirePython();
    // Prints presence, stage, server count and the raw line texts, through ascii() so that bytes
    // outside ASCII show as escapes.
    const std::string strScript = "import json,sys; d=json.load(sys.stdin); "
                                  "print(d['presence'], d.get('stage'), len(d.get('servers', [])), "
                                  "ascii([r['text'] for r in d.get('rawLines', [])]))";
    const std::string strName = NewBlockName("json");
    std::string strOut;

    // No block yet: exit 4, presence "missing", no stage, no servers and no raw lines.
    EXPECT_EQ(RunStatus(strName, {"--json"}, &strOut), 4);
    EXPECT_EQ(RunPython(strScript, strOut), "missing None 0 []\n");

    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    // Two server lines around a line of a quote, a backslash and the bytes 0x01, 0x7f and 0xe9,
    // then a NUL after the last CRLF; the servers parse, and the other two become raw lines that
    // must come back exactly through the JSON escaping.
    Block.Write(MakeStartStateBlock(1, std::string("a@G:1\r\n\"\\\x01\x7f\xe9\r\nb@G:2\r\n") +
                                           std::string(1, '\0')));
    EXPECT_EQ(RunStatus(strName, {"--json"}, &strOut), 0);
    EXPECT_EQ(RunPython(strScript, strOut), "held 1 2 ['\"\\\\\\x01\\x7f\\xe9', '\\x00']\n")
        << strOut;
}

TEST_F(StatusCli, WaitReturnsOnceTheStageIsWritten)
{
    const std::string strName = NewBlockName("wait");
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    // Stage 0, below the StartOK the process waits for.
    Block.Write(MakeStartStateBlock(0, ""));

    CTestProcess Status;
    ASSERT_TRUE(
        Status.Start({.Arguments = StatusArgs(strName, {"--wait", "startok", "--timeout", "30"})}));
    // Each 300 ms check shows the process still waiting while the stage is below StartOK.
    EXPECT_FALSE(Status.Wait(300ms).has_value()) << "ended before the stage: " << Status.Err();
    Block.Write(MakeStartStateBlock(1, kTwoWaiting));
    EXPECT_FALSE(Status.Wait(300ms).has_value()) << "ended at WaitToStart: " << Status.Err();
    Block.Write(MakeStartStateBlock(3, kTwoStarted));
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();
    EXPECT_NE(Status.Out().find("stage: StartOK (3)\n"), std::string::npos) << Status.Out();
}

TEST_F(StatusCli, WaitCountsAStagePassedAsReached)
{
    const std::string strName = NewBlockName("past");
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    Block.Write(MakeStartStateBlock(3, kTwoStarted));
    // The launcher never publishes Starting; StartOK is past it.
    std::string strOut;
    // "2" names Starting by its number; stage 3 is already past it, so the wait ends with 0 at
    // once.
    EXPECT_EQ(RunStatus(strName, {"--wait", "2", "--timeout", "10", "--json"}, &strOut), 0);
    EXPECT_NE(strOut.find("\"stage\":3"), std::string::npos) << strOut;
}

TEST_F(StatusCli, WaitForABlockThatAppearsLater)
{
    const std::string strName = NewBlockName("late");
    CTestProcess Status;
    // The block does not exist yet; a wait for NotYetReady ends as soon as a held block appears.
    ASSERT_TRUE(Status.Start(
        {.Arguments = StatusArgs(strName, {"--wait", "NotYetReady", "--timeout", "30"})}));
    EXPECT_FALSE(Status.Wait(200ms).has_value()) << "ended without a block: " << Status.Err();
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();
}

TEST_F(StatusCli, WaitTimesOut)
{
    const std::string strName = NewBlockName("slow");
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    Block.Write(MakeStartStateBlock(1, kTwoWaiting));
    std::string strErr;
    // The 0.3 s timeout ends the wait with 6, and the message names the last stage seen.
    EXPECT_EQ(RunStatus(strName, {"--wait", "StartOK", "--timeout", "0.3"}, nullptr, &strErr), 6);
    EXPECT_NE(strErr.find(
                  "timed out after 0.300 s waiting for StartOK (last stage seen: WaitToStart (1))"),
              std::string::npos)
        << strErr;
}

TEST_F(StatusCli, WaitIgnoresABlockLeftByAnEarlierLauncher)
{
    const std::string strName = NewBlockName("old");
    {
        CChildHolder Holder;
        ASSERT_TRUE(Holder.Start(strName, MakeStartStateBlock(5, "Gate@Zone1:5\r\n")));
        ASSERT_TRUE(Holder.End());
    }
    std::string strErr;
    // The block left behind says ClosedOK, but no one holds it, so the wait does not count it and
    // times out with 6.
    EXPECT_EQ(RunStatus(strName, {"--wait", "ClosedOK", "--timeout", "0.3"}, nullptr, &strErr), 6);
    EXPECT_NE(strErr.find("no launcher held"), std::string::npos) << strErr;
}

TEST_F(StatusCli, WaitFailsWhenTheLauncherEndsFirst)
{
    const std::string strName = NewBlockName("gone");
    CChildHolder Holder;
    ASSERT_TRUE(Holder.Start(strName, MakeStartStateBlock(1, kTwoWaiting)));
    CTestProcess Status;
    // --watch shows when the launcher has been seen, so the end comes after it.
    ASSERT_TRUE(Status.Start(
        {.Arguments = StatusArgs(strName, {"--wait", "ClosedOK", "--watch", "--timeout", "30"})}));
    ASSERT_TRUE(Status.WaitForOutput("stage WaitToStart (1)", kRunLimit))
        << Status.Out() << Status.Err();
    // Ending the holder at WaitToStart ends the wait for ClosedOK with 7.
    ASSERT_TRUE(Holder.End());
    EXPECT_EQ(Status.Wait(kRunLimit), 7) << Status.Err();
    EXPECT_NE(
        Status.Err().find(
            "the launcher ended before ClosedOK was reached (last stage seen: WaitToStart (1))"),
        std::string::npos)
        << Status.Err();
}

TEST_F(StatusCli, WaitSeesTheLastStageOfALauncherThatEndsRightAfterIt)
{
    const std::string strName = NewBlockName("final");
    CChildHolder Holder;
    ASSERT_TRUE(Holder.Start(strName, MakeStartStateBlock(3, kTwoStarted)));
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = StatusArgs(strName, {"--wait", "ClosedOK", "--watch",
                                                                "--interval", "1000"})}));
    ASSERT_TRUE(Status.WaitForOutput("stage StartOK (3)", kRunLimit))
        << Status.Out() << Status.Err();
    // Both within one interval: the last word is read from the block left behind.
    ASSERT_TRUE(Holder.Write(MakeStartStateBlock(5, "Gate@Zone1:5\r\nStore@Zone1:5\r\n")));
    ASSERT_TRUE(Holder.End());
    // The wait ends with 0 because the block left behind already reads ClosedOK.
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();
    EXPECT_NE(Status.Out().find("stage ClosedOK (5), after"), std::string::npos) << Status.Out();
}

TEST_F(StatusCli, WatchPrintsEachChangeUntilTheHolderEnds)
{
    const std::string strName = NewBlockName("watch");
    CChildHolder Holder;
    // Held by a child, so Holder.End ends the watch with a "launcher ended" line.
    ASSERT_TRUE(Holder.Start(strName, MakeStartStateBlock(0, "")));
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = StatusArgs(strName, {"--watch"})}));
    ASSERT_TRUE(Status.WaitForOutput("stage NotYetReady (0)", kRunLimit))
        << Status.Out() << Status.Err();
    ASSERT_TRUE(Holder.Write(MakeStartStateBlock(1, kTwoWaiting)));
    ASSERT_TRUE(Status.WaitForOutput("server Gate@Zone1 WaitToStart (1)", kRunLimit))
        << Status.Out();
    ASSERT_TRUE(Holder.Write(MakeStartStateBlock(3, kTwoStarted)));
    ASSERT_TRUE(Status.WaitForOutput("server Gate@Zone1 StartOK (3), after", kRunLimit))
        << Status.Out();
    ASSERT_TRUE(Holder.End());
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();

    // Each line: "HH:MM:SS.mmm what".
    std::vector<std::string> Lines;
    // Splits on newlines and keeps the time prefix, which the loop below checks.
    for (std::size_t nPos = 0, nEnd; (nEnd = Status.Out().find('\n', nPos)) != std::string::npos;
         nPos = nEnd + 1)
        Lines.push_back(Status.Out().substr(nPos, nEnd - nPos));
    // WaitToStart reads "after at least" because NotYetReady was already the stage when the watch
    // began; StartOK gets a plain duration.
    const std::vector<std::string> kExpected = {
        "launcher running: /" + strName + " is held",
        "stage NotYetReady (0)",
        "stage WaitToStart (1), after at least ",
        "server Store@Zone1 WaitToStart (1)",
        "server Gate@Zone1 WaitToStart (1)",
        "stage StartOK (3), after ",
        "server Store@Zone1 StartOK (3), after ",
        "server Gate@Zone1 StartOK (3), after ",
        "launcher ended: /" + strName + " left behind",
    };
    ASSERT_EQ(Lines.size(), kExpected.size()) << Status.Out();
    for (std::size_t i = 0; i < Lines.size(); ++i)
    {
        // The prefix is "HH:MM:SS.mmm " plus a space, 13 characters, with ':' at index 2 and '.'
        // at index 8.
        ASSERT_GT(Lines[i].size(), 13u) << Lines[i];
        EXPECT_EQ(Lines[i][2], ':');
        EXPECT_EQ(Lines[i][8], '.');
        EXPECT_EQ(Lines[i].substr(13, kExpected[i].size()), kExpected[i]);
    }
    EXPECT_NE(Lines[6].find(" s at WaitToStart (1)"), std::string::npos) << Lines[6];
    EXPECT_EQ(Lines[6].find("at least"), std::string::npos)
        << "WaitToStart began while watched: " << Lines[6];
}

TEST_F(StatusCli, WatchJsonIsOneParsableObjectPerLine)
{
    RequirePython();
    const std::string strName = NewBlockName("wjson");
    CChildHolder Holder;
    ASSERT_TRUE(Holder.Start(strName, MakeStartStateBlock(1, kTwoWaiting)));
    CTestProcess Status;
    ASSERT_TRUE(Status.Start({.Arguments = StatusArgs(strName, {"--watch", "--json"})}));
    ASSERT_TRUE(Status.WaitForOutput("\"stateName\":\"WaitToStart\"", kRunLimit))
        << Status.Out() << Status.Err();
    // An extra line holding byte 0x02 is no server entry, so it must come out as a rawLine event.
    ASSERT_TRUE(Holder.Write(MakeStartStateBlock(3, std::string(kTwoStarted) + "\x02\r\n")));
    ASSERT_TRUE(Status.WaitForOutput("\"event\":\"rawLine\"", kRunLimit)) << Status.Out();
    ASSERT_TRUE(Holder.End());
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();

    // Each line must parse as a JSON object on its own, with a time ending in Z and a non-negative
    // elapsed. The script prints the event, then the first of presence, stageName, server and text
    // that is set, then previousName and lowerBound.
    const std::string strSummary =
        RunPython("import json,sys\n"
                  "for line in sys.stdin:\n"
                  "    e=json.loads(line)\n"
                  "    assert e['time'].endswith('Z') and e['elapsed']>=0, e\n"
                  "    print(e['event'], e.get('presence') or e.get('stageName') or "
                  "e.get('server') or e.get('text'),\n"
                  "          e.get('previousName'), e.get('lowerBound'))\n",
                  Status.Out());
    // lowerBound is True for the changes out of WaitToStart, which was already the stage when the
    // watch began.
    EXPECT_EQ(strSummary, "presence held None None\n"
                          "stage WaitToStart None None\n"
                          "server Store@Zone1 None None\n"
                          "server Gate@Zone1 None None\n"
                          "stage StartOK WaitToStart True\n"
                          "server Store@Zone1 WaitToStart True\n"
                          "server Gate@Zone1 WaitToStart True\n"
                          "rawLine \x02 None None\n"
                          "presence abandoned None None\n");
}

TEST_F(StatusCli, WatchWaitsForALauncherToAppear)
{
    const std::string strName = NewBlockName("appear");
    CTestProcess Status;
    // No block yet: the watch says so on standard error and keeps looking instead of ending.
    ASSERT_TRUE(Status.Start({.Arguments = StatusArgs(strName, {"--watch", "--timeout", "60"})}));
    // Nothing to show yet; it says so on standard error and keeps looking.
    EXPECT_FALSE(Status.Wait(300ms).has_value()) << Status.Err();
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    ASSERT_TRUE(Status.WaitForOutput("launcher running", kRunLimit))
        << Status.Out() << Status.Err();
    // Releasing the block ends the watch with 0 and a "left behind" line.
    Block.Release();
    EXPECT_EQ(Status.Wait(kRunLimit), 0) << Status.Err();
    EXPECT_NE(Status.Err().find("info: waiting for a launcher to hold /" + strName),
              std::string::npos)
        << Status.Err();
    EXPECT_NE(Status.Out().find("launcher ended: /" + strName + " left behind"), std::string::npos)
        << Status.Out();
}

TEST_F(StatusCli, WatchStopsOnSigintAndSigterm)
{
    for (const int nSignal : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(nSignal);
        const std::string strName = NewBlockName("sig");
        CHeldBlock Block(strName);
        ASSERT_TRUE(Block.IsOpen());
        CTestProcess Status;
        ASSERT_TRUE(
            Status.Start({.Arguments = StatusArgs(strName, {"--watch", "--interval", "60000"})}));
        ASSERT_TRUE(Status.WaitForOutput("stage NotYetReady (0)", kRunLimit))
            << Status.Out() << Status.Err();
        Status.Signal(nSignal);
        EXPECT_EQ(Status.Wait(kRunLimit), 128 + nSignal);
    }
}

// A block that other users may write (mode 0666 here) is shown with its owner
// and a warning, and no stage in it ends a wait: anyone could have forged it.
TEST_F(StatusCli, BlockOthersMayWriteIsShownButNotWaitedOn)
{
    const std::string strName = NewBlockName("forged");
    CHeldBlock Block(strName);
    ASSERT_TRUE(Block.IsOpen());
    Block.Write(MakeStartStateBlock(3, kTwoStarted));
    // The block is a file under /dev/shm, so chmod on that path changes its mode.
    ASSERT_EQ(::chmod(("/dev/shm/" + strName).c_str(), 0666), 0);
    const std::string strDoubt = "other users may write this block (" + DescribeUser(::geteuid()) +
                                 ", mode 0666): anything in it may be forged";

    std::string strOut;
    EXPECT_EQ(RunStatus(strName, {}, &strOut), 0);
    EXPECT_NE(strOut.find("owner: " + DescribeUser(::geteuid()) + ", mode 0666\n"),
              std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("warning: " + strDoubt + "; --wait does not count it\n"),
              std::string::npos)
        << strOut;
    // The JSON carries the owner's uid and the mode, with trusted set to false.
    EXPECT_EQ(RunStatus(strName, {"--json"}, &strOut), 0);
    EXPECT_NE(strOut.find("\"owner\":{\"uid\":" + std::to_string(::geteuid())), std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("\"mode\":\"0666\",\"trusted\":false}"), std::string::npos) << strOut;

    std::string strErr;
    // The wait times out with 6 after 0.5 s and prints nothing on standard output; the warning
    // appears exactly once, although the block is read many times.
    EXPECT_EQ(RunStatus(strName, {"--wait", "StartOK", "--timeout", "0.5"}, &strOut, &strErr), 6);
    EXPECT_EQ(strOut, "");
    const std::string strWarning =
        "quillmoor-status: warning: /" + strName + ": " + strDoubt + "; its stage does not count\n";
    const std::size_t nWarning = strErr.find(strWarning);
    EXPECT_NE(nWarning, std::string::npos) << strErr;
    EXPECT_EQ(strErr.find(strWarning, nWarning + 1), std::string::npos) << "said once: " << strErr;

    // Made safe again, the same block counts.
    ASSERT_EQ(::chmod(("/dev/shm/" + strName).c_str(), 0644), 0);
    // Back at 0644, the same bytes end the wait with 0.
    EXPECT_EQ(RunStatus(strName, {"--wait", "StartOK", "--timeout", "10"}, &strOut), 0);
}

// Only its owner may write this block (mode 0644), but the owner is another
// user, not this one nor root: the stage in it is theirs to forge, so a wait
// must not end on it however safe its mode looks.
TEST_F(StatusCli, BlockOfAnotherUserIsNotWaitedOnWhateverItsMode)
{
    const COtherUser Other;
    // Skipped when no other user can be set up; Why gives the reason.
    if (!Other.IsReady())
        GTEST_SKIP() << Other.Why();
    const std::string strName = NewBlockName("theirs");
    // The other user owns this block at mode 0644, with StartOK in it.
    const CPlantedBlock Planted("/" + strName, Other.UserId(), 0644,
                                MakeStartStateBlock(3, kTwoStarted), true);
    ASSERT_TRUE(Planted.IsPlanted());

    std::string strOut;
    std::string strErr;
    EXPECT_EQ(RunStatus(strName, {"--wait", "StartOK", "--timeout", "0.5"}, &strOut, &strErr), 6)
        << strOut << strErr;
    EXPECT_EQ(strOut, "");
    EXPECT_NE(strErr.find("quillmoor-status: warning: /" + strName + ": " +
                          DescribeUser(Other.UserId()) +
                          " owns this block, not this user or root; its stage does not count\n"),
              std::string::npos)
        << strErr;

    // Given to this user, the same bytes under the same mode count.
    ASSERT_EQ(::chown(("/dev/shm/" + strName).c_str(), ::geteuid(), ::getegid()), 0);
    // Owned by this user again, the same bytes under the same mode end the wait with 0.
    EXPECT_EQ(RunStatus(strName, {"--wait", "StartOK", "--timeout", "10"}, &strOut), 0);
}

TEST_F(StatusCli, CommandLineErrorsHelpAndVersion)
{
    // One case: the arguments, the exit code, and a fragment each for standard output and standard
    // error.
    struct tagCase
    {
        std::vector<std::string> Args;
        int nExit;
        const char* szOut;
        const char* szErr;
    };
    // Help and version exit 0; each bad stage, timeout, block name, unknown option, or --timeout
    // without --wait or --watch exits 2.
    const tagCase kCases[] = {
        {{"--help"}, 0, "Usage: quillmoor-status", ""},
        {{"-h"}, 0, "Exit codes:", ""},
        {{"--version"}, 0, "quillmoor-status ", ""},
        {{"--wait", "Launched"}, 2, "", "--wait: 'Launched' is not a stage"},
        {{"--wait", "1", "--timeout", "soon"}, 2, "", "--timeout: 'soon'"},
        {{"--block", "a/b"}, 2, "", "--block: 'a/b'"},
        {{"--verbose"}, 2, "", "unknown option '--verbose' (see --help)"},
        {{"--timeout", "1"}, 2, "", "--timeout needs --wait or --watch"},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE(Case.Args.front());
        std::vector<std::string> Args = {StatusProgram()};
        Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
        std::string strOut;
        std::string strErr;
        EXPECT_EQ(RunToEnd(Args, &strOut, &strErr, kRunLimit), Case.nExit);
        EXPECT_NE(strOut.find(Case.szOut), std::string::npos) << strOut;
        EXPECT_NE(strErr.find(Case.szErr), std::string::npos) << strErr;
        if (Case.nExit != 0)
        {
            // A failed command line prints nothing on standard output.
            EXPECT_EQ(strOut, "");
        }
    }
}
} // namespace
