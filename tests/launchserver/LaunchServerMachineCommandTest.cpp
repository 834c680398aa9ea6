// Commands that do not fit the state, and packets that are not commands.
#include "launchserver/LaunchServerMachineFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

// One case per state: the state to reach and the command bytes that must be refused there.
struct tagOutOfPlaceCase
{
    const char* szName;
    int32_t nState;
    std::vector<uint8_t> Commands;
};

// ReachState drives a freshly built machine to one state and keeps it there, so that refused
// commands can be tried against a state that does not move by itself.
class OutOfPlaceCommandTest : public LaunchServerMachineTest,
                              public ::testing::WithParamInterface<tagOutOfPlaceCase>
{
protected:
    // Brings the machine to the state with a server that holds it there.
    void ReachState(int32_t nState)
    {
        const int nPort = FreeLoopbackPort();
        // For Starting the ready port has no listener, so the readiness check cannot pass within
        // the 10000 ms start timeout and the machine stays in Starting.
        if (nState == ServerState::Starting)
        {
            m_Config.nReadyCheck = EReadyCheck::TcpPort;
            m_Config.nReadyPort = nPort; // nobody listens there
        }
        if (nState == ServerState::Closing)
        {
            // The target ignores the stop signal and the stop timeout is long, so after CLOSE the
            // machine stays in Closing for the whole test.
            UseListeningTarget({"--ignore-term"});
            m_Config.nStopTimeout = 10000;
        }
        Build();
        // A freshly built machine is already in WaitToStart, so nothing is sent.
        if (nState == ServerState::WaitToStart)
            return;
        Send(LAUNCH_COMMAND_START);
        // Closing and Closed are reached from StartOK, because CLOSE is sent there.
        ASSERT_TRUE(RunUntilState(
            nState == ServerState::Starting ? ServerState::Starting : ServerState::StartOK, 5s));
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
    // Compared after every command: a refused command must neither start a new server nor end the
    // current one.
    const pid_t nPid = m_pMachine->GetServerPid();
    // A second round shows that a refused command leaves nothing behind that changes how the same
    // command is handled again.
    for (int nRound = 0; nRound < 2; ++nRound)
        for (uint8_t nCommand : testCase.Commands)
        {
            // Cleared per command, so the only report expected is the unchanged state, sent back
            // to the launcher.
            m_Sink.Clear();
            SendAndSettle(nCommand);
            EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{testCase.nState}))
                << "command " << int(nCommand) << " round " << nRound;
            EXPECT_EQ(m_pMachine->GetState(), testCase.nState);
            EXPECT_EQ(m_pMachine->GetServerPid(), nPid);
        }
    RunFor(50ms);
    EXPECT_EQ(m_pMachine->GetState(), testCase.nState);
    // The log line names only the state, so one check is enough; it is made only when the list
    // holds a command other than the state query.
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

// One malformed packet and its sender; bAnswered says whether the machine still reports its state
// to that sender.
struct tagBadPacketCase
{
    const char* szName;
    const char* szSender;
    std::string strBytes;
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
    SendBytes(testCase.szSender, testCase.strBytes);
    RunFor(50ms);
    EXPECT_EQ(m_pMachine->GetState(), ServerState::WaitToStart);
    // Any value of zero or below passes; only a positive pid would mean a server was started.
    EXPECT_LE(m_pMachine->GetServerPid(), 0);
    if (testCase.bAnswered)
    {
        EXPECT_EQ(m_Sink.GetStatesFor(testCase.szSender), (TStates{ServerState::WaitToStart}));
    }
    else
    {
        // Unanswered packets must produce no report for any sender.
        EXPECT_TRUE(m_Sink.GetReports().empty());
    }
    EXPECT_TRUE(m_Sink.GetDetailReplies().empty());
    // Either line is accepted, since some cases are too short to read and others are dropped for
    // their content.
    EXPECT_TRUE(LogContains("dropped") || LogContains("too short")) << LogText();
}

// NoSender's bytes are the first three of BytesAfterTheCommandAreIgnored's packet, which starts a
// server from a named sender, so here only the empty sender name keeps it from being acted on.
INSTANTIATE_TEST_SUITE_P(
    Packets, BadPacketTest,
    ::testing::Values(
        tagBadPacketCase{"Empty", "Launcher", std::string(), false},
        tagBadPacketCase{"OneByte", "Launcher", std::string("\x01", 1), false},
        tagBadPacketCase{"WrongMainType", "Launcher", std::string("\x03\x01\x02", 3), false},
        tagBadPacketCase{"DetailReplyComingIn", "Launcher", std::string("\x02\x02", 2), false},
        tagBadPacketCase{"WrongSubType", "Launcher", std::string("\x01\x02\x02", 3), false},
        tagBadPacketCase{"NoSender", "", std::string("\x01\x01\x02", 3), false},
        tagBadPacketCase{"HeaderOnly", "Launcher", std::string("\x01\x01", 2), true}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LaunchServerMachineTest, BytesAfterTheCommandAreIgnored)
{
    Build();
    SendBytes(kLauncher, std::string("\x01\x01\x02\x00\x00\x00\xff\xff", 8));
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
}

// All packets are queued before the loop runs, so kMaxQueuedPackets are answered and the other 100
// are dropped and counted in one log line; the START afterwards shows the loop still works.
TEST_F(LaunchServerMachineTest, FloodOfPacketsIsBoundedAndTheLoopKeepsAnswering)
{
    Build();
    const std::string strQuery("\x01\x01\x01", 3);
    for (std::size_t i = 0; i < CInboundPacketQueue::kMaxQueuedPackets + 100; ++i)
        SendBytes(kLauncher, strQuery);
    RunFor(50ms);
    EXPECT_EQ(m_Sink.GetReports().size(), CInboundPacketQueue::kMaxQueuedPackets);
    EXPECT_TRUE(LogContains("dropped 100 received packets")) << LogText();
    SendAndSettle(LAUNCH_COMMAND_START);
    EXPECT_TRUE(RunUntilState(ServerState::StartOK, 5s));
}
