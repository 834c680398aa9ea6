// The library's I/O thread run in this process with a poller that counts its
// wake-ups or fails: a peer that stops reading, and a thread that stops on an
// error nobody expected.
#include <cerrno>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"
#include "netblock/NetBlockCore.h"
#include "netblock/NetBlockFixture.h"
#include "netblock/RawDealer.h"
#include "support/netblock/CountingPoller.h"

using namespace quillmoor::netblock;
using namespace netblocktest;

namespace
{

std::size_t CountOf(const std::string& strText, const std::string& strNeedle)
{
    std::size_t nCount = 0;
    for (auto n = strText.find(strNeedle); n != std::string::npos;
         n = strText.find(strNeedle, n + 1))
        ++nCount;
    return nCount;
}

class NetBlockIoThread : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strKeyDir = m_Dir.Path() + "/keys";
        ASSERT_EQ(::mkdir(m_strKeyDir.c_str(), 0700), 0);
        for (const auto& strNode : {kLauncher, kOps, kStore})
        {
            std::string strMessage;
            ASSERT_EQ(WriteCurveKeyPair(m_strKeyDir, strNode, false, strMessage),
                      EKeyWriteResult::Written)
                << strMessage;
        }
        m_strEndpoint = LoopbackEndpoint(FreeLoopbackPort());
        tagTestNet Net;
        Net.Endpoints[kStore] = m_strEndpoint;
        Net.Allow[kStore] = {kLauncher, kOps};
        Net.strExtra = "HighWaterMark = 10\nPeerQueueLimit = 20\nSendQueueLimit = 100\n";
        std::string strError;
        ASSERT_TRUE(LoadNetBlockSettings(WriteSettings(m_Dir.Path(), Net), m_Settings, strError))
            << strError;
    }

    INetworkInterface* OpenStore()
    {
        m_pCore = std::make_unique<CNetBlockCore>(m_Settings, m_Poller);
        std::string strError;
        EXPECT_TRUE(m_pCore->Start(strError)) << strError;
        INetworkInterface* pStore = m_pCore->OpenNode(kStore);
        if (pStore != nullptr)
            m_AtStore.Attach(pStore);
        return pStore;
    }

    // Until the listener has heard Peer, and so can answer it.
    void Greet(CRawDealer& Peer, const std::string& strName)
    {
        ASSERT_TRUE(WaitUntil([&] {
            Peer.Send("hello from " + strName);
            return m_AtStore.CountFrom(strName, "hello from " + strName) > 0;
        }));
    }

    CStderrCapture m_Log;
    CTempDir m_Dir;
    std::string m_strKeyDir;
    std::string m_strEndpoint;
    tagNetBlockSettings m_Settings;
    CReceiver m_AtStore;
    CCountingPoller m_Poller;
    std::unique_ptr<CNetBlockCore> m_pCore; // stopped before the poller and the receiver go
};

TEST_F(NetBlockIoThread, PeerThatStopsReadingLosesOnlyItsOwnMessagesAndLetsTheThreadSleep)
{
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    CRawDealer Stuck(m_strEndpoint, kOps, m_strKeyDir, kOps, kStore, true);
    CRawDealer Reader(m_strEndpoint, kLauncher, m_strKeyDir, kLauncher, kStore);
    ASSERT_NO_FATAL_FAILURE(Greet(Stuck, kOps));
    ASSERT_NO_FATAL_FAILURE(Greet(Reader, kLauncher));

    // Ops never reads: its socket buffers, libzmq's pipe and then the library fill up.
    const std::string strFull = "\"Ops\" has not taken the 20 messages that wait for it";
    const std::string strBig(60000, 'x');
    for (int i = 0; i < 3000 && (i % 20 != 0 || m_Log.Text().find(strFull) == std::string::npos);
         ++i)
    {
        Send(pStore, kOps, strBig);
        if (i % 10 == 9)
            std::this_thread::sleep_for(2ms); // lets the I/O thread keep up with the caller
    }
    ASSERT_TRUE(m_Log.WaitForText(strFull, 2s));
    // The kernel's buffers may still grow and take a few, so the share may
    // open for a moment: sent without a pause, it is soon used up again.
    bool bRefused = false;
    for (int i = 0; i < 100 && !bRefused; ++i)
        bRefused = !Send(pStore, kOps, strBig);
    EXPECT_TRUE(bRefused) << "the stuck peer's share is used up";

    // Everybody else still gets through, every message and in order (in
    // batches within its own share of 20).
    for (int nBatch = 0; nBatch < 5; ++nBatch)
    {
        for (int i = nBatch * 10; i < nBatch * 10 + 10; ++i)
            EXPECT_TRUE(Send(pStore, kLauncher, "m" + std::to_string(i))) << i;
        for (int i = nBatch * 10; i < nBatch * 10 + 10; ++i)
            ASSERT_EQ(Reader.ReceiveWithin(5s), "m" + std::to_string(i));
    }

    // With a full pipe left over, the thread still sleeps between its tries.
    const uint64_t nBefore = m_Poller.Wakeups();
    std::this_thread::sleep_for(1s);
    const uint64_t nWakeups = m_Poller.Wakeups() - nBefore;
    std::printf("I/O thread wake-ups in 1 s with a peer that does not read: %llu\n",
                static_cast<unsigned long long>(nWakeups));
    EXPECT_LT(nWakeups, 40u) << "the I/O thread keeps waking for a peer that does not read";

    for (int i = 0; i < 100; ++i)
        Send(pStore, kOps, strBig);
    m_pCore.reset();
    const std::string strText = m_Log.Text();
    EXPECT_EQ(CountOf(strText, strFull), 1u) << "said once for the whole while, not per message";
    EXPECT_EQ(strText.find(" 0 refused at PeerQueueLimit"), std::string::npos)
        << "the closing line counts the refusals";
}
TEST_F(NetBlockIoThread, SendDataSaysFalseOnceTheThreadHasStoppedOnAnError)
{
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    CRawDealer Reader(m_strEndpoint, kLauncher, m_strKeyDir, kLauncher, kStore);
    ASSERT_NO_FATAL_FAILURE(Greet(Reader, kLauncher));

    m_Poller.FailNextPoll(EFAULT);
    Send(pStore, kLauncher, "wakes the thread for its failing wait");
    const std::string strStopped = "the I/O thread stops after an error: Bad address";
    ASSERT_TRUE(m_Log.WaitForText(strStopped));
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(Send(pStore, kLauncher, "after")) << i;
    for (std::string strGot = Reader.ReceiveWithin(200ms); !strGot.empty();
         strGot = Reader.ReceiveWithin(200ms))
        EXPECT_NE(strGot, "after") << "a message that SendData refused left anyway";
    m_pCore.reset(); // and the library still closes
    const std::string strText = m_Log.Text();
    EXPECT_EQ(CountOf(strText, "netblock: error:"), 1u) << "one line says it all:\n" << strText;
    EXPECT_NE(strText.find(strStopped + "; nothing is sent or received from now on"),
              std::string::npos)
        << strText;
}
} // namespace
