// [Server] StartRetries: a try that ends by itself or never gets ready while
// Starting is followed by another, and the launcher hears Closed (with the
// cause in the detail reply) only once the last one has failed.
#include "launchserver/LaunchServerMachineFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

namespace
{
class RetryTest : public LaunchServerMachineTest
{
protected:
    // A server that counts its runs and exits with code 3 in the first nFailing of them.
    void UseFlakyServer(int nFailing, int32_t nRetries)
    {
        // The runs file holds a count of starts, which Runs() reads back: "1", "2" or "3" in the
        // cases below.
        UseListeningTarget({"--count-runs", m_strRunsFile, "--fail-first", std::to_string(nFailing),
                            "--exit-code", "3"});
        m_Config.nStartRetries = nRetries;
        // A 20 ms pause keeps several tries well inside the waits below.
        m_Config.nRetryDelay = 20;
    }

    std::string Runs() { return ReadWholeFile(m_strRunsFile); }

    // Built from m_TempDir, which the base fixture constructs before any member of this class.
    const std::string m_strRunsFile = m_TempDir.File("runs");
};

struct tagRetryCase
{
    const char* szName;
    int nFailing; // -1: never ready (nobody listens)
    int32_t nRetries;
    TStates Expected;
    const char* szRuns;
    const char* szTries;
    const char* szFailure; // the start of last_failure; "(none)": none
};

class RetryCaseTest : public RetryTest, public ::testing::WithParamInterface<tagRetryCase>
{
};

TEST_P(RetryCaseTest, LauncherHearsOnlyTheOutcomeOfTheLastTry)
{
    const tagRetryCase& testCase = GetParam();
    UseFlakyServer(testCase.nFailing, testCase.nRetries);
    // A negative nFailing swaps in a target that only counts runs and never listens; the retry
    // count and delay from UseFlakyServer stay in place.
    if (testCase.nFailing < 0)
    {
        UseTarget({"--count-runs", m_strRunsFile});
        // Each never-ready try gets 200 ms, so two tries end within the 10 s wait.
        m_Config.nStartTimeout = 200;
    }
    Build();
    Send(LAUNCH_COMMAND_START);
    // Waits on the number of reports first, then on the final state, so a try in progress is not
    // mistaken for the end.
    ASSERT_TRUE(RunUntil(
        [&] { return m_Sink.GetStatesFor(kLauncher).size() == testCase.Expected.size(); }, 10s))
        << LogText();
    EXPECT_TRUE(RunUntilState(testCase.Expected.back(), 5s)) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), testCase.Expected) << LogText();
    EXPECT_EQ(Runs(), testCase.szRuns);
    const auto fields = RequestDetail();
    EXPECT_EQ(Detail(fields, "start_tries"), testCase.szTries);
    EXPECT_EQ(Detail(fields, "start_retries"), std::to_string(testCase.nRetries));
    const std::string strFailure = testCase.szFailure;
    // Compares only a prefix; when no try failed the reply's last_failure is expected to read
    // "(none)".
    EXPECT_EQ(Detail(fields, "last_failure").substr(0, strFailure.size()), strFailure);
    if (strFailure != "(none)" && testCase.nRetries > 0)
    {
        // With 2 retries this looks for "start try 1 of 3 failed (exited with code 3"; with no
        // retries there is nothing to retry, so no such line is checked.
        EXPECT_TRUE(LogContains("start try 1 of " + std::to_string(testCase.nRetries + 1) +
                                " failed (" + strFailure))
            << LogText();
    }
}

// FailsTwiceWithTwoRetries: runs 1 and 2 exit with code 3 and run 3 listens, so the launcher hears
// only Starting and StartOK, and runs and start_tries both read "3". The exit cases end in Closed
// without Closing because the last server already ended by itself. NeverReadyWithOneRetry still
// needs Closing because the last server has to be stopped.
INSTANTIATE_TEST_SUITE_P(
    Tries, RetryCaseTest,
    ::testing::Values(
        tagRetryCase{"FailsTwiceWithTwoRetries", 2, 2,
                     TStates{ServerState::Starting, ServerState::StartOK}, "3", "3",
                     "exited with code 3"},
        tagRetryCase{"FailsTwiceWithOneRetry", 2, 1,
                     TStates{ServerState::Starting, ServerState::Closed}, "2", "2",
                     "exited with code 3"},
        tagRetryCase{"FailsOnceWithoutRetries", 1, 0,
                     TStates{ServerState::Starting, ServerState::Closed}, "1", "1",
                     "exited with code 3"},
        tagRetryCase{"NeverReadyWithOneRetry", -1, 1,
                     TStates{ServerState::Starting, ServerState::Closing, ServerState::Closed}, "2",
                     "2", "readiness check failed: port "},
        tagRetryCase{"RetriesUnused", 0, 2, TStates{ServerState::Starting, ServerState::StartOK},
                     "1", "1", "(none)"}),
    [](const auto& info) { return std::string(info.param.szName); });

// A close or an exit while a retry is ahead ends the start there.
TEST_F(RetryTest, CloseOrExitWhileWaitingToRetryStartsNothingMore)
{
    // The log keeps growing across both rounds, so waits are counted, and each round looks for a
    // count higher than before it started.
    auto countWaits = [&] {
        const std::string strLog = LogText();
        std::size_t nCount = 0;
        for (std::size_t nPos = strLog.find("trying again in 60000 ms"); nPos != std::string::npos;
             nPos = strLog.find("trying again in 60000 ms", nPos + 1))
            ++nCount;
        return nCount;
    };
    // Round one ends the wait with a close and round two with an exit.
    for (bool bExit : {false, true})
    {
        ::unlink(m_strRunsFile.c_str());
        // A fresh launch server each time, not one that comes back after a failed start.
        ::unlink(GetFailureFile(m_Config.strRunFile).c_str());
        const std::size_t nWaitsBefore = countWaits();
        UseFlakyServer(5, 3);
        // The 60 s delay means the retry can't come during the test, so only the command can end
        // the start.
        m_Config.nRetryDelay = 60000;
        Build();
        // Clearing the sink leaves only this round's reports for the comparison below.
        m_Sink.Clear();
        Send(LAUNCH_COMMAND_START);
        ASSERT_TRUE(RunUntil([&] { return countWaits() > nWaitsBefore; }, 5s)) << LogText();
        EXPECT_EQ(m_pMachine->GetState(), ServerState::Starting);
        // The pending retry must give the loop a deadline; without one, nothing would wake the
        // loop to run the retry.
        EXPECT_NE(m_pMachine->GetNextDeadline(), CLaunchServerMachine::TTimePoint::max())
            << "nothing would wake the loop for the retry";
        Send(bExit ? LAUNCH_COMMAND_EXIT : LAUNCH_COMMAND_CLOSE);
        ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
        // An exit finishes the machine but a close does not.
        EXPECT_EQ(m_pMachine->IsFinished(), bExit);
        EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
                  (TStates{ServerState::Starting, ServerState::Closed}));
        // Only the first try ever ran; the retry that was waiting was never spawned.
        EXPECT_EQ(Runs(), "1");
        EXPECT_TRUE(LogContains("not trying to start again")) << LogText();
    }
}

// A try that never got ready is being stopped, quietly; a close makes it a close.
TEST_F(RetryTest, CloseWhileAFailedTryIsStoppedBecomesTheClose)
{
    // The server ignores SIGTERM, so a failed try sits in its stop for the whole 400 ms stop
    // timeout, which leaves time to send a close.
    UseTarget({"--count-runs", m_strRunsFile, "--ignore-term"});
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    // Nobody listens on this free port, so the first try fails after its 200 ms.
    m_Config.nReadyPort = FreeLoopbackPort();
    m_Config.nStartTimeout = 200;
    m_Config.nStopTimeout = 400;
    m_Config.nStartRetries = 2;
    m_Config.nRetryDelay = 20;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(
        RunUntil([&] { return LogContains("start try 1 of 3 failed: sending SIGTERM"); }, 5s))
        << LogText();
    // The stop after a failed try is quiet: the launcher still hears Starting at this point.
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Starting);
    const pid_t nPid = m_pMachine->GetServerPid();
    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    // Closing is reported once the close takes over the stop that is already running.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::Starting, ServerState::Closing, ServerState::Closed}));
    EXPECT_FALSE(ProcessExists(nPid));
    // The close also cancels the 2 retries that were left.
    EXPECT_EQ(Runs(), "1");
}
} // namespace
