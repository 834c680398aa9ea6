// Closing a server, a server that ends by itself, and the launch server
// ending: nothing of a server's process group may be left behind.
#include "launchserver/LaunchServerMachineFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

// One row of the close test table; szName becomes the test's suffix through the instantiation's
// name generator, and Arguments go to the listening target before any fork arguments the test
// adds.
struct tagCloseCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    // When set, the test appends "--fork-child" and the child pid file path, then waits for that
    // file before sending close.
    bool bForksChild;
    // Checked against whether the log contains "sending SIGKILL"; when true, the close must also
    // last at least the stop timeout less 5 ms.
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
        // ReadPidFile gives -1 while the file is still empty, so this waits until the forked child
        // has written a pid above zero before reading it again.
        ASSERT_TRUE(WaitFor([&] { return ReadPidFile(strChildPidFile) > 0; }, 5s));
        nChildPid = ReadPidFile(strChildPidFile);
        m_ExtraPids.push_back(nChildPid);
    }

    // The stop signal follows the command; the Closing report may come later
    // still on a busy machine, so the kill wait is measured from here.
    const auto closeSentTime = std::chrono::steady_clock::now();
    Send(LAUNCH_COMMAND_CLOSE);
    // The kill cases use a 400 ms stop timeout, well inside this 5 s wait; the other cases use
    // 10000 ms, so a kill could not come before this wait runs out.
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    const auto& reports = m_Sink.GetReports();
    ASSERT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Starting, ServerState::StartOK,
                                                       ServerState::Closing, ServerState::Closed}));
    // Index 3 is the Closed report only while the sink holds exactly the four launcher reports
    // checked above.
    const auto closedTime = reports[3].SendTime;

    EXPECT_FALSE(ProcessExists(nPid));
    if (nChildPid > 0)
    {
        EXPECT_FALSE(ProcessExists(nChildPid)) << "the forked child survived the close";
    }
    EXPECT_EQ(LogContains("sending SIGKILL"), testCase.bExpectKill) << LogText();
    if (testCase.bExpectKill)
    {
        // For IgnoresTerm, with 400 ms, Closed must come at least 395 ms after closeSentTime; the
        // 5 ms of slack allows for time between taking closeSentTime and the machine starting its
        // stop timer.
        EXPECT_GE(closedTime - closeSentTime, std::chrono::milliseconds(m_Config.nStopTimeout - 5));
    }
}

// Cases that expect SIGKILL pair a target or child that ignores SIGTERM with a short timeout; the
// others must end on SIGTERM alone within the long timeout.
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
    // The target ignores only SIGTERM, and Closed is awaited for 3 s against a 5000 ms stop
    // timeout, so an end in time shows that SIGINT was sent and no kill was needed.
    m_Config.nStopSignal = SIGINT;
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
    // True only where the target listens on the ready port before it ends, so StartOK is reported
    // between Starting and Closed.
    bool bReachesStartOk;
    const char* szExpectedState; // the state named in the log line
    // A fragment of the log line that gives how the server ended, checked with a plain substring
    // search.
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
    // "PORT" and "CHILDPID" are placeholders in the table, replaced here by a free loopback port
    // and the child pid file path.
    for (std::string& strArgument : arguments)
    {
        if (strArgument == "PORT")
            strArgument = std::to_string(nPort);
        if (strArgument == "CHILDPID")
            strArgument = strChildPidFile;
    }
    UseTarget(arguments);
    // With the TCP port ready check, StartOK comes only once the port accepts connections, so
    // targets without "--listen" end while still Starting.
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    m_Config.nReadyPort = nPort;
    Build();

    Send(LAUNCH_COMMAND_START);
    // Only Starting is awaited here, so the pid is read while the target still lives; the crash
    // cases end it 100 or 400 ms after start.
    ASSERT_TRUE(RunUntil([&] { return m_Sink.HasSent(kLauncher, ServerState::Starting); }, 2s));
    const pid_t nPid = m_pMachine->GetServerPid();
    ASSERT_GT(nPid, 0);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();

    // Only AbortLeavingAChild writes the child file; the other cases read -1 and skip the child
    // check.
    const pid_t nChildPid = ReadPidFile(strChildPidFile);
    if (nChildPid > 0)
    {
        m_ExtraPids.push_back(nChildPid);
        EXPECT_FALSE(ProcessExists(nChildPid)) << "the crashed server's child was left running";
    }
    EXPECT_FALSE(ProcessExists(nPid));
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
    RunFor(50ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closed);
    EXPECT_EQ(LastStateFor(kLauncher), ServerState::Closed);
    EXPECT_LE(m_pMachine->GetServerPid(), 0);
}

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
// Ending the launch server

TEST_F(LaunchServerMachineTest, ExitWhileWaitingEndsAtOnceWithAReply)
{
    // With no server running, exit finishes the machine at once; the single WaitToStart report is
    // the reply to the exit command.
    Build();
    Send(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 2s));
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
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Starting, ServerState::StartOK,
                                                       ServerState::Closing, ServerState::Closed}));
}

TEST_F(LaunchServerMachineTest, SecondUrgentExitKillsWithoutWaitingForTheStopTimeout)
{
    // The target ignores SIGTERM and the timeout is 60 s, so the first exit request leaves the
    // machine in Closing.
    UseListeningTarget({"--ignore-term"});
    m_Config.nStopTimeout = 60000;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    // The third argument is false here and true below; only the second call makes the machine stop
    // waiting for the stop timeout.
    m_pMachine->RequestExit("SIGTERM received", false, std::chrono::steady_clock::now());
    RunFor(200ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closing);
    EXPECT_FALSE(m_pMachine->IsFinished());
    // A repeated request with true makes the machine give up the wait it is in and kill the
    // server, logging "not waiting any longer".
    m_pMachine->RequestExit("SIGTERM received", true, std::chrono::steady_clock::now());
    // Far below the 60 s stop timeout: only the urgent kill can end it in time.
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 5s)) << LogText();
    EXPECT_TRUE(LogContains("not waiting any longer")) << LogText();
}

TEST_F(LaunchServerMachineTest, DestroyingTheMachineKillsItsServer)
{
    const std::string strChildPidFile = m_TempDir.File("child.pid");
    // Both the server and its forked child ignore SIGTERM, so only a kill of the whole group ends
    // them when the machine is destroyed.
    UseTarget({"--ignore-term", "--fork-child", strChildPidFile, "--child-ignores-term"});
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    ASSERT_TRUE(WaitFor([&] { return ReadPidFile(strChildPidFile) > 0; }, 5s));
    const pid_t nPid = m_pMachine->GetServerPid();
    const pid_t nChildPid = ReadPidFile(strChildPidFile);
    m_ExtraPids.push_back(nChildPid);
    // The machine is destroyed while its server runs; no close command is sent, so the kill must
    // come from destruction alone.
    m_pLoop.reset();
    m_pMachine.reset();
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_TRUE(WaitFor(
        [&] {
            // Called on each poll before the check, while waiting up to 3 s for the child to be
            // gone; ProcessExists counts a zombie as gone.
            ReapStrayChildren({});
            return !ProcessExists(nChildPid);
        },
        3s));
}
