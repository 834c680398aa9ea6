// What the kernel may refuse the launch server: a pidfd (kernels before 5.3
// have no pidfd_open), signals to a server that became another user, and the
// end of a process stuck in the kernel.
#include <cerrno>
#include <csignal>

#include "launchserver/LaunchServerMachineFixture.h"
#include "support/launchserver/FaultyProcessOperations.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

namespace
{
class ProcessFaultTest : public LaunchServerMachineTest
{
protected:
    void SetUp() override
    {
        LaunchServerMachineTest::SetUp();
        m_pProcessOperations = &m_FaultyOperations;
    }

    void TearDown() override
    {
        // The machine's last kill must reach the server, and its end must show, or
        // reaping it would wait forever.
        m_FaultyOperations.RefuseKills({});
        m_FaultyOperations.HideExitsOf("");
        LaunchServerMachineTest::TearDown();
    }

    CFaultyProcessOperations m_FaultyOperations;
};

// ---------------------------------------------------------------------------
// Without a pidfd, an exit is seen by looking

struct tagPidFdFallbackCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    const char* szReadyCommand; // empty: ready by the server's port
    bool bCloseCommand;         // else the server ends by itself
    TStates Expected;
    const char* szExpectedLog;
};

class PidFdFallbackTest : public ProcessFaultTest,
                          public ::testing::WithParamInterface<tagPidFdFallbackCase>
{
};

TEST_P(PidFdFallbackTest, EveryExitIsStillNoticed)
{
    const tagPidFdFallbackCase& testCase = GetParam();
    m_FaultyOperations.FailPidFdOpen(ENOSYS);
    UseListeningTarget(testCase.Arguments);
    if (testCase.szReadyCommand[0] != '\0')
    {
        m_Config.nReadyCheck = EReadyCheck::Command;
        m_Config.strReadyCommand = testCase.szReadyCommand;
    }
    Build();

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const pid_t nPid = m_pMachine->GetServerPid();
    EXPECT_TRUE(m_pMachine->GetWaitFds().empty()) << "a descriptor that does not exist";
    // The daemon's loop sleeps until a descriptor or this deadline wakes it.
    EXPECT_NE(m_pMachine->GetNextDeadline(), CLaunchServerMachine::TTimePoint::max())
        << "nothing would wake the loop for the exit";
    if (testCase.bCloseCommand)
        Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), testCase.Expected);
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_TRUE(LogContains("pidfd_open failed (Function not implemented); the server's exit is "
                            "noticed at the next check only"))
        << LogText();
    EXPECT_TRUE(LogContains(testCase.szExpectedLog)) << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PidFdFallbackTest,
    ::testing::Values(
        tagPidFdFallbackCase{"ServerEndsByItself",
                             {"--exit-after", "400", "--exit-code", "3"},
                             "",
                             false,
                             {ServerState::Starting, ServerState::StartOK, ServerState::Closed},
                             "ended by itself in state StartOK"},
        tagPidFdFallbackCase{"CloseCommand",
                             {},
                             "",
                             true,
                             {ServerState::Starting, ServerState::StartOK, ServerState::Closing,
                              ServerState::Closed},
                             "ms after the stop signal"},
        tagPidFdFallbackCase{"CheckCommand",
                             {"--exit-after", "400"},
                             "exit 0",
                             false,
                             {ServerState::Starting, ServerState::StartOK, ServerState::Closed},
                             "it exited with code 0"}),
    [](const auto& info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------
// Refused kills: Closed only once nothing of the group is left

struct tagRefusedKillCase
{
    const char* szName;
    std::vector<int> RefusedSignals; // 0: the probe that asks whether the group is left
    bool bOutlivesTheClose;          // nothing the machine sends can end it
};

class RefusedKillTest : public ProcessFaultTest,
                        public ::testing::WithParamInterface<tagRefusedKillCase>
{
};

TEST_P(RefusedKillTest, ClosedComesOnlyOnceTheGroupIsGone)
{
    const tagRefusedKillCase& testCase = GetParam();
    UseListeningTarget({});
    m_Config.nStopTimeout = 300;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const pid_t nPid = m_pMachine->GetServerPid();

    m_FaultyOperations.RefuseKills(testCase.RefusedSignals);
    Send(LAUNCH_COMMAND_CLOSE);
    if (testCase.bOutlivesTheClose)
    {
        // Well past the stop timeout and the SIGKILL that follows it.
        RunFor(1000ms);
        EXPECT_EQ(m_pMachine->GetState(), ServerState::Closing);
        EXPECT_TRUE(ProcessExists(nPid));
        // Gone now; but while the probe is refused, nothing proves it.
        ::kill(-nPid, SIGKILL);
        RunFor(300ms);
        EXPECT_EQ(m_pMachine->GetState(), ServerState::Closing);
        m_FaultyOperations.RefuseKills({});
    }
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Starting, ServerState::StartOK,
                                                       ServerState::Closing, ServerState::Closed}));
    EXPECT_TRUE(LogContains("sending SIGKILL to process group " + std::to_string(nPid)))
        << LogText();
    const auto& kills = m_FaultyOperations.GetKills();
    ASSERT_FALSE(kills.empty());
    EXPECT_EQ(kills.front().nPid, -nPid);
    EXPECT_EQ(kills.front().nSignal, SIGTERM);
    EXPECT_TRUE(kills.front().bRefused);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, RefusedKillTest,
    ::testing::Values(tagRefusedKillCase{"StopSignalRefused", {SIGTERM}, false},
                      tagRefusedKillCase{"EveryKillRefused", {SIGTERM, SIGKILL, 0}, true}),
    [](const auto& info) { return std::string(info.param.szName); });
// ---------------------------------------------------------------------------
// A check command that never ends: stuck in the kernel (a dead NFS mount), so
// that even SIGKILL leaves it there

TEST_F(ProcessFaultTest, CheckCommandThatNeverEndsDoesNotFreezeTheLoop)
{
    m_FaultyOperations.HideExitsOf("/bin/sh");
    UseTarget({});
    m_Config.nReadyCheck = EReadyCheck::Command;
    m_Config.strReadyCommand = "sleep 30";
    m_Config.nStartTimeout = 300;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::Starting, ServerState::Closing, ServerState::Closed}));
    // The cancelled check command is still looked at, without waiting for it ...
    EXPECT_NE(m_pMachine->GetNextDeadline(), CLaunchServerMachine::TTimePoint::max());
    // ... and every command is answered meanwhile.
    for (int i = 0; i < 5; ++i)
    {
        const std::size_t nBefore = m_Sink.GetStatesFor(kLauncher).size();
        SendAndSettle(LAUNCH_COMMAND_QUERY_STATE);
        EXPECT_EQ(m_Sink.GetStatesFor(kLauncher).size(), nBefore + 1) << "query " << i;
    }
    EXPECT_EQ(m_FaultyOperations.GetBlockingWaits(), 0u)
        << "the loop waited for a process the kernel would never report";
}
} // namespace
