// Starting a server: the whole road from the first query to the exit, the
// readiness checks, and a start that never gets ready.
#include "launchserver/LaunchServerMachineFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

namespace
{
// A second launcher name, so reports can be told apart per sender.
const char* const kObserver = "Observer";
} // namespace

// The whole road of one server: query, start, readiness by TCP port, close and
// exit, with the unasked reports in between, as two launchers see it.
TEST_F(LaunchServerMachineTest, RoadFromQueryToExitReportsEveryStateInOrder)
{
    const int nPort = FreeLoopbackPort();
    // The target opens its port only 300 ms after it starts, so a TCP check can't pass at once.
    UseTarget({"--listen", std::to_string(nPort), "--listen-after", "300"});
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    m_Config.nReadyPort = nPort;
    Build();

    // The observer's single query registers it for unasked reports of every later change.
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE, kObserver);
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE);
    EXPECT_EQ(LastStateFor(kLauncher), ServerState::WaitToStart);

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::Starting, 2s));
    // 100 ms is still inside the 300 ms before listen(), so the machine must still be in Starting.
    RunFor(100ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Starting) << "ready before its port opened";
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    EXPECT_TRUE(IsPortOpen(nPort));
    // This answered query adds a second StartOK to the launcher's list.
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE);

    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    // Read after Closed: by then the pid is expected to be at most zero.
    const pid_t nServerPid = m_pMachine->GetServerPid();
    EXPECT_FALSE(IsPortOpen(nPort));

    Send(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); }, 2s));
    EXPECT_LE(nServerPid, 0) << "the finished group is forgotten";

    // WaitToStart answers the first query; StartOK twice is the change plus the second query's
    // reply; Closed twice is the change plus the reply to the exit.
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
    // "Old" then stays silent for 1200 ms, which this timeout must count as too long.
    m_Config.nNotifyTimeout = 1;
    Build();
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE, "Old");
    RunFor(1200ms);
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE, kObserver);
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    // Old hears only the reply to its own query, not the later changes.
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
    // The check interval is 20 ms for the command check and 10 ms otherwise.
    m_Config.nReadyInterval = testCase.nCheck == EReadyCheck::Command ? 20 : 10;
    Build();

    // Taken before the command is sent, so the measured gap can only be longer than the one since
    // the spawn.
    const auto startSentTime = std::chrono::steady_clock::now();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const auto& reports = m_Sink.GetReports();
    ASSERT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::Starting, ServerState::StartOK}));
    // reports[1] is StartOK because the launcher is the only sender and the ASSERT above confirmed
    // two reports.
    const auto startOkTime = reports[1].SendTime;
    switch (testCase.nExpectation)
    {
    case tagReadinessCase::AfterPortOpened:
    {
        // The file is written just after listen(), so StartOK may come first.
        ASSERT_TRUE(WaitFor([&] { return !ReadWholeFile(strOpenedFile).empty(); }, 5s));
        const std::string strOpened = ReadWholeFile(strOpenedFile);
        // The file holds a steady_clock count in nanoseconds, turned back into a time point to
        // compare with the report's send time.
        const std::chrono::steady_clock::time_point openedTime{
            std::chrono::nanoseconds(std::stoll(strOpened))};
        EXPECT_GE(startOkTime, openedTime);
        break;
    }
    case tagReadinessCase::AfterDelay:
        // The delay runs from the spawn, after the command; the Starting report
        // may lag on a busy machine, so it is no measure.
        EXPECT_GE(startOkTime - startSentTime, std::chrono::milliseconds(kDelayMs - 5));
        EXPECT_FALSE(IsPortOpen(nPort))
            << "the delay passed only after the port opened; the case proves nothing";
        break;
    case tagReadinessCase::AtOnce:
        // With no check, StartOK comes long before the 800 ms listen.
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
    // With no arguments the target never listens, so the port check can never pass.
    UseTarget({});
    // 300 ms gives each case a quick timeout; the command cases either fail at once or run longer
    // than the timeout.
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

// CommandHangs: "sleep 30" is still running when the 300 ms run out, so the log names the check it
// was waiting for, not a result.
INSTANTIATE_TEST_SUITE_P(
    Checks, StartTimeoutTest,
    ::testing::Values(tagStartTimeoutCase{"PortNeverOpens", EReadyCheck::TcpPort, "",
                                          "last try: nothing accepted on 127.0.0.1 port PORT"},
                      tagStartTimeoutCase{"CommandFails", EReadyCheck::Command, "exit 3",
                                          "last try: the check command exited with code 3"},
                      tagStartTimeoutCase{"CommandHangs", EReadyCheck::Command, "sleep 30",
                                          "waiting for the check"}),
    [](const auto& info) { return std::string(info.param.szName); });

// A foreign listener on the check's port would pass the check at once; the
// start goes on, but not without saying so.
TEST_F(LaunchServerMachineTest, PortInUseBeforeTheStartIsWarnedAbout)
{
    // Bound with a zero port, so the kernel picks a free loopback port; getsockname then reads
    // which one.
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
    // The warning is checked twice: once when the start begins and once after the check has
    // passed.
    EXPECT_TRUE(LogContains("port " + std::to_string(nPort) +
                            " is already in use before the server started"))
        << LogText();
    EXPECT_TRUE(
        LogContains("port " + std::to_string(nPort) + " was in use before the server started"))
        << LogText();
}
