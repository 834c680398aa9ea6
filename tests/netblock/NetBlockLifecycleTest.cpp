// The real library across its life: a sender that holds the lock its own
// receive callback waits for, peers that restart, Deinitialize while messages
// arrive or a peer is down, and commands that must not arrive late.
#include <atomic>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"
#include "netblock/NetBlockLifecycleFixture.h"
#include "netblock/RawDealer.h"

using namespace netblocktest;

namespace
{
TEST_F(NetBlockLifecycle, SenderHoldingTheLockTheCallbackWaitsForDoesNotDeadlock)
{
    INetworkInterface* pStore = nullptr;
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher));

    // The launcher's callback takes the lock that its sending thread holds, as the launch center
    // does.
    std::mutex csCenterLock;
    std::atomic<bool> bCallbackWaiting{false};
    tagHookGuard Guard{m_AtLauncher};
    m_AtLauncher.SetOnMessage([&](const tagReceived&) {
        bCallbackWaiting = true;
        std::lock_guard<std::mutex> Guard(csCenterLock);
    });
    constexpr int kReports = 50;
    constexpr int kCommands = 1000;
    std::unique_lock<std::mutex> Held(csCenterLock);
    for (int i = 0; i < kReports; ++i)
        ASSERT_TRUE(Send(pStore, kLauncher, "report " + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return bCallbackWaiting.load(); }));

    auto Sending = std::async(std::launch::async, [&] {
        int nAccepted = 0;
        for (int i = 0; i < kCommands; ++i)
            nAccepted += Send(pLauncher, kStore, "command " + std::to_string(i)) ? 1 : 0;
        return nAccepted;
    });
    const bool bReturned = Sending.wait_for(20s) == std::future_status::ready;
    Held.unlock(); // lets a deadlocked SendData go, so that a failure ends instead of hanging
    ASSERT_TRUE(bReturned) << "SendData waited for the blocked callback";
    EXPECT_EQ(Sending.get(), kCommands);

    EXPECT_TRUE(m_AtLauncher.WaitForCount(kReports));
    EXPECT_TRUE(m_AtStore.WaitFor(kLauncher, "command " + std::to_string(kCommands - 1)));
    for (int i = 0; i < kCommands; ++i)
        EXPECT_EQ(m_AtStore.CountFrom(kLauncher, "command " + std::to_string(i)), 1u) << i;
    for (int i = 0; i < kReports; ++i)
        EXPECT_EQ(m_AtLauncher.CountFrom(kStore, "report " + std::to_string(i)), 1u) << i;
}

struct tagRestartCase
{
    const char* szName;
    bool bRestartListener; // else the connecting side restarts
};

class NetBlockRestart : public NetBlockLifecycle,
                        public ::testing::WithParamInterface<tagRestartCase>
{
};

TEST_P(NetBlockRestart, MessagesFlowAgainWithoutHelpFromTheCaller)
{
    INetworkInterface* pStore = nullptr;
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher, true));

    if (GetParam().bRestartListener)
        pStore = StartStore();
    else
        pLauncher = StartLauncher();
    ASSERT_NE(pStore, nullptr);
    ASSERT_NE(pLauncher, nullptr);

    // The caller only keeps sending, as the launcher repeats its commands.
    EXPECT_TRUE(SendUntil(
        pLauncher, kStore, "after", [&] { return m_AtStore.CountFrom(kLauncher, "after") > 0; },
        15s));
    EXPECT_TRUE(SendUntil(
        pStore, kLauncher, "answer", [&] { return m_AtLauncher.CountFrom(kStore, "answer") > 0; },
        15s));
}

const tagRestartCase kRestartCases[] = {
    {"ListenerRestarts", true},
    {"ConnectingSideRestarts", false},
};

INSTANTIATE_TEST_SUITE_P(Sides, NetBlockRestart, ::testing::ValuesIn(kRestartCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

struct tagDeinitCase
{
    const char* szName;
    bool bReleaseFirst; // give the interface back before Deinitialize, as the launcher does
};

class NetBlockDeinitialize : public NetBlockLifecycle,
                             public ::testing::WithParamInterface<tagDeinitCase>
{
};

TEST_P(NetBlockDeinitialize, WhileMessagesArriveNoCallbackRunsAfterItReturns)
{
    INetworkInterface* pStore = StartStore();
    INetworkInterface* pLauncher = StartLauncher();
    ASSERT_NE(pStore, nullptr);
    ASSERT_NE(pLauncher, nullptr);
    std::atomic<int> nInCallback{0};
    std::atomic<int> nCalls{0};
    tagHookGuard Guard{m_AtStore};
    m_AtStore.SetOnMessage([&](const tagReceived&) {
        ++nInCallback;
        ++nCalls;
        std::this_thread::sleep_for(
            200us); // widens the window in which Deinitialize meets a callback
        --nInCallback;
    });
    std::atomic<bool> bFlooding{true};
    std::thread Flood([&] {
        for (int i = 0; bFlooding; ++i)
        {
            Send(pLauncher, kStore, "flood " + std::to_string(i));
            if (i % 64 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return nCalls > 200; }));

    FinishesWithin(
        [&] {
            if (GetParam().bReleaseFirst)
                m_pStoreBlock->Shutdown();
            else
                m_pStoreBlock.reset(); // the proxy's destructor deinitialises and unloads
        },
        20s);
    EXPECT_EQ(nInCallback.load(), 0) << "a callback was still running when Deinitialize returned";
    const int nAfter = nCalls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(nCalls.load(), nAfter) << "a callback ran after Deinitialize returned";
    bFlooding = false;
    Flood.join();
}

const tagDeinitCase kDeinitCases[] = {
    {"AfterRelease", true},
    {"WithoutRelease", false},
};

INSTANTIATE_TEST_SUITE_P(Order, NetBlockDeinitialize, ::testing::ValuesIn(kDeinitCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

struct tagPeerDownCase
{
    const char* szName;
    bool bWasConnected; // the peer went away, else it never came
};

class NetBlockPeerDown : public NetBlockLifecycle,
                         public ::testing::WithParamInterface<tagPeerDownCase>
{
};

TEST_P(NetBlockPeerDown, DeinitializeReturnsWhileThePeerIsDown)
{
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartLauncherWithStoreDown(pLauncher, GetParam().bWasConnected));
    // Messages that cannot go anywhere, some of them held in the first connection's grace.
    for (int i = 0; i < 100; ++i)
        Send(pLauncher, kStore, "into the void");
    std::atomic<int> nCalls{0};
    tagHookGuard Guard{m_AtLauncher};
    m_AtLauncher.SetOnMessage([&](const tagReceived&) { ++nCalls; });
    EXPECT_TRUE(FinishesWithin([&] { m_pLauncherBlock->Shutdown(); }, 20s));
    EXPECT_EQ(nCalls.load(), 0);
}

const tagPeerDownCase kPeerDownCases[] = {
    {"PeerWentAway", true},
    {"PeerNeverCame", false},
};

INSTANTIATE_TEST_SUITE_P(Peer, NetBlockPeerDown, ::testing::ValuesIn(kPeerDownCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

class NetBlockStale : public NetBlockLifecycle,
                      public ::testing::WithParamInterface<tagPeerDownCase>
{
};

TEST_P(NetBlockStale, CommandSentWhileThePeerIsDownIsNotDeliveredLater)
{
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartLauncherWithStoreDown(pLauncher, GetParam().bWasConnected));
    if (GetParam().bWasConnected)
        std::this_thread::sleep_for(100ms);
    const std::string strStale("\x01\x01\x02", 3); // a start command
    for (int i = 0; i < 20; ++i)
    {
        Send(pLauncher, kStore, strStale);
        std::this_thread::sleep_for(20ms);
    }
    // The peer comes back well after the first connection's grace (300 ms here) is over.
    std::this_thread::sleep_for(600ms);
    INetworkInterface* pStore = StartStore();
    ASSERT_NE(pStore, nullptr);
    const std::string strFresh("\x01\x01\x01", 3); // a query
    ASSERT_TRUE(SendUntil(
        pLauncher, kStore, strFresh, [&] { return m_AtStore.CountFrom(kLauncher, strFresh) > 0; },
        15s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_AtStore.CountFrom(kLauncher, strStale), 0u)
        << "a start command sent while the peer was down arrived late";
}

INSTANTIATE_TEST_SUITE_P(Peer, NetBlockStale, ::testing::ValuesIn(kPeerDownCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

TEST_F(NetBlockLifecycle, PeerThatReconnectsAtOnceGetsThrough)
{
    // A refused node would try again only after a minute: far beyond the waits below.
    m_Net.nRetryRefusedMs = 60000;
    m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    CStderrCapture Log;
    INetworkInterface* pStore = nullptr;
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher));

    // The store's I/O thread is held in its callback while the launcher restarts, so
    // that the old connection's end and the new one's key wait for it together.
    CThreadHold Hold(m_AtStore);
    ASSERT_TRUE(Hold.Hold(pLauncher, kStore));
    pLauncher = StartLauncher();
    ASSERT_NE(pLauncher, nullptr);
    std::this_thread::sleep_for(500ms); // the new handshake reaches the store's ZAP handler
    Hold.Release();

    EXPECT_TRUE(SendUntil(
        pLauncher, kStore, "back", [&] { return m_AtStore.CountFrom(kLauncher, "back") > 0; }, 10s))
        << "the reconnect was refused";
    EXPECT_EQ(Log.Text().find("node already connected"), std::string::npos);
}

struct tagGoodbyeCase
{
    const char* szName;
    bool bGoodbye;      // the store closes its node; else it vanishes without a word
    int nAwayWarningMs; // how long it may stay away while the launcher keeps sending
    const char* szLine; // a line the launcher's node must give
    bool bWarnings;     // whether the launcher's node may warn at all
};

class NetBlockGoodbye : public NetBlockLifecycle,
                        public ::testing::WithParamInterface<tagGoodbyeCase>
{
};

TEST_P(NetBlockGoodbye, AnExpectedEndIsNoWarningAndRealTroubleStillIs)
{
    m_Net.strExtra += "AwayWarningMs = " + std::to_string(GetParam().nAwayWarningMs) + "\n";
    m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    CStderrCapture Log;
    INetworkInterface* pLauncher = nullptr;
    if (GetParam().bGoodbye)
    {
        INetworkInterface* pStore = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher, true));
        m_pStoreBlock->Shutdown(); // as a launch server ends on the exit command
    }
    else
    {
        // A store that holds the right key and is gone without a word, as a killed one is.
        zmq::context_t Context;
        zmq::socket_t Store(Context, zmq::socket_type::router);
        Store.set(zmq::sockopt::linger, 0);
        Store.set(zmq::sockopt::curve_server, 1);
        Store.set(zmq::sockopt::curve_secretkey,
                  zmq::buffer(ReadKey(m_Dir.Path() + "/keys/Store@Zone1.key", true)));
        Store.bind(m_Net.Endpoints[kStore]);
        pLauncher = StartLauncher();
        ASSERT_NE(pLauncher, nullptr);
        ASSERT_TRUE(Log.WaitForText("node Launcher connected to Store@Zone1"));
    }
    ASSERT_TRUE(Log.WaitForText("node Launcher", 10s));
    // The launcher goes on asking, as it does until it ends.
    for (int i = 0; i < 20; ++i)
    {
        Send(pLauncher, kStore, "query");
        std::this_thread::sleep_for(50ms);
    }
    INetworkDiagnostics* pDiagnostics = m_pLauncherBlock->Diagnostics();
    ASSERT_NE(pDiagnostics, nullptr);
    // What a tool asking the library is told: an orderly end, however long the
    // store stays away; a lost link (and soon nothing listening) without the goodbye.
    const int32_t nEvent = pDiagnostics->GetLastLinkEvent(pLauncher, kStore.c_str());
    if (GetParam().bGoodbye)
        EXPECT_EQ(nEvent, NETWORK_LINK_CLOSED);
    else
        EXPECT_TRUE(nEvent == NETWORK_LINK_LOST || nEvent == NETWORK_LINK_UNREACHABLE) << nEvent;
    m_pLauncherBlock->Shutdown();
    ASSERT_TRUE(Log.WaitForText("node Launcher closed: "));

    std::string strLauncherLines;
    std::istringstream Lines(Log.Text());
    for (std::string strLine; std::getline(Lines, strLine);)
        if (strLine.find("node Launcher") != std::string::npos)
            strLauncherLines += strLine + "\n";
    EXPECT_NE(strLauncherLines.find(GetParam().szLine), std::string::npos) << strLauncherLines;
    EXPECT_EQ(strLauncherLines.find("netblock: warning:") != std::string::npos,
              GetParam().bWarnings)
        << strLauncherLines;
}

const tagGoodbyeCase kGoodbyeCases[] = {
    {"StoreClosesItsNode", true, 30000,
     "netblock: info: node Launcher: Store@Zone1 at tcp://127.0.0.1:", false},
    {"StoreStaysAwayTooLong", true, 300, " since it said goodbye; ", true},
    {"StoreVanishesWithoutAWord", false, 30000,
     "netblock: warning: node Launcher lost its connection to Store@Zone1", true},
};

INSTANTIATE_TEST_SUITE_P(Ends, NetBlockGoodbye, ::testing::ValuesIn(kGoodbyeCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

// A client that closed in order (a quillmoor-ctl that ended) is still sent
// the reports a launch server owes it for a while: those drops are expected,
// and the listener's closing line stays an info line.
TEST_F(NetBlockLifecycle, ReportsToAClientThatLeftInOrderAreNoWarning)
{
    INetworkInterface* pStore = nullptr;
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher));
    CStderrCapture Log;
    m_pLauncherBlock->Shutdown();
    ASSERT_TRUE(Log.WaitForText("node Store@Zone1: Launcher said goodbye and disconnected"))
        << Log.Text();
    EXPECT_TRUE(Send(pStore, kLauncher, "report"));
    EXPECT_TRUE(Send(pStore, kLauncher, "report"));
    m_pStoreBlock->Shutdown();
    ASSERT_TRUE(Log.WaitForText("node Store@Zone1 closed: ")) << Log.Text();
    EXPECT_NE(Log.Text().find("netblock: info: node Store@Zone1 closed: "), std::string::npos)
        << Log.Text();
    EXPECT_NE(Log.Text().find(" 2 to peers that had said goodbye, "), std::string::npos)
        << Log.Text();
    EXPECT_NE(Log.Text().find(" 0 to unknown peers, "), std::string::npos) << Log.Text();
}

TEST_F(NetBlockLifecycle, FirstConnectionHoldsMessagesForItsGraceOnly)
{
    // A command sent the moment the interface opens is not lost to the connection still being made.
    INetworkInterface* pStore = StartStore();
    ASSERT_NE(pStore, nullptr);
    INetworkInterface* pLauncher = StartLauncher();
    ASSERT_NE(pLauncher, nullptr);
    ASSERT_TRUE(Send(pLauncher, kStore, "first words"));
    EXPECT_TRUE(m_AtStore.WaitFor(kLauncher, "first words"));
}
} // namespace
