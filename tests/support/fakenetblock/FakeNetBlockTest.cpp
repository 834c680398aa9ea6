// The fake network library itself, reached the way the launcher reaches it:
// through CNetworkInterfaceProxy and the library's two interfaces.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/NetworkInterfaceProxy.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/fakenetblock/FakeNetworkControl.h"

namespace
{
using namespace std::chrono_literals;

// Appending byte by byte keeps zero bytes that a C string literal would end at. For example, {1,
// 1, 2} gives a string of size 3.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string data;
    for (int b : bytes)
        data += static_cast<char>(b);
    return data;
}

struct tagReceived
{
    std::string strSender;
    std::string Data;
    std::thread::id ThreadId;
};

// What the launcher's callback would see.
class CReceiver
{
public:
    // Records each packet under the lock and counts any call that comes after MarkClosed as late.
    // In slow mode it sleeps 1 ms while still holding the lock, so delivery falls behind and
    // leaves a backlog for Deinitialize to cut short.
    static void OnRecv(const char* szSender, const unsigned char* pData, int32_t nCount,
                       void* pContext)
    {
        auto* pSelf = static_cast<CReceiver*>(pContext);
        std::lock_guard<std::mutex> lock(pSelf->m_cs);
        if (pSelf->m_bClosed)
            ++pSelf->m_nLateCalls;
        pSelf->m_Received.push_back(
            {szSender,
             std::string(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nCount)),
             std::this_thread::get_id()});
        pSelf->m_cv.notify_all();
        if (pSelf->m_bSlow)
            std::this_thread::sleep_for(1ms);
    }

    // Bounded at 5 s; false when fewer packets than nCount arrived by then.
    bool WaitForCount(std::size_t nCount)
    {
        std::unique_lock<std::mutex> lock(m_cs);
        return m_cv.wait_for(lock, 5s, [&] { return m_Received.size() >= nCount; });
    }
    std::vector<tagReceived> Take()
    {
        std::lock_guard<std::mutex> lock(m_cs);
        return std::move(m_Received);
    }
    std::size_t GetCount()
    {
        std::lock_guard<std::mutex> lock(m_cs);
        return m_Received.size();
    }
    void SetSlow(bool bSlow)
    {
        std::lock_guard<std::mutex> lock(m_cs);
        m_bSlow = bSlow;
    }
    void MarkClosed()
    {
        std::lock_guard<std::mutex> lock(m_cs);
        m_bClosed = true;
    }
    int GetLateCalls()
    {
        std::lock_guard<std::mutex> lock(m_cs);
        return m_nLateCalls;
    }

private:
    std::mutex m_cs;
    std::condition_variable m_cv;
    std::vector<tagReceived> m_Received;
    bool m_bSlow = false;
    bool m_bClosed = false;
    int m_nLateCalls = 0;
};

class FakeNetBlockTest : public ::testing::Test
{
protected:
    // Reset clears the state the library kept from earlier tests, because the library stays loaded
    // across them.
    void SetUp() override
    {
        ASSERT_TRUE(m_Control.IsLoaded()) << m_Control.GetLoadError();
        m_Control.Reset();
        ASSERT_FALSE(m_TempDir.Path().empty());
    }
    // The environment is cleared so that no later test's Initialize reads a script, log or fail
    // mode from it. Uninitialize runs here because m_Receiver is declared after m_Proxy, so it is
    // destroyed first, while the library's thread could still call into it.
    void TearDown() override
    {
        ::unsetenv(kFakeNetScriptEnv);
        ::unsetenv(kFakeNetLogEnv);
        ::unsetenv(kFakeNetFailEnv);
        m_Proxy.Uninitialize();
    }

    // The launcher's opening: initialise, generator, interface, callback.
    void Open(const char* szName = "Launcher")
    {
        ASSERT_TRUE(m_Proxy.Initialize()) << m_Proxy.GetLastError();
        m_pGenerator = static_cast<INetworkInterfaceGenerator*>(
            m_Proxy.QueryInterface(kNetworkInterfaceGeneratorName));
        ASSERT_NE(m_pGenerator, nullptr);
        m_pInterface = m_pGenerator->CreateNetworkInterface(szName);
        ASSERT_NE(m_pInterface, nullptr);
        // The result is not checked here; tests check registration through m_Control.
        m_pInterface->SetRecvCallback(&CReceiver::OnRecv, &m_Receiver);
    }

    void Send(const std::string& strPeer, const std::string& data)
    {
        m_pInterface->SendData(strPeer.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int32_t>(data.size()));
    }

    // Reports are queued during SendData, so a marker delivered afterwards
    // arrives after every answer that the command produced.
    std::vector<tagReceived> TakeAnswersUpToMarker()
    {
        // Delivery keeps order, so once the marker has arrived, every queued answer before it has
        // arrived too. The marker is then removed, leaving only the answers.
        EXPECT_TRUE(m_Control.DeliverAndWait("marker", "m"));
        std::vector<tagReceived> received = m_Receiver.Take();
        EXPECT_FALSE(received.empty());
        if (!received.empty())
        {
            EXPECT_EQ(received.back().strSender, "marker");
            received.pop_back();
        }
        return received;
    }

    bool WaitForServerState(const std::string& strName, int32_t nWanted)
    {
        // Polls every 2 ms for up to 5 s. It fails when the server is unknown, because GetState
        // then returns false.
        int32_t nState = -1;
        return WaitFor(
            [&] { return m_Control.GetServerState(strName, nState) && nState == nWanted; }, 5s,
            2ms);
    }

    CFakeNetworkControl m_Control;
    CTempDir m_TempDir{"fakenet"};
    // The proxy loads the same library file that m_Control controls.
    CNetworkInterfaceProxy m_Proxy{CFakeNetworkControl::GetLibraryPath()};
    CReceiver m_Receiver;
    INetworkInterfaceGenerator* m_pGenerator = nullptr;
    INetworkInterface* m_pInterface = nullptr;
};

// Launch commands are a 01 01 header followed by the command code: 1 query, 2 start, 3 close, 4
// exit.
const std::string kQuery = Bytes({1, 1, 1});
const std::string kStart = Bytes({1, 1, 2});
const std::string kClose = Bytes({1, 1, 3});
const std::string kExit = Bytes({1, 1, 4});

// The expected state report is 01 01 followed by the state, low byte first. For example, 256 gives
// 01 01 00 01 00 00.
std::string Report(int32_t nState)
{
    return Bytes(
        {1, 1, nState & 0xFF, (nState >> 8) & 0xFF, (nState >> 16) & 0xFF, (nState >> 24) & 0xFF});
}

// A file that cannot be opened gives no lines.
std::vector<std::string> ReadLines(const std::string& strPath)
{
    std::ifstream file(strPath);
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(file, strLine);)
        lines.push_back(strLine);
    return lines;
}
} // namespace

TEST_F(FakeNetBlockTest, OpeningIsRecorded)
{
    Open("Launcher");
    EXPECT_TRUE(m_Control.IsInitialized());
    EXPECT_TRUE(m_Control.IsDelivering());
    EXPECT_EQ(m_Control.GetInterfaceName(), "Launcher");
    EXPECT_EQ(m_Control.GetLastQueryName(), kNetworkInterfaceGeneratorName);
    EXPECT_TRUE(m_Control.IsCallbackRegistered());
    EXPECT_EQ(m_Control.GetCallbackContext(), &m_Receiver);
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_CREATE_INTERFACE), 1);
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_SET_RECV_CALLBACK), 1);

    EXPECT_TRUE(m_pGenerator->ReleaseNetworkInterface(m_pInterface));
    EXPECT_TRUE(m_Control.IsInterfaceReleased());
    // The same interface cannot be released twice.
    EXPECT_FALSE(m_pGenerator->ReleaseNetworkInterface(m_pInterface)) << "released twice";
    EXPECT_TRUE(m_Proxy.Uninitialize());
    EXPECT_FALSE(m_Control.IsInitialized());
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_DEINITIALIZE), 1);
}

TEST_F(FakeNetBlockTest, EachFailModeStopsItsStep)
{
    struct tagCase
    {
        EFakeNetFailMode eMode;
        const char* szEnvironment;
        bool bInitialized, bGenerator, bInterface;
    };
    // Each failure is requested once through SetFailMode and once through kFakeNetFailEnv, and the
    // opening stops at that step. For example, "generator" lets Initialize succeed but gives no
    // generator and so no interface.
    const tagCase cases[] = {
        {FAKENET_FAIL_NONE, nullptr, true, true, true},
        {FAKENET_FAIL_INITIALIZE, nullptr, false, false, false},
        {FAKENET_FAIL_NO_GENERATOR, nullptr, true, false, false},
        {FAKENET_FAIL_NO_INTERFACE, nullptr, true, true, false},
        {FAKENET_FAIL_NONE, "initialize", false, false, false},
        {FAKENET_FAIL_NONE, "generator", true, false, false},
        {FAKENET_FAIL_NONE, "interface", true, true, false},
    };
    for (const tagCase& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.eMode << " env " << (c.szEnvironment ? c.szEnvironment : "-"));
        m_Control.Reset();
        m_Control.SetFailMode(c.eMode);
        if (c.szEnvironment != nullptr)
            ::setenv(kFakeNetFailEnv, c.szEnvironment, 1);
        else
            ::unsetenv(kFakeNetFailEnv);
        // A fresh proxy for each case, so each one starts with Initialize on a library the Reset
        // above has just cleared.
        CNetworkInterfaceProxy proxy(CFakeNetworkControl::GetLibraryPath());
        EXPECT_EQ(proxy.Initialize(), c.bInitialized);
        auto* pGenerator = static_cast<INetworkInterfaceGenerator*>(
            proxy.QueryInterface(kNetworkInterfaceGeneratorName));
        EXPECT_EQ(pGenerator != nullptr, c.bGenerator);
        if (pGenerator != nullptr)
        {
            INetworkInterface* pInterface = pGenerator->CreateNetworkInterface("Launcher");
            EXPECT_EQ(pInterface != nullptr, c.bInterface);
            // The name is recorded even when creating the interface fails.
            EXPECT_EQ(m_Control.GetInterfaceName(), "Launcher");
            if (pInterface != nullptr)
                pGenerator->ReleaseNetworkInterface(pInterface);
        }
        // No case calls SetRecvCallback, so no case may show a registered callback.
        EXPECT_FALSE(m_Control.IsCallbackRegistered());
    }
}

TEST_F(FakeNetBlockTest, EverySendIsKeptInOrderWithItsExactBytes)
{
    Open();
    const std::vector<tagFakeSentData> expected = {
        {"Store@Zone1", kStart},
        {"Gate@Zone1", Bytes({1, 0, 0, 7})},
        {"Gate@Zone1", std::string()},
        {"Worker@Zone1", Bytes({0xFF, 0x00, 0x80})},
    };
    for (const auto& sent : expected)
        Send(sent.strPeerName, sent.Data);
    // A null peer and null data with a length of 3 are refused and not kept, but they are counted.
    // That is why SEND_DATA below is 6: four kept plus two refused. Empty data with a real pointer
    // is kept.
    EXPECT_FALSE(m_pInterface->SendData(nullptr, nullptr, 0));
    EXPECT_FALSE(m_pInterface->SendData("Gate@Zone1", nullptr, 3));

    EXPECT_EQ(m_Control.GetSentCount(), 4);
    const auto sent = m_Control.TakeSent();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(sent[i].strPeerName, expected[i].strPeerName) << i;
        EXPECT_EQ(sent[i].Data, expected[i].Data) << i;
    }
    EXPECT_TRUE(m_Control.TakeSent().empty());
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_SEND_DATA), 6);
}

TEST_F(FakeNetBlockTest, PacketsReachTheCallbackOnTheLibrarysThreadInOrder)
{
    // Ticket 0 means the packet was refused.
    EXPECT_EQ(m_Control.Deliver("early", "x"), 0u) << "nothing is delivered before Initialize";
    Open();
    std::vector<std::pair<std::string, std::string>> packets;
    // The senders cycle through S0@G to S6@G, and each packet is i % 9 zero bytes followed by byte
    // i. For example, i = 10 gives "S3@G" with one zero byte and then 10.
    for (int i = 0; i < 200; ++i)
        packets.emplace_back("S" + std::to_string(i % 7) + "@G",
                             std::string(static_cast<std::size_t>(i % 9), '\0') +
                                 static_cast<char>(i));
    packets.emplace_back("Empty@G", std::string());
    uint64_t nLastTicket = 0;
    for (const auto& [strSender, data] : packets)
        nLastTicket = m_Control.Deliver(strSender, data);
    // Delivery keeps order, so waiting for the last ticket covers every packet before it.
    ASSERT_TRUE(m_Control.WaitDelivered(nLastTicket));

    const auto received = m_Receiver.Take();
    ASSERT_EQ(received.size(), packets.size());
    for (std::size_t i = 0; i < received.size(); ++i)
    {
        EXPECT_EQ(received[i].strSender, packets[i].first) << i;
        EXPECT_EQ(received[i].Data, packets[i].second) << i;
        EXPECT_NE(received[i].ThreadId, std::this_thread::get_id());
    }
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_CALLBACK), static_cast<int32_t>(packets.size()));
}

TEST_F(FakeNetBlockTest, NoCallbackRunsOnceDeinitializeHasReturned)
{
    Open();
    m_Receiver.SetSlow(true);
    // With 1 ms per callback, 300 packets make a backlog of about 300 ms, which Deinitialize has
    // to interrupt.
    for (int i = 0; i < 300; ++i)
        m_Control.Deliver("Store@Zone1", Report(i));
    // Waiting for the first packet makes sure delivery has started before the library is closed.
    ASSERT_TRUE(m_Receiver.WaitForCount(1));
    m_pGenerator->ReleaseNetworkInterface(m_pInterface);
    m_Proxy.Uninitialize();
    // Marked only after Uninitialize has returned, so any callback from here on counts as late.
    m_Receiver.MarkClosed();
    EXPECT_FALSE(m_Control.IsDelivering());
    EXPECT_EQ(m_Control.Deliver("Store@Zone1", Report(1)), 0u);
    // A delivery thread that outlived Deinitialize would be caught here.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_Receiver.GetLateCalls(), 0);
    EXPECT_LT(m_Receiver.GetCount(), 300u) << "expected Deinitialize to cut the stream short";
}

TEST_F(FakeNetBlockTest, ReleasedInterfaceReceivesNothing)
{
    Open();
    m_pGenerator->ReleaseNetworkInterface(m_pInterface);
    // The packet is still taken and processed, but it is dropped instead of reaching the callback.
    EXPECT_TRUE(m_Control.DeliverAndWait("Store@Zone1", Report(3)));
    EXPECT_EQ(m_Receiver.GetCount(), 0u);
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_DROPPED), 1);
    EXPECT_EQ(m_Control.GetCount(FAKENET_COUNT_CALLBACK), 0);
}

TEST_F(FakeNetBlockTest, ScriptedServerWalksThroughStartAndClose)
{
    const std::string strScript = m_TempDir.Write(
        "servers.ini",
        "[Store@Zone1]\nInitialState=1\nStartDelayMs=30   ; as in the README\nCloseDelayMs=30\n");
    std::string strError;
    ASSERT_TRUE(m_Control.LoadScript(strScript, &strError)) << strError;
    Open();

    Send("Store@Zone1", kQuery);
    ASSERT_TRUE(m_Receiver.WaitForCount(1));
    // Close applies only from state 3, so at state 1 it is answered with 1 and nothing changes.
    Send("Store@Zone1", kClose); // not running: answered, nothing changes
    ASSERT_TRUE(m_Receiver.WaitForCount(2));
    Send("Store@Zone1", kStart);
    // Start shows 2 at once, and then 3 is reported unasked after 30 ms, making four answers in
    // all.
    ASSERT_TRUE(m_Receiver.WaitForCount(4)) << "Starting, then StartOK unasked";
    EXPECT_TRUE(WaitForServerState("Store@Zone1", 3));
    // A start while already running is answered with 3. The close that follows shows 4 at once and
    // 5 after its delay, so the answers read 1 1 2 3 3 4 5.
    Send("Store@Zone1", kStart); // already running
    Send("Store@Zone1", kClose);
    ASSERT_TRUE(m_Receiver.WaitForCount(7));
    EXPECT_TRUE(WaitForServerState("Store@Zone1", 5));

    const std::vector<std::string> expected = {Report(1), Report(1), Report(2), Report(3),
                                               Report(3), Report(4), Report(5)};
    const auto received = m_Receiver.Take();
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < received.size(); ++i)
    {
        EXPECT_EQ(received[i].strSender, "Store@Zone1");
        EXPECT_EQ(received[i].Data, expected[i]) << i;
    }

    Send("Store@Zone1", kExit);
    Send("Store@Zone1", kQuery);
    // Exit gets no answer, and after it the query gets none either.
    EXPECT_TRUE(TakeAnswersUpToMarker().empty()) << "an exited launch server answers nothing";
    EXPECT_EQ(m_Control.GetServerCommandCount("Store@Zone1", 4), 1);
    // The start count is 2 because the ignored second start was counted too.
    EXPECT_EQ(m_Control.GetServerCommandCount("Store@Zone1", 2), 2);
}

TEST_F(FakeNetBlockTest, ScriptedServersAnswerOnlyWellFormedCommandsToTheirOwnName)
{
    const std::string strScript =
        m_TempDir.Write("servers.ini", "[Quiet@G]\nSilent=1\nStartDelayMs=0\n\n[Odd@G]"
                                       "\nInitialState=256\n[Zero@G]\nInitialState=0\n");
    ASSERT_TRUE(m_Control.LoadScript(strScript));
    Open();

    // Quiet@G is silent and has no delay, so it reaches 3 without sending a single report.
    Send("Quiet@G", kStart);
    Send("quiet@G", kQuery);         // names are exact
    Send("Nobody@G", kQuery);        // not scripted
    Send("Odd@G", Bytes({1, 2, 1})); // not a launch header
    // Neither malformed command gets an answer, and neither is counted.
    Send("Odd@G", Bytes({1, 1}));    // too short
    EXPECT_TRUE(TakeAnswersUpToMarker().empty());
    EXPECT_TRUE(WaitForServerState("Quiet@G", 3)) << "a silent server still changes state";

    Send("Odd@G", Bytes({1, 1, 1, 9, 9})); // trailing bytes are ignored
    // Zero@G is at state 0, not 1, so its start changes nothing and is answered with 0.
    Send("Zero@G", kStart);                // start only from WaitToStart
    const auto answers = TakeAnswersUpToMarker();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].strSender, "Odd@G");
    EXPECT_EQ(answers[0].Data, Report(256));
    EXPECT_EQ(answers[1].strSender, "Zero@G");
    EXPECT_EQ(answers[1].Data, Report(0));
}

TEST_F(FakeNetBlockTest, BadScriptsAreRefusedWithTheFileAndKeyNamed)
{
    struct tagCase
    {
        const char* szText;
        const char* szMentions;
    };
    const tagCase cases[] = {
        {"[A@G]\nStartDelay=5\n", "StartDelay"},
        {"[A@G]\nInitialState=three\n", "InitialState"},
        {"[A@G]\nStartDelayMs=-1\n", "StartDelayMs"},
        {"[A@G]\nCloseDelayMs=1.5\n", "CloseDelayMs"},
        {"[A@G]\nSilent=2\n", "Silent"},
        {"InitialState=1\n[A@G]\nSilent=0\n", "InitialState"},
        {"[A@G]\nSilent=1\n[B@G]\nSilent=1\n[A@G]\nSilent=0\n", "[A@G]"},
        {"[A@G]\nthis line is no key\n", ":2"},
    };
    for (const tagCase& c : cases)
    {
        SCOPED_TRACE(c.szText);
        const std::string strScript = m_TempDir.Write("bad.ini", c.szText);
        std::string strError;
        EXPECT_FALSE(m_Control.LoadScript(strScript, &strError));
        EXPECT_NE(strError.find(strScript), std::string::npos) << strError;
        EXPECT_NE(strError.find(c.szMentions), std::string::npos) << strError;
    }
    std::string strError;
    EXPECT_FALSE(m_Control.LoadScript(m_TempDir.Path() + "/missing.ini", &strError));
    EXPECT_NE(strError.find("missing.ini"), std::string::npos) << strError;

    // The same file through the environment makes Initialize fail.
    ::setenv(kFakeNetScriptEnv, m_TempDir.Write("bad.ini", "[A@G]\nSilent=7\n").c_str(), 1);
    // A script loaded from the environment at Initialize makes the whole opening fail when it is
    // bad.
    EXPECT_FALSE(m_Proxy.Initialize());
}

TEST_F(FakeNetBlockTest, EnvironmentScriptAndLogTraceTheWholeExchange)
{
    const std::string strLog = m_TempDir.Path() + "/net.log";
    ::setenv(kFakeNetScriptEnv,
             m_TempDir.Write("servers.ini", "[Store@Zone1]\nStartDelayMs=10\n").c_str(), 1);
    ::setenv(kFakeNetLogEnv, strLog.c_str(), 1);
    Open("Launcher");
    Send("Store@Zone1", kStart);
    // Both reports, Starting and then StartOK after 10 ms, must arrive before Uninitialize closes
    // the log.
    ASSERT_TRUE(m_Receiver.WaitForCount(2));
    Send("Other@Zone1", Bytes({}));
    m_pGenerator->ReleaseNetworkInterface(m_pInterface);
    m_Proxy.Uninitialize();

    // Data is logged as hexadecimal bytes, and empty data as "-". The answers appear as RECV lines
    // in the order they were delivered.
    const std::vector<std::string> expected = {
        "INIT ok",
        "QUERY INetworkInterfaceGenerator ok",
        "CREATE Launcher ok",
        "CALLBACK",
        "SEND Store@Zone1 010102",
        "RECV Store@Zone1 010102000000",
        "RECV Store@Zone1 010103000000",
        "SEND Other@Zone1 -",
        "RELEASE",
        "DEINIT",
    };
    const auto lines = ReadLines(strLog);
    ASSERT_EQ(lines.size(), expected.size());
    // Each line is a millisecond stamp followed by the event, and the stamps must never decrease.
    const std::regex lineFormat("^([0-9]+) (.*)$");
    long long nPrevious = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, lineFormat)) << lines[i];
        EXPECT_EQ(match[2].str(), expected[i]);
        const long long nMs = std::stoll(match[1].str());
        EXPECT_GE(nMs, nPrevious) << "monotonic";
        nPrevious = nMs;
    }
}
