// The stage machine over one whole start and close, and the drain of the
// received packets. Reports travel through the fake library's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "coordination/StageMachineFixture.h"
#include "flows/ServerState.h"
#include "protocol/LauncherToServerProtocol.h"

using namespace coordinationtest;

namespace
{
// Start flow Store, Gate, Worker; close flow Worker, Gate, Store. In name order
// both are Gate, Store, Worker, which is neither walking order.
TEST_F(CStageMachineTest, OneStartAndOneCloseOverThreeServers)
{
    const std::string strGate = "Gate@Zone1", strStore = "Store@Zone1", strWorker = "Worker@Zone1";
    InitializeWith("Zone1", {"Store", "Gate", "Worker"}, {"Worker", "Gate", "Store"});
    const std::string strWaiting = "Gate@Zone1:1\r\nStore@Zone1:1\r\nWorker@Zone1:1\r\n";
    const std::string strRunning = "Gate@Zone1:3\r\nStore@Zone1:3\r\nWorker@Zone1:3\r\n";
    const std::string strClosed = "Gate@Zone1:5\r\nStore@Zone1:5\r\nWorker@Zone1:5\r\n";

    Run({
        AutoExit(true).Block(LaunchStage::NotYetReady, ""),
        // Both flows are asked, each in name order.
        Pass().Sends(
            {Q(strGate), Q(strStore), Q(strWorker), Q(strGate), Q(strStore), Q(strWorker)}),
        Apply(strWorker, ServerState::WaitToStart)
            .Sends({Q(strGate), Q(strStore), Q(strGate), Q(strStore)})
            .Stage(LaunchStage::NotYetReady),
        Apply(strStore, ServerState::WaitToStart).Sends({Q(strGate), Q(strGate)}),
        Apply(strGate, ServerState::WaitToStart)
            .Stage(LaunchStage::WaitToStart)
            .Block(LaunchStage::WaitToStart, strWaiting),
        Pass(),
        Start(true)
            .Sends({S(strStore)})
            .Stage(LaunchStage::Starting)
            .Block(LaunchStage::WaitToStart, strWaiting),
        Apply(strStore, ServerState::Starting).Sends({Q(strStore)}),
        Pass().Sends({Q(strStore)}),
        Apply(strStore, ServerState::StartOK).Sends({S(strGate)}),
        Apply(strGate, ServerState::Starting).Sends({Q(strGate)}),
        Apply(strGate, ServerState::StartOK).Sends({S(strWorker)}),
        Apply(strWorker, ServerState::Starting).Sends({Q(strWorker)}).Stage(LaunchStage::Starting),
        Apply(strWorker, ServerState::StartOK)
            .Stage(LaunchStage::StartOK)
            .Block(LaunchStage::StartOK, strRunning),
        Close(true).Stage(LaunchStage::Closing).Block(LaunchStage::StartOK, strRunning),
        Pass().Sends({C(strWorker)}),
        Apply(strWorker, ServerState::Closing).Sends({Q(strWorker)}),
        // The next close goes out before this server's exit.
        Apply(strWorker, ServerState::Closed).Sends({C(strGate), X(strWorker)}),
        Pass().Sends({C(strGate)}),
        Apply(strGate, ServerState::Closing).Sends({Q(strGate)}),
        Apply(strGate, ServerState::Closed).Sends({C(strStore), X(strGate)}),
        Apply(strStore, ServerState::Closing).Sends({Q(strStore)}).Stage(LaunchStage::Closing),
        Apply(strStore, ServerState::Closed)
            .Sends({X(strStore)})
            .Stage(LaunchStage::ClosedOK)
            .Block(LaunchStage::ClosedOK, strClosed),
        Pass().Stage(LaunchStage::ClosedOK),
        Start(false),
        Close(false).Stage(LaunchStage::ClosedOK).Block(LaunchStage::ClosedOK, strClosed),
    });
    EXPECT_EQ(m_BlockStages, (std::vector<int32_t>{0, 1, 3, 5}));
    // The completion test ends each walk, not the walk itself: it stays on the last entry.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetCurrentOrder(), 2);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetCurrentOrder(), 2);
}

TEST_F(CStageMachineTest, TenPacketsBetweenTwoDrainsAreHandledByOneInOrder)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
        names.push_back("s" + std::to_string(i));
    InitializeWith("G", names, {"s0"});

    for (const auto& strName : names)
        Deliver(strName + "@G", ReportBytes(ServerState::Starting));
    // Queued, not applied yet.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("s0@G")->nState, ServerState::None);
    EXPECT_TRUE(TakeSent().empty());

    m_pCenter->ProcessRecvData();
    // Each report runs a pass that asks the servers still unknown, in name order.
    std::vector<tagFakeSentData> expected;
    for (int nReported = 1; nReported <= 10; ++nReported)
        for (int i = nReported; i < 10; ++i)
            expected.push_back(Q(names[static_cast<std::size_t>(i)] + "@G"));
    EXPECT_EQ(TakeSent(), expected);
    for (const auto& strName : names)
        EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo(strName + "@G")->nState,
                  ServerState::Starting);

    // The queue is empty afterwards: another drain changes nothing.
    m_pCenter->ProcessRecvData();
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(CStageMachineTest, CommandsWithoutAnInterfaceAreDroppedAndPassesGoOn)
{
    InitializeWith("G", {"a", "b"}, {"a", "b"});
    m_pCenter->Uninitialize();
    const std::string report = ReportBytes(ServerState::WaitToStart);
    // The library is gone; the packet reaches the center as a direct call.
    m_pCenter->OnRecvData("a@G", reinterpret_cast<const unsigned char*>(report.data()),
                          static_cast<int32_t>(report.size()));
    m_pCenter->ProcessRecvData();
    m_pCenter->UpdateLaunchFlow();
    // The passes ran (the state is stored) but their queries for b went nowhere.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("a@G")->nState,
              ServerState::WaitToStart);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_SEND_DATA), 0);
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::NotYetReady);
}
} // namespace
