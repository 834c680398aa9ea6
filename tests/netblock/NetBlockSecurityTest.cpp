// What a listening node of the real library lets through when a client has no
// key, a key it does not allow, claims another node's name, or connects twice,
// and what a connecting node does with a listener holding the wrong key.
// In every case nothing gets through and the case is logged.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "netblock/CurveKeys.h"
#include "netblock/NetBlockFixture.h"
#include "netblock/RawDealer.h"

using namespace quillmoor::netblock;
using namespace netblocktest;

namespace
{
const std::string kStranger = "Stranger";
const std::string kSecret = "intruder payload";

class NetBlockSecurity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strKeyDir = m_Dir.Path() + "/keys";
        MakeKeys(m_strKeyDir, {kLauncher, kOps, kStore, kStranger});
        m_strEndpoint = LoopbackEndpoint(FreeLoopbackPort());
        m_Net.Endpoints[kStore] = m_strEndpoint;
        m_Net.Allow[kStore] = {kLauncher, kOps};
        m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    }

    // The listener under test, in its own copy of the library.
    INetworkInterface* OpenStore()
    {
        m_pStoreBlock = std::make_unique<CLoadedBlock>(m_Dir.Path() + "/store", m_strSettings);
        INetworkInterface* pStore = m_pStoreBlock->Open(kStore);
        if (pStore != nullptr)
            m_AtStore.Attach(pStore);
        return pStore;
    }

    INetworkInterface* OpenLauncher()
    {
        m_pLauncherBlock =
            std::make_unique<CLoadedBlock>(m_Dir.Path() + "/launcher", m_strSettings);
        INetworkInterface* pLauncher = m_pLauncherBlock->Open(kLauncher);
        if (pLauncher != nullptr)
            m_AtLauncher.Attach(pLauncher);
        return pLauncher;
    }

    void ExpectNothingFromIntruder()
    {
        // Give a message that slipped through time to arrive before looking.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(m_AtStore.CountFrom(kLauncher, kSecret) + m_AtStore.CountFrom(kOps, kSecret), 0u);
        for (const auto& Message : m_AtStore.Snapshot())
            EXPECT_NE(Message.strData, kSecret) << "from " << Message.strSender;
    }

    CStderrCapture m_Log;
    CTempDir m_Dir;
    std::string m_strKeyDir;
    std::string m_strEndpoint;
    tagTestNet m_Net;
    std::string m_strSettings;
    CReceiver m_AtStore;
    CReceiver m_AtLauncher;
    std::unique_ptr<CLoadedBlock> m_pStoreBlock;
    std::unique_ptr<CLoadedBlock> m_pLauncherBlock;
};

TEST_F(NetBlockSecurity, ClientWithoutAKeyIsRefused)
{
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    CRawDealer Intruder(m_strEndpoint, kLauncher);
    Intruder.SendFor(kSecret, 300ms);
    // libzmq reports a mechanism mismatch or a broken pipe, depending on who notices first.
    EXPECT_TRUE(m_Log.WaitForText("node Store@Zone1: a client failed the handshake"));
    ExpectNothingFromIntruder();
}

TEST_F(NetBlockSecurity, KeyThatIsNotAllowedIsRefused)
{
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    CRawDealer Intruder(m_strEndpoint, kLauncher, m_strKeyDir, kStranger, kStore);
    Intruder.SendFor(kSecret, 300ms);
    EXPECT_TRUE(m_Log.WaitForText(
        "node Store@Zone1 refused a connection from \"127.0.0.1\": key not allowed"));
    std::string strStrangerKey;
    strStrangerKey = EncodeCurveKey(ReadKey(PublicKeyFileName(m_strKeyDir, kStranger), false));
    EXPECT_NE(m_Log.Text().find(strStrangerKey), std::string::npos)
        << "the log names the refused key";
    ExpectNothingFromIntruder();
}

TEST_F(NetBlockSecurity, RoutingIdClaimingAnotherNodesNameIsDropped)
{
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    // Ops holds an allowed key but calls itself Launcher.
    CRawDealer Intruder(m_strEndpoint, kLauncher, m_strKeyDir, kOps, kStore);
    Intruder.SendFor(kSecret, 300ms);
    EXPECT_TRUE(m_Log.WaitForText(
        "node Store@Zone1 dropped a message: routing id \"Launcher\" does not match "
        "the name bound to the sender's key, \"Ops\""));
    ExpectNothingFromIntruder();
    // And what is meant for Launcher does not go to whoever holds its routing id.
    Send(pStore, kLauncher, "for the launcher only");
    EXPECT_EQ(Intruder.ReceiveWithin(300ms), "");
}

struct tagTakeoverCase
{
    const char* szName;
    bool bSquatterFirst; // else the genuine Launcher is connected when Ops claims its name
};

class NetBlockNameTakeover : public NetBlockSecurity,
                             public ::testing::WithParamInterface<tagTakeoverCase>
{
};

TEST_P(NetBlockNameTakeover, AnotherAllowedClientCannotTakeOrLockOutAName)
{
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    INetworkInterface* pLauncher = nullptr;
    auto ConnectGenuine = [&] {
        pLauncher = OpenLauncher();
        ASSERT_NE(pLauncher, nullptr);
        ASSERT_TRUE(SendUntil(pLauncher, kStore, "genuine", [&] {
            return m_AtStore.CountFrom(kLauncher, "genuine") > 0;
        })) << "the genuine Launcher was locked out";
    };
    if (!GetParam().bSquatterFirst)
    {
        ASSERT_NO_FATAL_FAILURE(ConnectGenuine());
    }

    // Ops holds an allowed key of its own and calls itself Launcher.
    CRawDealer Squatter(m_strEndpoint, kLauncher, m_strKeyDir, kOps, kStore);
    Squatter.SendFor(kSecret, 300ms);
    if (GetParam().bSquatterFirst)
    {
        // Its messages show that the ROUTER gave it the routing id "Launcher".
        ASSERT_TRUE(m_Log.WaitForText("routing id \"Launcher\" does not match the name bound to "
                                      "the sender's key, \"Ops\""));
        ASSERT_NO_FATAL_FAILURE(ConnectGenuine());
    }

    ExpectNothingFromIntruder();
    ASSERT_TRUE(Send(pStore, kLauncher, "for the launcher only"));
    EXPECT_TRUE(m_AtLauncher.WaitFor(kStore, "for the launcher only"));
    EXPECT_EQ(Squatter.ReceiveWithin(300ms), "");
    EXPECT_TRUE(SendUntil(pLauncher, kStore, "still here",
                          [&] { return m_AtStore.CountFrom(kLauncher, "still here") > 0; }));
    for (const auto& Message : m_AtStore.Snapshot())
        EXPECT_EQ(Message.strSender, kLauncher) << Message.strData;
}

const tagTakeoverCase kTakeoverCases[] = {
    {"SquatterFirst", true},
    {"GenuineFirst", false},
};

INSTANTIATE_TEST_SUITE_P(Order, NetBlockNameTakeover, ::testing::ValuesIn(kTakeoverCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

TEST_F(NetBlockSecurity, SecondConnectionUnderAConnectedNameIsRefused)
{
    INetworkInterface* pStore = OpenStore();
    INetworkInterface* pLauncher = OpenLauncher();
    ASSERT_NE(pStore, nullptr);
    ASSERT_NE(pLauncher, nullptr);
    ASSERT_TRUE(SendUntil(pLauncher, kStore, "genuine",
                          [&] { return m_AtStore.CountFrom(kLauncher, "genuine") > 0; }));

    // The same name with the very same key, from somewhere else.
    CRawDealer Intruder(m_strEndpoint, kLauncher, m_strKeyDir, kLauncher, kStore);
    Intruder.SendFor(kSecret, 300ms);
    EXPECT_TRUE(m_Log.WaitForText(
        "node Store@Zone1 refused a connection from \"127.0.0.1\": node already connected"));
    ExpectNothingFromIntruder();
    // Replies still reach the first connection, and only it.
    Send(pStore, kLauncher, "reply");
    EXPECT_TRUE(m_AtLauncher.WaitFor(kStore, "reply"));
    EXPECT_EQ(Intruder.ReceiveWithin(200ms), "");
}

TEST_F(NetBlockSecurity, ListenerWithTheWrongKeyGetsNothing)
{
    // An impostor listens where Store@Zone1 should, with a key pair of its own.
    zmq::context_t Context;
    zmq::socket_t Impostor(Context, zmq::socket_type::router);
    Impostor.set(zmq::sockopt::linger, 0);
    Impostor.set(zmq::sockopt::curve_server, 1);
    Impostor.set(zmq::sockopt::curve_secretkey,
                 zmq::buffer(ReadKey(SecretKeyFileName(m_strKeyDir, kStranger), true)));
    Impostor.bind(m_strEndpoint);

    INetworkInterface* pLauncher = OpenLauncher();
    ASSERT_NE(pLauncher, nullptr);
    // Long enough to pass the grace that a first connection gets.
    const auto tEnd = std::chrono::steady_clock::now() + 1500ms;
    int nReceived = 0;
    while (std::chrono::steady_clock::now() < tEnd)
    {
        Send(pLauncher, kStore, kSecret);
        zmq::pollitem_t Item{Impostor.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&Item, 1, 20ms) > 0)
        {
            zmq::message_t Message;
            while (Impostor.recv(Message, zmq::recv_flags::dontwait))
                ++nReceived;
        }
    }
    EXPECT_EQ(nReceived, 0);
    EXPECT_TRUE(m_Log.WaitForText("node Launcher: the handshake with Store@Zone1"));
    EXPECT_TRUE(m_Log.WaitForText("node Launcher dropped"));
    EXPECT_TRUE(m_Log.WaitForText("Store@Zone1 at " + m_strEndpoint +
                                  " is not connected; message dropped"));
}

struct tagKeyModeCase
{
    const char* szName;
    const char* szNode;
    mode_t nMode;
};

class NetBlockSecretKeyMode : public NetBlockSecurity,
                              public ::testing::WithParamInterface<tagKeyModeCase>
{
};

TEST_P(NetBlockSecretKeyMode, NodeWithAReadableSecretKeyDoesNotOpen)
{
    const std::string strFile = SecretKeyFileName(m_strKeyDir, GetParam().szNode);
    ASSERT_EQ(::chmod(strFile.c_str(), GetParam().nMode), 0);
    CLoadedBlock Block(m_Dir.Path() + "/lib", m_strSettings);
    ASSERT_TRUE(Block.IsInitialized());
    EXPECT_EQ(Block.Open(GetParam().szNode), nullptr);
    EXPECT_TRUE(m_Log.WaitForText("cannot open node " + std::string(GetParam().szNode) +
                                  ": the secret key file " + strFile +
                                  " may be read by other users"));
    EXPECT_NE(m_Log.Text().find("chmod 600"), std::string::npos);
}

const tagKeyModeCase kKeyModeCases[] = {
    {"ClientWorldReadable", "Launcher", 0644},
    {"ClientGroupReadable", "Launcher", 0640},
    {"ListenerWorldReadable", "Store@Zone1", 0604},
};

INSTANTIATE_TEST_SUITE_P(Modes, NetBlockSecretKeyMode, ::testing::ValuesIn(kKeyModeCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

struct tagUnsafeKeyCase
{
    const char* szName;
    const char* szPath; // under the test folder
    mode_t nMode;
    const char* szNode;
    bool bOpens; // a listener's key is needed only to reach it; the node still opens
    const char* szLog;
};

class NetBlockUnsafeKey : public NetBlockSecurity,
                          public ::testing::WithParamInterface<tagUnsafeKeyCase>
{
};

TEST_P(NetBlockUnsafeKey, IsRefusedAtOpenWithWhatToDo)
{
    const std::string strPath = m_Dir.Path() + "/" + GetParam().szPath;
    ASSERT_EQ(::chmod(strPath.c_str(), GetParam().nMode), 0);
    CLoadedBlock Block(m_Dir.Path() + "/lib", m_strSettings);
    ASSERT_TRUE(Block.IsInitialized());
    EXPECT_EQ(Block.Open(GetParam().szNode) != nullptr, GetParam().bOpens);
    EXPECT_TRUE(m_Log.WaitForText(std::string(GetParam().szLog) + strPath +
                                  " may be changed by other users"));
    EXPECT_TRUE(m_Log.WaitForText("refusing to use it: run chmod go-w " + strPath));
}

const tagUnsafeKeyCase kUnsafeKeyCases[] = {
    {"ClientKeyOthersMayWrite", "keys/Ops.pub", 0666, "Store@Zone1", false,
     "cannot open node Store@Zone1: client Ops: the public key file "},
    {"KeyFolderTheGroupMayWrite", "keys", 0775, "Launcher", false,
     "cannot open node Launcher: the key folder "},
    {"ListenerKeyTheGroupMayWrite", "keys/Store@Zone1.pub", 0664, "Launcher", true,
     "node Launcher cannot reach Store@Zone1: the public key file "},
};

INSTANTIATE_TEST_SUITE_P(Files, NetBlockUnsafeKey, ::testing::ValuesIn(kUnsafeKeyCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

TEST_F(NetBlockSecurity, AllowedClientGetsThroughAndIsAnswered)
{
    // The same set-up as the refusals above lets the genuine client in: the refusals are not an
    // accident.
    INetworkInterface* pStore = OpenStore();
    ASSERT_NE(pStore, nullptr);
    CRawDealer Ops(m_strEndpoint, kOps, m_strKeyDir, kOps, kStore);
    Ops.SendFor("ops here", 100ms);
    ASSERT_TRUE(m_AtStore.WaitFor(kOps, "ops here"));
    Send(pStore, kOps, "hello ops");
    EXPECT_EQ(Ops.ReceiveWithin(5s), "hello ops");
}
} // namespace
