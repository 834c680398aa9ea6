/*
 * Drives the launch server's state machine through the test fixture: each test sets m_Config,
 * calls Build, sends launcher commands or raw packets, and runs the loop until a state or
 * condition appears. It then checks the reports m_Sink holds for each sender, the log text, and
 * which processes still exist. The cases cover the road from query to exit, readiness checks,
 * start timeouts, closing by signal, servers that end by themselves, commands out of place, bad
 * packets and floods, exit requests, spawn failures, the output file and the run file.
 * Parameterised suites name each case by its szName field.
 */
#include "launchserver/LaunchServerMachineFixture.h"

#include "launchserver/RunFile.h"

using namespace launchservertest;
using namespace std::chrono_literals;
using TStates = std::vector<int32_t>;

namespace
{
// A second sender name, so reports can be told apart per launcher.
const char* const kObserver = "Observer";
} // namespace

// The whole road of one server: query, start, readiness by TCP port, close and
// exit, with the unasked reports in between, as two launchers see it.
TEST_F(LaunchServerMachineTest, RoadFromQueryToExitReportsEveryStateInOrder)
{
    const int nPort = FreeLoopbackPort();
    // The target opens its port only 300 ms after it starts.
    UseTarget({"--listen", std::to_string(nPort), "--listen-after", "300"});
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    m_Config.nReadyPort = nPort;
    Build();

    // The observer asks once and is then told of every change.
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE, kObserver);
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE);
    EXPECT_EQ(LastStateFor(kLauncher), ServerState::WaitToStart);

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::Starting, 2s));
    // Still inside the 300 ms before listen(), so the TCP check must not have passed yet.
    RunFor(100ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Starting) << "ready before its port opened";
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    EXPECT_TRUE(IsPortOpen(nPort));
    // This answered query puts a second StartOK into the launcher's list.
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE);

    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    // Read after Closed, when the pid is already expected to be at most zero.
    const pid_t nServerPid = m_pMachine->GetServerPid();
    EXPECT_FALSE(IsPortOpen(nPort));

    Send(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 2s));
    EXPECT_LE(nServerPid, 0) << "the finished group is forgotten";

    // WaitToStart is the first reply; the two StartOKs are the change and the reply to the second
    // query; the two Closeds are the change and the reply to the exit.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::StartOK, ServerState::Closing, ServerState::Closed,
                       ServerState::Closed}));
    // The observer only asked once, but hears of every change.
    EXPECT_EQ(m_Sink.GetStatesFor(kObserver),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::Closing, ServerState::Closed}));
    // The port was free before the start, so no warning may appear.
    EXPECT_FALSE(LogContains("in use before the server started")) << LogText();
}

TEST_F(LaunchServerMachineTest, LauncherSilentLongerThanNotifyTimeoutGetsNoUnaskedReports)
{
    // The launcher called "Old" stays silent for 1200 ms, which this timeout must treat as too
    // long.
    m_Config.nNotifyTimeout = 1;
    Build();
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE, "Old");
    RunFor(1200ms);
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE, kObserver);
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    // Old gets only the reply to its own query.
    EXPECT_EQ(m_Sink.GetStatesFor("Old"), (TStates{ServerState::WaitToStart}));
    EXPECT_EQ(m_Sink.GetStatesFor(kObserver),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK}));
}

// ---------------------------------------------------------------------------
// Readiness checks

struct tagReadinessCase
{
    const char* szName;
    EReadyCheck nCheck;
    enum
    {
        AfterPortOpened,
        AfterDelay,
        AtOnce
    } nExpectation;
};

class ReadinessTest : public LaunchServerMachineTest,
                      public ::testing::WithParamInterface<tagReadinessCase>
{
};

TEST_P(ReadinessTest, StartOkComesWhenTheCheckPassesAndNotBefore)
{
    const tagReadinessCase& testCase = GetParam();
    const int nPort = FreeLoopbackPort();
    const std::string strOpenedFile = m_TempDir.File("opened");
    // Long enough that a delay or no check passes well before the port opens.
    constexpr int kListenAfterMs = 800;
    // 250 ms is well below the 800 ms before listen().
    constexpr int kDelayMs = 250;
    UseTarget({"--listen", std::to_string(nPort), "--listen-after", std::to_string(kListenAfterMs),
               "--opened-file", strOpenedFile});
    m_Config.nReadyCheck = testCase.nCheck;
    m_Config.nReadyPort = nPort;
    m_Config.nReadyDelay = kDelayMs;
    // The command check passes once the target has written the opened file.
    m_Config.strReadyCommand = "test -e '" + strOpenedFile + "'";
    // The check interval is 20 ms for the command check and 10 ms for the others.
    m_Config.nReadyInterval = testCase.nCheck == EReadyCheck::Command ? 20 : 10;
    Build();

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const auto& reports = m_Sink.GetReports();
    ASSERT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::Starting, ServerState::StartOK}));
    // reports[0] and reports[1] are Starting and StartOK, because the ASSERT above found exactly
    // those two from the only sender.
    const auto startingTime = reports[0].SendTime;
    const auto startOkTime = reports[1].SendTime;
    switch (testCase.nExpectation)
    {
    case tagReadinessCase::AfterPortOpened:
    {
        // The file is written just after listen(), so StartOK may come first.
        ASSERT_TRUE(WaitFor([&] { return !ReadWholeFile(strOpenedFile).empty(); }, 5s));
        const std::string strOpened = ReadWholeFile(strOpenedFile);
        // The file holds a steady_clock count in nanoseconds, turned back into a time point to
        // compare with the send time.
        const std::chrono::steady_clock::time_point openedTime{
            std::chrono::nanoseconds(std::stoll(strOpened))};
        EXPECT_GE(startOkTime, openedTime);
        break;
    }
    case tagReadinessCase::AfterDelay:
        // The delay runs from the spawn, a moment before the Starting report.
        EXPECT_GE(startOkTime - startingTime, std::chrono::milliseconds(kDelayMs - 5));
        // The port opens at 800 ms, so a delay check that passed correctly sees it still closed.
        EXPECT_FALSE(IsPortOpen(nPort))
            << "the delay passed only after the port opened; the case proves nothing";
        break;
    case tagReadinessCase::AtOnce:
        // With no check, StartOK comes long before the port opens.
        EXPECT_FALSE(IsPortOpen(nPort));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ReadinessTest,
    ::testing::Values(
        tagReadinessCase{"TcpPort", EReadyCheck::TcpPort, tagReadinessCase::AfterPortOpened},
        tagReadinessCase{"Command", EReadyCheck::Command, tagReadinessCase::AfterPortOpened},
        tagReadinessCase{"Delay", EReadyCheck::Delay, tagReadinessCase::AfterDelay},
        tagReadinessCase{"None", EReadyCheck::None, tagReadinessCase::AtOnce}),
    [](const auto& info) { return std::string(info.param.szName); });

struct tagStartTimeoutCase
{
    const char* szName;
    EReadyCheck nCheck;
    const char* szReadyCommand;
    const char* szExpectedCause;
};

class StartTimeoutTest : public LaunchServerMachineTest,
                         public ::testing::WithParamInterface<tagStartTimeoutCase>
{
};

TEST_P(StartTimeoutTest, ServerNeverReadyIsClosedWithTheLastFailureLogged)
{
    const tagStartTimeoutCase& testCase = GetParam();
    const int nPort = FreeLoopbackPort();
    // With no arguments the target never listens, so a port check can never pass.
    UseTarget({});
    // 300 ms: "exit 3" fails at once on each try, and "sleep 30" is still running when the time is
    // up.
    m_Config.nStartTimeout = 300;
    m_Config.nReadyCheck = testCase.nCheck;
    m_Config.nReadyPort = nPort;
    m_Config.strReadyCommand = testCase.szReadyCommand;
    Build();

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::Starting, 2s));
    const pid_t nPid = m_pMachine->GetServerPid();
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::Starting, ServerState::Closing, ServerState::Closed}));
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_TRUE(LogContains("StartTimeout")) << LogText();
    std::string strCause = testCase.szExpectedCause;
    const std::size_t nMark = strCause.find("PORT");
    if (nMark != std::string::npos)
        strCause.replace(nMark, 4, std::to_string(nPort));
    EXPECT_TRUE(LogContains(strCause)) << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Checks, StartTimeoutTest,
    ::testing::Values(tagStartTimeoutCase{"PortNeverOpens", EReadyCheck::TcpPort, "",
                                          "last try: nothing accepted on 127.0.0.1 port PORT"},
                      tagStartTimeoutCase{"CommandFails", EReadyCheck::Command, "exit 3",
                                          "last try: the check command exited with code 3"},
                      tagStartTimeoutCase{"CommandHangs", EReadyCheck::Command, "sleep 30",
                                          "waiting for the check"}),
    [](const auto& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------
// Closing

struct tagCloseCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    // Adds "--fork-child" and a pid file, so a second process joins the server's group.
    bool bForksChild;
    // Whether the log must contain "sending SIGKILL".
    bool bExpectKill;
    int32_t nStopTimeout; // short where the kill is expected, long where it must not come
};

class CloseTest : public LaunchServerMachineTest, public ::testing::WithParamInterface<tagCloseCase>
{
};

TEST_P(CloseTest, CloseLeavesNoProcessOfTheGroupBehind)
{
    const tagCloseCase& testCase = GetParam();
    const std::string strChildPidFile = m_TempDir.File("child.pid");
    std::vector<std::string> arguments = testCase.Arguments;
    if (testCase.bForksChild)
        arguments.insert(arguments.end(), {"--fork-child", strChildPidFile});
    UseListeningTarget(arguments);
    m_Config.nStopTimeout = testCase.nStopTimeout;
    Build();

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    const pid_t nPid = m_pMachine->GetServerPid();
    pid_t nChildPid = -1;
    if (testCase.bForksChild)
    {
        // The child writes its pid a little after StartOK, so the test waits until a positive pid
        // can be read.
        ASSERT_TRUE(WaitFor([&] { return ReadPidFile(strChildPidFile) > 0; }, 5s));
        nChildPid = ReadPidFile(strChildPidFile);
        // The child's pid is handed to m_ExtraPids along with the server's.
        m_ExtraPids.push_back(nChildPid);
    }

    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    const auto& reports = m_Sink.GetReports();
    ASSERT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Starting, ServerState::StartOK,
                                                       ServerState::Closing, ServerState::Closed}));
    // reports[2] and reports[3] are Closing and Closed, as the ASSERT above confirmed.
    const auto closingTime = reports[2].SendTime;
    const auto closedTime = reports[3].SendTime;

    EXPECT_FALSE(ProcessExists(nPid));
    if (nChildPid > 0)
    {
        // A child left alive would mean the close reached only the server, not its whole group.
        EXPECT_FALSE(ProcessExists(nChildPid)) << "the forked child survived the close";
    }
    // SIGKILL must be logged exactly in the cases that expect it and never in the others.
    EXPECT_EQ(LogContains("sending SIGKILL"), testCase.bExpectKill) << LogText();
    if (testCase.bExpectKill)
    {
        // A kill may only come after the stop timeout: with 400 ms, Closed must come at least 395
        // ms after Closing.
        EXPECT_GE(closedTime - closingTime, std::chrono::milliseconds(m_Config.nStopTimeout - 5));
    }
}

// Cases without a kill have 10000 ms so the timeout cannot pass during the test.
// ForksChildThatIgnoresTerm needs the kill even though the server itself stops on SIGTERM, because
// its child does not.
INSTANTIATE_TEST_SUITE_P(
    Servers, CloseTest,
    ::testing::Values(
        tagCloseCase{"StopsOnTerm", {}, false, false, 10000},
        tagCloseCase{"SlowToStop", {"--term-delay", "150"}, false, false, 10000},
        tagCloseCase{"IgnoresTerm", {"--ignore-term"}, false, true, 400},
        tagCloseCase{"ForksChild", {}, true, false, 10000},
        tagCloseCase{"ForksChildThatIgnoresTerm", {"--child-ignores-term"}, true, true, 400},
        tagCloseCase{
            "IgnoresTermAndForks", {"--ignore-term", "--child-ignores-term"}, true, true, 400}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LaunchServerMachineTest, StopSignalFromTheConfigurationIsTheOneSent)
{
    // SIGTERM is ignored, so only the configured SIGINT can end it before the timeout.
    UseListeningTarget({"--ignore-term"});
    // The target ignores SIGTERM, so only SIGINT can end it.
    m_Config.nStopSignal = SIGINT;
    // 5000 ms is longer than the 3 s wait below, so a SIGKILL after the timeout cannot be what
    // ended it.
    m_Config.nStopTimeout = 5000;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 3s)) << LogText();
    EXPECT_TRUE(LogContains("sending SIGINT")) << LogText();
    EXPECT_FALSE(LogContains("SIGKILL")) << LogText();
}

// ---------------------------------------------------------------------------
// A server that ends by itself

struct tagCrashCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    bool bReachesStartOk;
    const char* szExpectedState; // the state named in the log line
    // A text the log must contain, matched as a substring.
    const char* szExpectedCause;
};

class CrashTest : public LaunchServerMachineTest, public ::testing::WithParamInterface<tagCrashCase>
{
};

TEST_P(CrashTest, ServerEndingByItselfIsClosedWithTheCauseLogged)
{
    const tagCrashCase& testCase = GetParam();
    const int nPort = FreeLoopbackPort();
    const std::string strChildPidFile = m_TempDir.File("child.pid");
    std::vector<std::string> arguments = testCase.Arguments;
    // PORT and CHILDPID in a case's arguments are replaced by this run's port and pid file.
    for (std::string& strArgument : arguments)
    {
        if (strArgument == "PORT")
            strArgument = std::to_string(nPort);
        if (strArgument == "CHILDPID")
            strArgument = strChildPidFile;
    }
    UseTarget(arguments);
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    m_Config.nReadyPort = nPort;
    Build();

    Send(LAUNCH_COMMAND_START);
    // Waits for the Starting report rather than the current state, because the 100 ms cases may
    // already have left Starting.
    ASSERT_TRUE(RunUntil([&] { return m_Sink.HasSent(kLauncher, ServerState::Starting); }, 2s));
    const pid_t nPid = m_pMachine->GetServerPid();
    ASSERT_GT(nPid, 0);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();

    // Only the cases with --fork-child write this file; a value of zero or less skips the child
    // checks.
    const pid_t nChildPid = ReadPidFile(strChildPidFile);
    if (nChildPid > 0)
    {
        m_ExtraPids.push_back(nChildPid);
        EXPECT_FALSE(ProcessExists(nChildPid)) << "the crashed server's child was left running";
    }
    EXPECT_FALSE(ProcessExists(nPid));
    // A server that ends by itself goes straight to Closed, with no Closing before it.
    const TStates expected =
        testCase.bReachesStartOk
            ? TStates{ServerState::Starting, ServerState::StartOK, ServerState::Closed}
            : TStates{ServerState::Starting, ServerState::Closed};
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), expected);
    EXPECT_TRUE(LogContains(std::string("ended by itself in state ") + testCase.szExpectedState))
        << LogText();
    EXPECT_TRUE(LogContains(testCase.szExpectedCause)) << LogText();

    // Closed holds: the launcher's close flow must see it until the launch server restarts.
    SendAndSettle(LAUNCH_COMMAND_START);
    // Gives any stray start 50 ms to show itself before the state is checked.
    RunFor(50ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closed);
    EXPECT_EQ(LastStateFor(kLauncher), ServerState::Closed);
    // The START was not taken, so no new server was spawned.
    EXPECT_LE(m_pMachine->GetServerPid(), 0);
}

// AbortLeavingAChild: the child ignores SIGTERM and outlives the crashed server, so the log must
// say the leftover processes are not wanted.
INSTANTIATE_TEST_SUITE_P(
    Servers, CrashTest,
    ::testing::Values(tagCrashCase{"AbortWhileStarting",
                                   {"--crash-after", "100"},
                                   false,
                                   "Starting",
                                   "it was killed by SIGABRT (Aborted)"},
                      tagCrashCase{"ExitCodeWhileStarting",
                                   {"--exit-after", "100", "--exit-code", "3"},
                                   false,
                                   "Starting",
                                   "it exited with code 3"},
                      tagCrashCase{"AbortWhileStartOk",
                                   {"--listen", "PORT", "--crash-after", "400"},
                                   true,
                                   "StartOK",
                                   "it was killed by SIGABRT (Aborted)"},
                      tagCrashCase{"AbortLeavingAChild",
                                   {"--listen", "PORT", "--crash-after", "400", "--fork-child",
                                    "CHILDPID", "--child-ignores-term"},
                                   true,
                                   "StartOK",
                                   "leftover processes are not wanted"}),
    [](const auto& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------
// Commands that do not fit, and packets that are not commands

struct tagOutOfPlaceCase
{
    const char* szName;
    int32_t nState;
    // Raw command bytes, each sent alone in every round.
    std::vector<uint8_t> Commands;
};

class OutOfPlaceCommandTest : public LaunchServerMachineTest,
                              public ::testing::WithParamInterface<tagOutOfPlaceCase>
{
protected:
    // Brings the machine to the state with a server that holds it there.
    void ReachState(int32_t nState)
    {
        const int nPort = FreeLoopbackPort();
        // Starting is held by a port check on a free port where nobody listens.
        if (nState == ServerState::Starting)
        {
            m_Config.nReadyCheck = EReadyCheck::TcpPort;
            m_Config.nReadyPort = nPort; // nobody listens there
        }
        // Closing is held by a server that ignores SIGTERM, with a 10 s stop timeout that won't
        // run out during the test.
        if (nState == ServerState::Closing)
        {
            UseListeningTarget({"--ignore-term"});
            m_Config.nStopTimeout = 10000;
        }
        Build();
        // WaitToStart needs no command at all.
        if (nState == ServerState::WaitToStart)
            return;
        Send(LAUNCH_COMMAND_START);
        ASSERT_TRUE(RunUntilState(
            nState == ServerState::Starting ? ServerState::Starting : ServerState::StartOK, 5s));
        // Lets the state settle before the test reads it.
        RunFor(50ms);
        if (nState == ServerState::Closing || nState == ServerState::Closed)
        {
            Send(LAUNCH_COMMAND_CLOSE);
            ASSERT_TRUE(RunUntilState(nState, 5s));
        }
    }
};

TEST_P(OutOfPlaceCommandTest, ChangesNothingAndIsAnsweredWithTheState)
{
    const tagOutOfPlaceCase& testCase = GetParam();
    ReachState(testCase.nState);
    ASSERT_EQ(m_pMachine->GetState(), testCase.nState);
    const pid_t nPid = m_pMachine->GetServerPid();
    // Two rounds, so a command that changed something hidden would show on the second pass.
    for (int nRound = 0; nRound < 2; ++nRound)
        for (uint8_t nCommand : testCase.Commands)
        {
            // Clearing keeps only this command's reply for the check.
            m_Sink.Clear();
            SendAndSettle(nCommand);
            EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{testCase.nState}))
                << "command " << int(nCommand) << " round " << nRound;
            EXPECT_EQ(m_pMachine->GetState(), testCase.nState);
            // The server's pid must stay the same, so no command spawned or dropped a server.
            EXPECT_EQ(m_pMachine->GetServerPid(), nPid);
        }
    RunFor(50ms);
    EXPECT_EQ(m_pMachine->GetState(), testCase.nState);
    // The log line is checked once, and only if the list has a command other than a query.
    for (uint8_t nCommand : testCase.Commands)
        if (nCommand != LAUNCH_COMMAND_QUERY_STATE)
        {
            EXPECT_TRUE(LogContains("ignored in state " + GetServerStateName(testCase.nState)))
                << LogText();
            break;
        }
}

INSTANTIATE_TEST_SUITE_P(
    States, OutOfPlaceCommandTest,
    ::testing::Values(tagOutOfPlaceCase{"WaitToStart", ServerState::WaitToStart, {3, 1, 0, 5, 255}},
                      tagOutOfPlaceCase{"Starting", ServerState::Starting, {2, 1, 0, 200}},
                      tagOutOfPlaceCase{"StartOK", ServerState::StartOK, {2, 1, 0, 5}},
                      tagOutOfPlaceCase{"Closing", ServerState::Closing, {2, 3, 1, 9}},
                      tagOutOfPlaceCase{"Closed", ServerState::Closed, {2, 3, 1, 7}}),
    [](const auto& info) { return std::string(info.param.szName); });

struct tagBadPacketCase
{
    const char* szName;
    const char* szSender;
    std::string strBytes;
    // Whether the sender still gets a reply with the state.
    bool bAnswered;
};

class BadPacketTest : public LaunchServerMachineTest,
                      public ::testing::WithParamInterface<tagBadPacketCase>
{
};

TEST_P(BadPacketTest, StartsNothing)
{
    const tagBadPacketCase& testCase = GetParam();
    Build();
    // The bytes are sent exactly as given, under the sender's name, which may be empty.
    SendBytes(testCase.szSender, testCase.strBytes);
    RunFor(50ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::WaitToStart);
    EXPECT_LE(m_pMachine->GetServerPid(), 0);
    if (testCase.bAnswered)
    {
        EXPECT_EQ(m_Sink.GetStatesFor(testCase.szSender), (TStates{ServerState::WaitToStart}));
    }
    else
    {
        // Not answered at all: no report to any sender.
        EXPECT_TRUE(m_Sink.GetReports().empty());
    }
    // Each case must leave a log line that says the packet was dropped or was too short.
    EXPECT_TRUE(LogContains("dropped") || LogContains("too short")) << LogText();
}

// Only HeaderOnly is answered: its sender still gets the state, while every other case gets no
// reply.
INSTANTIATE_TEST_SUITE_P(
    Packets, BadPacketTest,
    ::testing::Values(
        tagBadPacketCase{"Empty", "Launcher", std::string(), false},
        tagBadPacketCase{"OneByte", "Launcher", std::string("\x01", 1), false},
        tagBadPacketCase{"WrongMainType", "Launcher", std::string("\x02\x01\x02", 3), false},
        tagBadPacketCase{"WrongSubType", "Launcher", std::string("\x01\x02\x02", 3), false},
        tagBadPacketCase{"NoSender", "", std::string("\x01\x01\x02", 3), false},
        tagBadPacketCase{"HeaderOnly", "Launcher", std::string("\x01\x01", 2), true}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LaunchServerMachineTest, BytesAfterTheCommandAreIgnored)
{
    Build();
    // The trailing bytes must not stop the command from being carried out: the server starts.
    SendBytes(kLauncher, std::string("\x01\x01\x02\x00\x00\x00\xff\xff", 8));
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
}

TEST_F(LaunchServerMachineTest, FloodOfPacketsIsBoundedAndTheLoopKeepsAnswering)
{
    Build();
    const std::string strQuery("\x01\x01\x01", 3);
    // Sends exactly 100 packets beyond the queue limit.
    for (std::size_t i = 0; i < CInboundPacketQueue::kMaxQueuedPackets + 100; ++i)
        SendBytes(kLauncher, strQuery);
    RunFor(50ms);
    // One reply for each packet that was queued, and none for those beyond the limit.
    EXPECT_EQ(m_Sink.GetReports().size(), CInboundPacketQueue::kMaxQueuedPackets);
    // All 100 packets over the limit are counted in one log line.
    EXPECT_TRUE(LogContains("dropped 100 received packets")) << LogText();
    // After the flood the loop still takes commands and starts a server.
    SendAndSettle(LAUNCH_COMMAND_START);
    EXPECT_TRUE(RunUntilState(ServerState::StartOK, 5s));
}

// ---------------------------------------------------------------------------
// Ending the launch server

TEST_F(LaunchServerMachineTest, ExitWhileWaitingEndsAtOnceWithAReply)
{
    Build();
    Send(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 2s));
    // An exit in WaitToStart is answered with WaitToStart and the machine finishes without
    // starting anything.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::WaitToStart}));
}

TEST_F(LaunchServerMachineTest, ExitWhileRunningClosesTheServerFirst)
{
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    const pid_t nPid = m_pMachine->GetServerPid();
    Send(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 5s));
    EXPECT_FALSE(ProcessExists(nPid));
    // The exit goes through a full close: Closing, then Closed.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Starting, ServerState::StartOK,
                                                       ServerState::Closing, ServerState::Closed}));
}

TEST_F(LaunchServerMachineTest, SecondUrgentExitKillsWithoutWaitingForTheStopTimeout)
{
    UseListeningTarget({"--ignore-term"});
    // 60 s would outlast every wait in the test, so only an urgent kill can end it in time.
    m_Config.nStopTimeout = 60000;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    // The first request, with false, starts the close; the server ignores SIGTERM, so the machine
    // stays in Closing.
    m_pMachine->RequestExit("SIGTERM received", false, std::chrono::steady_clock::now());
    RunFor(200ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closing);
    EXPECT_FALSE(m_pMachine->IsFinished());
    // The second request, with true, must not wait for the stop timeout.
    m_pMachine->RequestExit("SIGTERM received", true, std::chrono::steady_clock::now());
    // Far below the 60 s stop timeout: only the urgent kill can end it in time.
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 5s)) << LogText();
    EXPECT_TRUE(LogContains("not waiting any longer")) << LogText();
}

TEST_F(LaunchServerMachineTest, DestroyingTheMachineKillsItsServer)
{
    const std::string strChildPidFile = m_TempDir.File("child.pid");
    // Both the server and its child ignore SIGTERM, so only a kill can end them.
    UseTarget({"--ignore-term", "--fork-child", strChildPidFile, "--child-ignores-term"});
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    ASSERT_TRUE(WaitFor([&] { return ReadPidFile(strChildPidFile) > 0; }, 5s));
    const pid_t nPid = m_pMachine->GetServerPid();
    const pid_t nChildPid = ReadPidFile(strChildPidFile);
    m_ExtraPids.push_back(nChildPid);
    // The loop goes first; destroying the machine must end the server and the child with no
    // command.
    m_pLoop.reset();
    m_pMachine.reset();
    // The server is checked at once after the destruction, with no waiting.
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_TRUE(WaitFor(
        [&] {
            // Reaps between checks, so a killed child that this process has to reap stops counting
            // as existing.
            ReapStrayChildren({});
            return !ProcessExists(nChildPid);
        },
        3s));
}

// ---------------------------------------------------------------------------
// Start-up failures and the server's output

struct tagSpawnFailureCase
{
    const char* szName;
    const char* szProgram;
    const char* szWorkingDirectory;
    const char* szOutput;
    const char* szExpectedLog;
};

class SpawnFailureTest : public LaunchServerMachineTest,
                         public ::testing::WithParamInterface<tagSpawnFailureCase>
{
};

TEST_P(SpawnFailureTest, StartThatCannotRunReportsClosedAndSaysWhy)
{
    const tagSpawnFailureCase& testCase = GetParam();
    // An empty program keeps the fixture's program.
    if (testCase.szProgram[0] != '\0')
        m_Config.Arguments = {testCase.szProgram};
    m_Config.strWorkingDirectory = testCase.szWorkingDirectory;
    m_Config.strOutput = testCase.szOutput;
    Build();
    SendAndSettle(LAUNCH_COMMAND_START);
    // The failure comes before Starting, so the launcher hears only Closed.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Closed}));
    // No process was created.
    EXPECT_LE(m_pMachine->GetServerPid(), 0);
    EXPECT_TRUE(LogContains(testCase.szExpectedLog)) << LogText();
}

// Each case breaks exactly one thing: the program, the working directory or the folder that holds
// the output file.
INSTANTIATE_TEST_SUITE_P(
    Failures, SpawnFailureTest,
    ::testing::Values(
        tagSpawnFailureCase{
            "MissingProgram", "/nonexistent/server", "", "",
            "cannot start: cannot run /nonexistent/server: No such file or directory"},
        tagSpawnFailureCase{"MissingWorkingDirectory", "", "/nonexistent-dir", "",
                            "[Server] WorkingDirectory: no such directory: /nonexistent-dir"},
        tagSpawnFailureCase{"UnwritableOutput", "", "", "/nonexistent-dir/server.log",
                            "[Server] Output: cannot open /nonexistent-dir/server.log"}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LaunchServerMachineTest, ServerOutputIsAppendedToTheOutputFile)
{
    const std::string strOutput = m_TempDir.File("server.log");
    // The earlier line proves the file is appended to, not truncated.
    WriteWholeFile(strOutput, "earlier run\n");
    UseTarget({"--say", "hello from the server"});
    m_Config.strOutput = strOutput;
    m_Config.strWorkingDirectory = m_TempDir.Path();
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    // StartOK can come before the server's output reaches the file.
    ASSERT_TRUE(
        WaitFor([&] { return ReadWholeFile(strOutput).find("hello") != std::string::npos; }, 5s));
    // The old line stays first and the new one follows once.
    EXPECT_EQ(ReadWholeFile(strOutput), "earlier run\nhello from the server\n");
}

// ---------------------------------------------------------------------------
// The run file: names the running server for a launch server that restarts
// after being killed, and goes once the server has been reaped.

struct tagRunFileCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    enum
    {
        CloseCommand,
        ServerCrashes,
        MachineDestroyed
    } nEnd;
};

class RunFileTest : public LaunchServerMachineTest,
                    public ::testing::WithParamInterface<tagRunFileCase>
{
};

TEST_P(RunFileTest, NamesTheServerWhileItRunsAndGoesWithIt)
{
    const tagRunFileCase& testCase = GetParam();
    UseListeningTarget(testCase.Arguments);
    Build();
    tagRunRecord record;
    std::string strWhy;
    // The start has not been sent yet, so no run file should exist.
    EXPECT_EQ(ReadRunFile(m_Config.strRunFile, record, strWhy), ERunFileRead::Missing);

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const pid_t nPid = m_pMachine->GetServerPid();
    ASSERT_EQ(ReadRunFile(m_Config.strRunFile, record, strWhy), ERunFileRead::Valid) << strWhy;
    tagProcessStat stat;
    // The recorded start time must match the process's own, which tells it apart from a later
    // process with the same pid.
    ASSERT_TRUE(ReadProcessStat(nPid, stat));
    EXPECT_EQ(record.Server.nPid, nPid);
    EXPECT_EQ(record.Server.nStartTime, stat.nStartTime);
    // The group equals the server's pid, so the server leads its own process group.
    EXPECT_EQ(record.nGroup, nPid);
    // The owner is this test process, which hosts the machine.
    EXPECT_EQ(record.Owner.nPid, ::getpid());
    EXPECT_EQ(record.strBootId, ReadBootId());

    switch (testCase.nEnd)
    {
    case tagRunFileCase::CloseCommand:
        Send(LAUNCH_COMMAND_CLOSE);
        ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
        break;
    case tagRunFileCase::ServerCrashes:
        // The "--crash-after 300" target ends by itself, so the test only waits.
        ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
        break;
    case tagRunFileCase::MachineDestroyed:
        // Destroying the loop and then the machine must end the server and remove the file.
        m_pLoop.reset();
        m_pMachine.reset();
        break;
    }
    EXPECT_FALSE(ProcessExists(nPid));
    // Each of the three ends removes the run file.
    EXPECT_EQ(ReadRunFile(m_Config.strRunFile, record, strWhy), ERunFileRead::Missing);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunFileTest,
    ::testing::Values(tagRunFileCase{"CloseCommand", {}, tagRunFileCase::CloseCommand},
                      tagRunFileCase{
                          "ServerCrashes", {"--crash-after", "300"}, tagRunFileCase::ServerCrashes},
                      tagRunFileCase{"MachineDestroyed", {}, tagRunFileCase::MachineDestroyed}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LaunchServerMachineTest, RunFileThatCannotBeWrittenIsWarnedAboutAndTheServerRunsAnyway)
{
    // The folder is missing, so the run file's temporary file can't be created.
    m_Config.strRunFile = m_TempDir.File("no-such-folder/LaunchServer.run");
    Build();
    Send(LAUNCH_COMMAND_START);
    // A run file that can't be written must not stop the start.
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    EXPECT_TRUE(LogContains("[Server] RunFile: cannot create " + m_Config.strRunFile + ".tmp"))
        << LogText();
}

// A foreign listener on the check's port would pass the check at once; the
// start goes on, but not without saying so.
TEST_F(LaunchServerMachineTest, PortInUseBeforeTheStartIsWarnedAbout)
{
    // Bound with a zero port, so the kernel picks a free loopback port, which getsockname then
    // reads.
    const int hListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(hListener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    ASSERT_EQ(::bind(hListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(hListener, 4), 0);
    ASSERT_EQ(::getsockname(hListener, reinterpret_cast<sockaddr*>(&address), &nLength), 0);
    const int nPort = ntohs(address.sin_port);

    UseTarget({});
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    m_Config.nReadyPort = nPort;
    Build();
    Send(LAUNCH_COMMAND_START);
    // The listener is closed before the ASSERT, so it is closed even when the start failed.
    const bool bStarted = RunUntilState(ServerState::StartOK, 5s);
    ::close(hListener);
    ASSERT_TRUE(bStarted) << LogText();
    // One warning comes when the start begins and another once the check has passed; both are
    // required.
    EXPECT_TRUE(LogContains("port " + std::to_string(nPort) +
                            " is already in use before the server started"))
        << LogText();
    EXPECT_TRUE(
        LogContains("port " + std::to_string(nPort) + " was in use before the server started"))
        << LogText();
}
