// The hand-over between the library's thread and the window's thread: reports
// pour in on the fake library's delivery thread while this thread drains, runs
// passes and sends commands, as the window's timers and buttons would.
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coordination/LaunchCenterFixture.h"
#include "flows/ServerState.h"
#include "protocol/LauncherToServerProtocol.h"

namespace
{
constexpr int kServers = 16;
constexpr int kReports = 5000;

std::vector<std::string> ServerNames()
{
    std::vector<std::string> names;
    for (int i = 0; i < kServers; ++i)
        names.push_back("n" + std::to_string(100 + (i * 7) % kServers));
    return names;
}

class LaunchCenterThreads : public CLaunchCenterTest
{
protected:
    void SetUp() override
    {
        CLaunchCenterTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        m_Names = ServerNames();
        std::vector<std::string> closeNames(m_Names.rbegin(), m_Names.rend());
        WriteIni(LauncherIni("G", m_Names, closeNames));
        ASSERT_TRUE(m_pCenter->Initialize());
    }

    std::vector<std::string> m_Names;
};

TEST_F(LaunchCenterThreads, ReportsFromTheLibraryThreadAreHandledOnceInOrder)
{
    m_pCenter->SetAutoExit(true);
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> pickServer(0, kServers - 1);
    // Mostly real states, some Closed (each answered by one exit), some outside the names.
    std::uniform_int_distribution<int> pickState(-1, 7);
    std::uniform_int_distribution<int> pickBatch(1, 64);

    std::vector<std::string> closedSenders; // in order of delivery
    std::map<std::string, int32_t> lastState;
    std::vector<tagFakeSentData> sent;
    uint64_t nLastTicket = 0;
    int nDelivered = 0;
    int nRound = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    while (nDelivered < kReports)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "delivered " << nDelivered;
        const int nBatch = std::min(pickBatch(random), kReports - nDelivered);
        for (int i = 0; i < nBatch; ++i, ++nDelivered)
        {
            const std::string strSender =
                m_Names[static_cast<std::size_t>(pickServer(random))] + "@G";
            const int32_t nState = pickState(random);
            nLastTicket = m_Fake.Deliver(strSender, ReportBytes(nState));
            ASSERT_NE(nLastTicket, 0u);
            if (nState == ServerState::Closed)
                closedSenders.push_back(strSender);
            lastState[strSender] = nState;
        }
        // The window's packet timer, check timer and buttons, in no particular rhythm.
        m_pCenter->ProcessRecvData();
        if (++nRound % 3 == 0)
            m_pCenter->UpdateLaunchFlow();
        if (nRound % 5 == 0)
        {
            m_pCenter->StartServers();
            m_pCenter->CloseServers();
        }
        for (auto& one : TakeSent())
            sent.push_back(std::move(one));
    }
    ASSERT_TRUE(m_Fake.WaitDelivered(nLastTicket, 30000));
    m_pCenter->ProcessRecvData();
    for (auto& one : TakeSent())
        sent.push_back(std::move(one));

    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CALLBACK), kReports);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_DROPPED), 0);

    // Exits come only from applied Closed reports: one each, in the order they arrived.
    std::vector<std::string> exitPeers;
    for (const auto& one : sent)
    {
        ASSERT_EQ(one.Data.size(), 3u);
        ASSERT_EQ(one.Data.substr(0, 2), std::string("\x01\x01", 2));
        const auto nCode = static_cast<unsigned char>(one.Data[2]);
        ASSERT_TRUE(nCode >= LAUNCH_COMMAND_QUERY_STATE && nCode <= LAUNCH_COMMAND_EXIT)
            << int(nCode);
        ASSERT_NE(m_pCenter->GetStartFlowControl()->FindServerInfo(one.strPeerName), nullptr)
            << one.strPeerName;
        if (nCode == LAUNCH_COMMAND_EXIT)
            exitPeers.push_back(one.strPeerName);
    }
    EXPECT_EQ(exitPeers, closedSenders);

    // The last report of each server is the one that stuck, in both flows.
    for (const auto& [strName, nState] : lastState)
    {
        EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo(strName)->nState, nState)
            << strName;
        EXPECT_EQ(m_pCenter->GetCloseFlowControl()->FindServerInfo(strName)->nState, nState)
            << strName;
    }
}

TEST_F(LaunchCenterThreads, UninitializeWhileReportsArrive)
{
    for (int i = 0; i < 2000; ++i)
        ASSERT_NE(m_Fake.Deliver(m_Names[static_cast<std::size_t>(i % kServers)] + "@G",
                                 ReportBytes(ServerState::Starting)),
                  0u);
    m_pCenter->ProcessRecvData();
    EXPECT_TRUE(m_pCenter->Uninitialize());
    EXPECT_FALSE(m_pCenter->IsInitialized());
    EXPECT_FALSE(m_Fake.IsDelivering());
    const int32_t nCallbacks = m_Fake.GetCount(FAKENET_COUNT_CALLBACK);
    EXPECT_LE(nCallbacks + m_Fake.GetCount(FAKENET_COUNT_DROPPED), 2000);
    // No callback runs after Uninitialize has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CALLBACK), nCallbacks);
}

// While the window's thread is busy (a modal box, AfterClose.sh) a peer keeps
// sending: the queue keeps what its bound allows, the rest is dropped and
// told once per episode with its count, and the next drain handles exactly
// what was kept.
TEST_F(CLaunchCenterTest, FloodWhileTheWindowIsBusyIsBoundedAndCounted)
{
    // One server: each applied Closed report is answered by exactly one exit.
    WriteIni(LauncherIni("G", {"Flood"}, {"Flood"}));
    ASSERT_TRUE(m_pCenter->Initialize());
    m_pCenter->SetAutoExit(true);
    constexpr int kExtra = 500;
    const std::string strReport = ReportBytes(ServerState::Closed);

    for (int nEpisode = 1; nEpisode <= 2; ++nEpisode)
    {
        SCOPED_TRACE(nEpisode);
        testing::internal::CaptureStderr();
        uint64_t nLastTicket = 0;
        for (int i = 0; i < kMaxQueuedPackets + kExtra; ++i)
            nLastTicket = m_Fake.Deliver("Flood@G", strReport);
        ASSERT_NE(nLastTicket, 0u);
        ASSERT_TRUE(m_Fake.WaitDelivered(nLastTicket, 60000));
        m_pCenter->ProcessRecvData();
        const std::string strLog = testing::internal::GetCapturedStderr();

        int nExits = 0;
        for (const tagFakeSentData& Sent : TakeSent())
            nExits +=
                Sent.strPeerName == "Flood@G" && Sent.Data == CommandBytes(LAUNCH_COMMAND_EXIT);
        EXPECT_EQ(nExits, kMaxQueuedPackets);
        const std::size_t nFull = strLog.find("received-packet queue full");
        EXPECT_NE(nFull, std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("received-packet queue full", nFull + 1), std::string::npos)
            << "told once per episode, not per packet";
        EXPECT_NE(strLog.find("received-packet queue drained: " + std::to_string(kExtra) +
                              " packets (" + std::to_string(kExtra * (strReport.size() + 7)) +
                              " bytes) were dropped while it was full"),
                  std::string::npos)
            << strLog;
    }
}
} // namespace
