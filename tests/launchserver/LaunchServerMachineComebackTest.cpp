// A launch server that comes back (systemd restarts it after the exit
// command, or after it was killed): what it tells the launchers that connect,
// a failed start it does not repeat by itself, the retry that lets it start
// again, and a close its predecessor left half done.
#include "launchserver/LaunchServerMachineFixture.h"
#include "launchserver/LeftoverServer.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;
namespace protocol = quillmoor::protocol;

namespace
{
constexpr const char* kOperator = "Operator";

class ComebackTest : public LaunchServerMachineTest
{
protected:
    void SetUp() override
    {
        LaunchServerMachineTest::SetUp();
        m_Config.strFingerprint = "first";
    }

    // A listening server that counts its runs; the first nFailing exit with code 3.
    void UseCountingServer(int nFailing)
    {
        UseListeningTarget({"--count-runs", m_strRunsFile, "--fail-first", std::to_string(nFailing),
                            "--exit-code", "3"});
        m_Config.nRetryDelay = 20;
    }

    std::string Runs() { return ReadWholeFile(m_strRunsFile); }

    // The launch server ends and a new one starts from the same files.
    void ComeBack()
    {
        m_pLoop.reset();
        m_pMachine.reset();
        m_Sink.Clear();
        Build();
    }

    void SendControl(uint8_t nCommand, const std::string& strSender = kOperator)
    {
        SendBytes(strSender, protocol::BuildControlCommand(nCommand));
    }

    // The retry reply's fields; none when no reply came.
    protocol::DetailFields Retry()
    {
        const std::size_t nBefore = m_Sink.GetRetryReplies().size();
        SendBytes(kOperator, protocol::BuildRetryRequest());
        if (!RunUntil([&] { return m_Sink.GetRetryReplies().size() > nBefore; }, 2s))
            return {};
        return m_Sink.GetRetryReplies().back().Fields;
    }

    // A launcher connects, and is told the state after the grace time.
    bool ConnectLauncher(const std::string& strName = kLauncher)
    {
        const std::size_t nBefore = m_Sink.GetStatesFor(strName).size();
        m_Queue.PushClientChange(strName.c_str(), true);
        return RunUntil([&] { return m_Sink.GetStatesFor(strName).size() > nBefore; }, 2s);
    }

    const std::string m_strRunsFile = m_TempDir.File("runs");
};

struct tagComebackCase
{
    const char* szName;
    int nFailing;
    int32_t nRetries;
    bool bCrashAfterStartOK;
    bool bEditConfig; // the file changes between the two launch servers
    int32_t nStateAfterComeback;
};

class ComebackCaseTest : public ComebackTest, public ::testing::WithParamInterface<tagComebackCase>
{
};

TEST_P(ComebackCaseTest, OnlyAFailedStartUnderTheSameFileIsHeld)
{
    const tagComebackCase& testCase = GetParam();
    UseCountingServer(testCase.nFailing);
    if (testCase.bCrashAfterStartOK)
        m_Config.Arguments.insert(m_Config.Arguments.end(), {"--crash-after", "300"});
    m_Config.nStartRetries = testCase.nRetries;
    Build();
    Send(LAUNCH_COMMAND_START);
    if (testCase.nFailing == 0 || testCase.nRetries >= testCase.nFailing)
    {
        ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
        if (!testCase.bCrashAfterStartOK)
            SendAndSettle(LAUNCH_COMMAND_CLOSE);
    }
    ASSERT_TRUE(RunUntilState(ServerState::Closed)) << LogText();
    const std::string strRunsBefore = Runs();

    if (testCase.bEditConfig)
        m_Config.strFingerprint = "edited";
    ComeBack();
    EXPECT_EQ(m_pMachine->GetState(), testCase.nStateAfterComeback) << LogText();
    ASSERT_TRUE(ConnectLauncher());
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), TStates{testCase.nStateAfterComeback});

    // The launcher's walk sends start whenever it hears WaitToStart.
    SendAndSettle(LAUNCH_COMMAND_START);
    if (testCase.nStateAfterComeback == ServerState::Closed)
    {
        RunFor(100ms);
        EXPECT_EQ(m_pMachine->GetState(), ServerState::Closed);
        EXPECT_EQ(Runs(), strRunsBefore) << "a held launch server started its server again";
        EXPECT_TRUE(LogContains("not starting it again until quillmoor-ctl retry Store@Zone1"))
            << LogText();
    }
    else
        EXPECT_TRUE(RunUntil([&] { return m_pMachine->GetState() != ServerState::WaitToStart; }))
            << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComebackCaseTest,
    ::testing::Values(
        tagComebackCase{"FailedStart", 1, 0, false, false, ServerState::Closed},
        tagComebackCase{"AllTriesFailed", 3, 2, false, false, ServerState::Closed},
        tagComebackCase{"FailedStartFileEdited", 1, 0, false, true, ServerState::WaitToStart},
        tagComebackCase{"StartedOnARetryThenClosed", 1, 1, false, false, ServerState::WaitToStart},
        tagComebackCase{"CrashAfterStartOK", 0, 0, true, false, ServerState::WaitToStart}),
    [](const ::testing::TestParamInfo<tagComebackCase>& info) { return info.param.szName; });

class HeldTest : public ComebackTest
{
protected:
    void SetUp() override
    {
        ComebackTest::SetUp();
        UseCountingServer(1);
        Build();
        Send(LAUNCH_COMMAND_START);
        ASSERT_TRUE(RunUntilState(ServerState::Closed)) << LogText();
        ComeBack();
        ASSERT_TRUE(m_pMachine->IsHoldingFailedStart());
        ASSERT_TRUE(ConnectLauncher());
    }
};

TEST_F(HeldTest, ALaunchersExitIsNeitherTakenNorAnsweredButTheControlToolsIs)
{
    // An answer Closed would bring the next exit command, and so on.
    const std::size_t nReportsBefore = m_Sink.GetReports().size();
    for (int i = 0; i < 3; ++i)
        Send(LAUNCH_COMMAND_EXIT);
    RunFor(100ms);
    EXPECT_FALSE(m_pMachine->IsExitRequested());
    EXPECT_EQ(m_Sink.GetReports().size(), nReportsBefore);
    EXPECT_TRUE(LogContains("exit command from Launcher ignored")) << LogText();

    SendControl(LAUNCH_COMMAND_EXIT);
    EXPECT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); })) << LogText();
    EXPECT_EQ(LastStateFor(kOperator), ServerState::Closed);
}

TEST_F(HeldTest, RetryReadsTheFileAgainAndTheConnectedLauncherStartsIt)
{
    std::string strReadFile;
    m_pMachine->SetConfigReader([&](tagLaunchServerConfig& config, std::string&) {
        config = m_Config;
        config.strFingerprint = "fixed";
        config.Arguments.push_back("--say");
        config.Arguments.push_back("fixed");
        strReadFile = "read";
        return true;
    });
    const protocol::DetailFields reply = Retry();
    EXPECT_EQ(Detail(reply, "retry"), "ready");
    EXPECT_EQ(Detail(reply, "state"), std::to_string(ServerState::WaitToStart));
    EXPECT_EQ(strReadFile, "read");
    // The launcher did not ask: it is connected, so it hears the change.
    EXPECT_EQ(LastStateFor(kLauncher), ServerState::WaitToStart);
    EXPECT_TRUE(m_Sink.GetStatesFor(kOperator).empty());

    SendAndSettle(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
    EXPECT_EQ(Runs(), "2");

    const protocol::DetailFields refused = Retry();
    EXPECT_EQ(Detail(refused, "retry"), "refused");
    EXPECT_NE(Detail(refused, "why").find("its server runs (state StartOK, pid "),
              std::string::npos)
        << Detail(refused, "why");
    EXPECT_EQ(m_pMachine->GetState(), ServerState::StartOK);

    // Started since: a launch server that comes back is no longer held.
    SendAndSettle(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed)) << LogText();
    m_Config.strFingerprint = "fixed";
    ComeBack();
    EXPECT_EQ(m_pMachine->GetState(), ServerState::WaitToStart);
}

TEST_F(HeldTest, RetryWithAFileThatHasErrorsIsRefusedAndStaysHeld)
{
    m_pMachine->SetConfigReader([](tagLaunchServerConfig&, std::string& strProblem) {
        strProblem = "LaunchServer.ini: [Server] Command: missing";
        return false;
    });
    const protocol::DetailFields reply = Retry();
    EXPECT_EQ(Detail(reply, "retry"), "refused");
    EXPECT_EQ(Detail(reply, "why"),
              "its configuration cannot be used: LaunchServer.ini: [Server] Command: missing");
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closed);
    EXPECT_TRUE(m_pMachine->IsHoldingFailedStart());
}

TEST_F(ComebackTest, NothingGoesToAClientThatHasGoneNorUnaskedToTheControlTool)
{
    UseCountingServer(0);
    Build();
    // quillmoor-ctl connects and asks at once; a launcher connects and says nothing.
    m_Queue.PushClientChange(kOperator, true);
    SendControl(LAUNCH_COMMAND_QUERY_STATE);
    ASSERT_TRUE(ConnectLauncher());
    ASSERT_TRUE(ConnectLauncher("Launcher2"));
    EXPECT_EQ(m_Sink.GetStatesFor(kOperator), TStates{ServerState::WaitToStart});
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), TStates{ServerState::WaitToStart});

    // The tool closes the server while connected, and hears it out.
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
    SendControl(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed)) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kOperator),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::Closing, ServerState::Closed}));

    m_Queue.PushClientChange("Launcher2", false);
    m_Queue.PushClientChange(kOperator, false);
    const TStates operatorStates = m_Sink.GetStatesFor(kOperator);
    SendAndSettle(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); })) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::Closing, ServerState::Closed, ServerState::Closed}));
    EXPECT_EQ(m_Sink.GetStatesFor("Launcher2"),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::Closing, ServerState::Closed}));
    EXPECT_EQ(m_Sink.GetStatesFor(kOperator), operatorStates);
}

TEST_F(ComebackTest, LaunchersToldClosedAtTheEndHearNothingUnaskedFromTheNextOne)
{
    UseCountingServer(0);
    Build();
    ASSERT_TRUE(ConnectLauncher());
    SendAndSettle(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
    SendAndSettle(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed)) << LogText();
    SendAndSettle(LAUNCH_COMMAND_EXIT);
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); })) << LogText();

    // Back in WaitToStart: a launcher still closing the group must not store that.
    ComeBack();
    m_Queue.PushClientChange(kLauncher, true);
    RunFor(2 * CLaunchServerMachine::kTellGrace);
    EXPECT_TRUE(m_Sink.GetStatesFor(kLauncher).empty());
    EXPECT_TRUE(LogContains("Launcher connected; not telling it the state")) << LogText();
    // A launcher that asks hears again, and of every change after.
    SendAndSettle(LAUNCH_COMMAND_QUERY_STATE);
    SendAndSettle(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK}));
    EXPECT_EQ(Runs(), "2");

    // Ended by a stop signal, too.
    m_pMachine->RequestExit("SIGTERM received", false, std::chrono::steady_clock::now());
    ASSERT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); })) << LogText();
    ComeBack();
    m_Queue.PushClientChange(kLauncher, true);
    RunFor(2 * CLaunchServerMachine::kTellGrace);
    EXPECT_TRUE(m_Sink.GetStatesFor(kLauncher).empty());
}

// Killed at StartOK: the server that ran is gone once the next one has stopped
// it, and a close walk must find it Closed rather than waiting to start it.
TEST_F(ComebackTest, AServerThatRanIsClosedForTheNextLaunchServer)
{
    UseListeningTarget({});
    Build();
    EXPECT_FALSE(ReadLeftoverMarks(m_Config).bServerReady);
    SendAndSettle(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
    EXPECT_TRUE(ReadLeftoverMarks(m_Config).bServerReady);
    EXPECT_FALSE(ReadLeftoverMarks(m_Config).bCloseUnderway);

    ComeBack();
    m_pMachine->ReportLeftoverStopped(std::chrono::steady_clock::now());
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closed);
    EXPECT_TRUE(LogContains("killed while its server ran")) << LogText();
    ASSERT_TRUE(ConnectLauncher());
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), TStates{ServerState::Closed});
    // Not a failed start: the launcher's exit command ends it.
    SendAndSettle(LAUNCH_COMMAND_EXIT);
    EXPECT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); })) << LogText();
}

TEST_F(ComebackTest, AnInterruptedCloseIsFinishedByTheNextLaunchServer)
{
    UseListeningTarget({"--ignore-term"});
    Build();
    SendAndSettle(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK)) << LogText();
    EXPECT_FALSE(ReadLeftoverMarks(m_Config).bCloseUnderway);
    SendAndSettle(LAUNCH_COMMAND_CLOSE);
    ASSERT_EQ(m_pMachine->GetState(), ServerState::Closing);
    EXPECT_TRUE(ReadLeftoverMarks(m_Config).bCloseUnderway);

    ComeBack(); // the old one kills its group on the way out
    m_pMachine->FinishInterruptedClose(std::chrono::steady_clock::now());
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Closed);
    ASSERT_TRUE(ConnectLauncher());
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), TStates{ServerState::Closed});
    SendAndSettle(LAUNCH_COMMAND_EXIT);
    EXPECT_TRUE(RunUntil([&] { return m_pMachine->IsFinished(); })) << LogText();
}
} // namespace
