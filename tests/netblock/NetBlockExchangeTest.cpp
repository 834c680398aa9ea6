// Nodes of the real library, loaded with dlopen through the launcher's proxy,
// exchanging messages on loopback with and without CURVE.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "netblock/NetBlockFixture.h"
#include "network/NetworkClientWatch.h"

using namespace netblocktest;
using namespace std::chrono_literals;

namespace
{
// A third listener which, according to SetUp, accepts both Launcher and Store; Store accepts
// Launcher only.
const std::string kWeb = "Web@Zone1";
// Opaque payloads with explicit lengths, so every byte, including zeros, is part of the string.
const std::string kStartCommand("\x01\x01\x02", 3);
const std::string kStartOkReport("\x01\x01\x03\x00\x00\x00", 6);

// szName becomes the test-name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P.
struct tagExchangeCase
{
    const char* szName;
    bool bCurve;
    bool bSeparateInstances; // each node in its own copy of the library, else all in one
};

class NetBlockExchange : public ::testing::TestWithParam<tagExchangeCase>
{
protected:
    // Every test gets fresh loopback ports, keys and a settings file in its own temporary folder.
    // Launcher has no endpoint, so it only connects out.
    void SetUp() override
    {
        m_Net.bCurve = GetParam().bCurve;
        m_Net.Endpoints[kStore] = LoopbackEndpoint(FreeLoopbackPort());
        m_Net.Endpoints[kWeb] = LoopbackEndpoint(FreeLoopbackPort());
        m_Net.Allow[kStore] = {kLauncher};
        m_Net.Allow[kWeb] = {kLauncher, kStore};
        MakeKeys(m_Dir.Path() + "/keys", {kLauncher, kStore, kWeb});
        m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    }

    INetworkInterface* Open(const std::string& strName)
    {
        // With separate instances each node name gets its own block. Otherwise every node is
        // opened in the one block stored under "shared".
        const std::string strInstance = GetParam().bSeparateInstances ? strName : "shared";
        // operator[] has already inserted the null entry, so the folder number counts it: the
        // first block uses lib-1, the second lib-2, and no copy overwrites another.
        auto& pBlock = m_Blocks[strInstance];
        if (!pBlock)
            pBlock = std::make_unique<CLoadedBlock>(
                m_Dir.Path() + "/lib-" + std::to_string(m_Blocks.size()), m_strSettings);
        INetworkInterface* pInterface = pBlock->Open(strName);
        if (pInterface != nullptr)
            m_Receivers[strName].Attach(pInterface);
        return pInterface;
    }

    // operator[] creates an empty receiver on first use, so this is valid even for a node that
    // failed to open.
    CReceiver& Received(const std::string& strName) { return m_Receivers[strName]; }

    CTempDir m_Dir;
    tagTestNet m_Net;
    std::string m_strSettings;
    std::map<std::string, CReceiver> m_Receivers; // outlive the libraries that call them
    // Context for the client-watch callback. pStore lets it reply, and csEvents guards Events
    // because the test thread reads them while the library may add to them.
    struct tagClientEvents
    {
        INetworkInterface* pStore = nullptr;
        std::mutex csEvents;
        std::vector<std::pair<std::string, int32_t>> Events;
    } m_ClientEvents; // outlives them too: a failed test leaves its callback set
    // Declared last, so it is destroyed first and the libraries shut down before the receivers and
    // m_ClientEvents they call into.
    std::map<std::string, std::unique_ptr<CLoadedBlock>> m_Blocks;
};

TEST_P(NetBlockExchange, TwoNodesExchangeExactBytesBothWays)
{
    INetworkInterface* pStore = Open(kStore);
    INetworkInterface* pLauncher = Open(kLauncher);
    ASSERT_NE(pStore, nullptr);
    ASSERT_NE(pLauncher, nullptr);

    ASSERT_TRUE(
        SendUntil(pLauncher, kStore, kStartCommand, [&] { return Received(kStore).Count() > 0; }));
    const std::string strZeros("\x00\x01\x00\xff\x00", 5);
    const std::string strLarge(60000, '\0');
    ASSERT_TRUE(Send(pStore, kLauncher, kStartOkReport));
    ASSERT_TRUE(Send(pStore, kLauncher, strZeros));
    ASSERT_TRUE(Send(pStore, kLauncher, strLarge));
    ASSERT_TRUE(Send(pLauncher, kStore, strZeros));
    // Launcher gets exactly three messages. Store may hold several copies of kStartCommand from
    // the retries, so it is checked per message.
    ASSERT_TRUE(Received(kLauncher).WaitForCount(3));
    ASSERT_TRUE(Received(kStore).WaitFor(kLauncher, strZeros));

    const auto AtLauncher = Received(kLauncher).Snapshot();
    ASSERT_EQ(AtLauncher.size(), 3u);
    EXPECT_EQ(AtLauncher[0].strSender, kStore);
    EXPECT_EQ(AtLauncher[0].strData, kStartOkReport);
    EXPECT_EQ(AtLauncher[1].strData, strZeros);
    EXPECT_EQ(AtLauncher[2].strData, strLarge);
    // The context is the receiver that Attach registered, not a copy.
    EXPECT_EQ(AtLauncher[0].pContext, &Received(kLauncher));
    for (const auto& Message : Received(kStore).Snapshot())
    {
        EXPECT_EQ(Message.strSender, kLauncher);
        EXPECT_TRUE(Message.strData == kStartCommand || Message.strData == strZeros);
        EXPECT_EQ(Message.pContext, &Received(kStore));
    }
}

TEST_P(NetBlockExchange, ThreeNodesEachReachTheOthersUnderTheirNames)
{
    INetworkInterface* pStore = Open(kStore);
    INetworkInterface* pWeb = Open(kWeb);
    INetworkInterface* pLauncher = Open(kLauncher);
    ASSERT_NE(pStore, nullptr);
    ASSERT_NE(pWeb, nullptr);
    ASSERT_NE(pLauncher, nullptr);

    // The launcher opens connections to both; Store also connects to Web, which allows it.
    ASSERT_TRUE(
        SendUntil(pLauncher, kStore, "to store", [&] { return Received(kStore).Count() > 0; }));
    ASSERT_TRUE(SendUntil(pLauncher, kWeb, "to web", [&] { return Received(kWeb).Count() > 0; }));
    // CountFrom is used because Web already holds Launcher's messages, so Count() > 0 would hold
    // at once.
    ASSERT_TRUE(SendUntil(pStore, kWeb, "store to web",
                          [&] { return Received(kWeb).CountFrom(kStore, "store to web") > 0; }));
    // Replies go back over the connections that the others opened.
    ASSERT_TRUE(Send(pStore, kLauncher, "from store"));
    ASSERT_TRUE(Send(pWeb, kLauncher, "from web"));
    ASSERT_TRUE(Send(pWeb, kStore, "web to store"));
    EXPECT_TRUE(Received(kLauncher).WaitFor(kStore, "from store"));
    EXPECT_TRUE(Received(kLauncher).WaitFor(kWeb, "from web"));
    EXPECT_TRUE(Received(kStore).WaitFor(kWeb, "web to store"));
    // Nothing Launcher sent to Store may be attributed to Web.
    EXPECT_EQ(Received(kStore).CountFrom(kWeb, "to store"), 0u);
    for (const auto& Message : Received(kWeb).Snapshot())
        EXPECT_TRUE(Message.strSender == kLauncher || Message.strSender == kStore)
            << Message.strSender;
}

TEST_P(NetBlockExchange, MessagesArriveOnceAndInOrder)
{
    INetworkInterface* pStore = Open(kStore);
    INetworkInterface* pLauncher = Open(kLauncher);
    ASSERT_NE(pStore, nullptr);
    ASSERT_NE(pLauncher, nullptr);
    ASSERT_TRUE(
        SendUntil(pLauncher, kStore, "hello", [&] { return Received(kStore).Count() > 0; }));
    // Launcher receives only the "r" replies, so their count is exact. Store also holds one or
    // more "hello" from SendUntil, which the filter on 'n' leaves out.
    constexpr int kMessages = 500;
    for (int i = 0; i < kMessages; ++i)
    {
        ASSERT_TRUE(Send(pLauncher, kStore, "n" + std::to_string(i)));
        ASSERT_TRUE(Send(pStore, kLauncher, "r" + std::to_string(i)));
    }
    ASSERT_TRUE(Received(kLauncher).WaitForCount(kMessages));
    // Waiting for the last "n" message is enough because the order is checked afterwards.
    ASSERT_TRUE(Received(kStore).WaitFor(kLauncher, "n" + std::to_string(kMessages - 1)));
    const auto AtLauncher = Received(kLauncher).Snapshot();
    ASSERT_EQ(AtLauncher.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(AtLauncher[i].strData, "r" + std::to_string(i));
    std::vector<std::string> AtStore;
    for (const auto& Message : Received(kStore).Snapshot())
        if (Message.strData[0] == 'n')
            AtStore.push_back(Message.strData);
    ASSERT_EQ(AtStore.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(AtStore[i], "n" + std::to_string(i));
}

// Every combination of CURVE on or off with one shared or separate library instances.
const tagExchangeCase kExchangeCases[] = {
    {"CurveOneInstance", true, false},
    {"CurveSeparateInstances", true, true},
    {"NoSecurityOneInstance", false, false},
    {"NoSecuritySeparateInstances", false, true},
};

// What a launch server relies on to tell a launcher its state as soon as it
// (re)connects: the news comes once the client can be answered, and goes with
// its connection.
TEST_P(NetBlockExchange, AListenerHearsWhichClientsAreConnectedAndCanAnswerAtOnce)
{
    // The launcher first, so that its receiver is in place before it can
    // connect: a report that came earlier would be dropped on its side.
    INetworkInterface* pLauncher = Open(kLauncher);
    ASSERT_NE(pLauncher, nullptr);
    INetworkInterface* pStore = Open(kStore);
    ASSERT_NE(pStore, nullptr);
    // Queried from the block that holds Store, which is the node being watched.
    auto* pWatch = static_cast<INetworkClientWatch*>(
        m_Blocks[GetParam().bSeparateInstances ? kStore : "shared"]->Query(
            kNetworkClientWatchName));
    ASSERT_NE(pWatch, nullptr);
    // Set before the callback is registered, so the first event can already reply.
    m_ClientEvents.pStore = pStore;
    ASSERT_TRUE(pWatch->SetClientCallback(
        pStore,
        [](const char* szClient, int32_t nConnected, void* pContext) {
            auto* pSeen = static_cast<tagClientEvents*>(pContext);
            if (nConnected != 0)
                Send(pSeen->pStore, szClient, kStartOkReport);
            std::lock_guard<std::mutex> Guard(pSeen->csEvents);
            pSeen->Events.emplace_back(szClient, nConnected);
        },
        &m_ClientEvents));
    // Returns a copy taken under the lock, so comparisons never race the callback.
    auto Events = [&] {
        std::lock_guard<std::mutex> Guard(m_ClientEvents.csEvents);
        return m_ClientEvents.Events;
    };

    // The launcher says nothing: its connection alone is news, and the answer arrives.
    ASSERT_TRUE(Received(kLauncher).WaitFor(kStore, kStartOkReport));
    EXPECT_EQ(Events(), (std::vector<std::pair<std::string, int32_t>>{{kLauncher, 1}}));

    // Releasing Launcher's interface should make Store report the disconnect, which is polled for
    // up to 10 s.
    m_Blocks[GetParam().bSeparateInstances ? kLauncher : "shared"]->Release(pLauncher);
    const auto tDeadline = std::chrono::steady_clock::now() + 10s;
    while (Events().size() < 2 && std::chrono::steady_clock::now() < tDeadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Events(),
              (std::vector<std::pair<std::string, int32_t>>{{kLauncher, 1}, {kLauncher, 0}}));
    // Later calls into m_ClientEvents stop only here; a failed assertion above skips this line.
    pWatch->SetClientCallback(pStore, nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NetBlockExchange, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });
} // namespace
