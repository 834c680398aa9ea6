// What the library refuses and says why: more messages than SendQueueLimit,
// messages too large or empty, unknown peers, nodes that cannot open, and
// settings it cannot start with.
#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netblock/NetBlockLifecycleFixture.h"

using namespace netblocktest;

namespace
{
// Adds a queue of 50 messages and a size cap of 1000 bytes to the life-cycle fixture, so every
// test here starts its nodes with both limits.
class NetBlockLimits : public NetBlockLifecycle
{
protected:
    void SetUp() override
    {
        NetBlockLifecycle::SetUp();
        // The text is appended, so the base's ConnectGraceMs line stays; the file has to be
        // written again because the base SetUp already wrote it without these limits.
        m_Net.strExtra += "SendQueueLimit = 50\nMaxMessageSize = 1000\n";
        m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    }

    // As a fixture member it exists before any node is started, so lines the library gives while
    // connecting can be searched too.
    CStderrCapture m_Log;
};

TEST_F(NetBlockLimits, SendQueueLimitRefusesWhatTheLibraryCannotHoldAndSaysSo)
{
    INetworkInterface* pStore = nullptr;
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher, true));

    // The launcher's I/O thread is held in its callback, so nothing it is given can leave.
    CThreadHold Hold(m_AtLauncher);
    // The store sends "hold" to the launcher; once this returns true the launcher's I/O thread
    // waits in its callback, so the sends below can only fill the queue.
    ASSERT_TRUE(Hold.Hold(pStore, kLauncher));
    int nAccepted = 0;
    // With the limit at 50, m0 to m49 are accepted and m50 to m79 are refused: 80 tries give 50.
    for (int i = 0; i < 80; ++i)
        nAccepted += Send(pLauncher, kStore, "m" + std::to_string(i)) ? 1 : 0;
    // Releasing the thread lets the 50 queued messages leave, so m49 can reach the store.
    Hold.Release();
    EXPECT_EQ(nAccepted, 50);
    EXPECT_TRUE(m_Log.WaitForText("node Launcher: the library holds SendQueueLimit (50) messages"));
    EXPECT_TRUE(m_AtStore.WaitFor(kLauncher, "m49"));
    // Gives a refused message time to show up late before checking that m50 never arrived.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_AtStore.CountFrom(kLauncher, "m50"), 0u);
}

TEST_F(NetBlockLimits, SizesUnknownPeersAndEmptyMessages)
{
    INetworkInterface* pStore = nullptr;
    INetworkInterface* pLauncher = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartConnected(pStore, pLauncher));

    // Exactly MaxMessageSize bytes is accepted; one byte more (1001) is refused and logged with
    // its size.
    const std::string strLargest(1000, '\x7f');
    EXPECT_TRUE(Send(pLauncher, kStore, strLargest));
    EXPECT_FALSE(Send(pLauncher, kStore, strLargest + "x"));
    EXPECT_TRUE(m_Log.WaitForText("a message of 1001 bytes is above MaxMessageSize (1000)"));
    // Empty data, null data with a nonzero length, and a null peer name are each refused by
    // SendData.
    EXPECT_FALSE(
        pLauncher->SendData(kStore.c_str(), reinterpret_cast<const unsigned char*>(""), 0));
    EXPECT_FALSE(pLauncher->SendData(kStore.c_str(), nullptr, 5));
    EXPECT_FALSE(pLauncher->SendData(nullptr, reinterpret_cast<const unsigned char*>("abc"), 3));
    EXPECT_TRUE(m_Log.WaitForText("an empty message cannot be sent"));

    // A send to an unknown peer still returns true; the loop sends three times from each node to
    // show that the line is given once, not per message.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(Send(pLauncher, "Nobody@Zone9", "lost"));
        EXPECT_TRUE(Send(pStore, "Nobody@Zone9", "lost"));
    }
    EXPECT_TRUE(m_Log.WaitForText("node Launcher: unknown peer \"Nobody@Zone9\""));
    EXPECT_TRUE(m_Log.WaitForText("node Store@Zone1: peer \"Nobody@Zone9\" has no endpoint"));
    // The largest message arriving shows the connection still works after the refusals above.
    EXPECT_TRUE(m_AtStore.WaitFor(kLauncher, strLargest));
    const std::string strText = m_Log.Text();
    // Counts hits by searching again from one past each one; the store's line says "has no
    // endpoint" and does not match.
    std::size_t nLines = 0;
    for (auto n = strText.find("unknown peer \"Nobody@Zone9\""); n != std::string::npos;
         n = strText.find("unknown peer \"Nobody@Zone9\"", n + 1))
        ++nLines;
    EXPECT_EQ(nLines, 1u) << "an unknown peer is reported once, not per message";
    EXPECT_EQ(m_AtStore.CountFrom(kLauncher, strLargest + "x"), 0u);
}

struct tagStartupCase
{
    const char* szName;
    const char* szSettings; // written as NetBlock.ini; null: no file at all
    // Text that must appear in the log.
    const char* szExpected;
};

// Not the life-cycle fixture: each case writes its own settings file, or none.
class NetBlockStartup : public ::testing::TestWithParam<tagStartupCase>
{
protected:
    CStderrCapture m_Log;
    CTempDir m_Dir;
};

TEST_P(NetBlockStartup, InitializeFailsWithAMessageNamingTheFile)
{
    const std::string strFile = m_Dir.Path() + "/NetBlock.ini";
    if (GetParam().szSettings != nullptr)
        std::ofstream(strFile) << GetParam().szSettings;
    // A failed Initialize shows as IsInitialized false and no Generator.
    CLoadedBlock Block(m_Dir.Path() + "/lib", strFile);
    EXPECT_FALSE(Block.IsInitialized());
    EXPECT_EQ(Block.Generator(), nullptr);
    EXPECT_TRUE(m_Log.WaitForText(strFile));
    EXPECT_NE(m_Log.Text().find(GetParam().szExpected), std::string::npos) << m_Log.Text();
}

const tagStartupCase kStartupCases[] = {
    {"MissingFile", nullptr, "cannot open the settings file"},
    {"BadSecurity", "[NetBlock]\nSecurity = maybe\n", "Security: must be curve or none"},
    {"BadEndpoint", "[Endpoints]\nStore@Zone1 = 127.0.0.1\n", "is not an endpoint"},
    {"BrokenLine", "[NetBlock\n", "line 1 cannot be read"},
};

INSTANTIATE_TEST_SUITE_P(Table, NetBlockStartup, ::testing::ValuesIn(kStartupCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

TEST_F(NetBlockLimits, NodesThatCannotOpenSayWhy)
{
    // Someone else holds the listener's port.
    const int hBlocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string strEndpoint = m_Net.Endpoints[kStore];
    Address.sin_port =
        htons(static_cast<uint16_t>(std::stoi(strEndpoint.substr(strEndpoint.rfind(':') + 1))));
    // Holding the store's port on loopback makes its listen fail.
    ASSERT_EQ(::bind(hBlocker, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    ASSERT_EQ(::listen(hBlocker, 1), 0);
    EXPECT_EQ(StartStore(), nullptr);
    EXPECT_TRUE(m_Log.WaitForText("cannot open node Store@Zone1: cannot listen at " + strEndpoint +
                                  ": Address already in use"));
    ::close(hBlocker);

    // The launcher opens normally; opening it again in the same block is refused.
    INetworkInterface* pLauncher = StartLauncher();
    ASSERT_NE(pLauncher, nullptr);
    EXPECT_EQ(m_pLauncherBlock->Open(kLauncher), nullptr);
    EXPECT_TRUE(m_Log.WaitForText("cannot open node Launcher: it is open already"));
    EXPECT_EQ(m_pLauncherBlock->Open("bad name"), nullptr);
    EXPECT_TRUE(m_Log.WaitForText("cannot open node \"bad name\": not a usable node name"));

    // A listener whose allowed client has no public key file does not open half-configured.
    std::filesystem::remove(m_Dir.Path() + "/keys/Launcher.pub");
    // Opened in the launcher's block now that the port is free; the store lists Launcher as an
    // allowed client, so without its public key the store does not open.
    EXPECT_EQ(m_pLauncherBlock->Open(kStore), nullptr);
    EXPECT_TRUE(m_Log.WaitForText(
        "cannot open node Store@Zone1: client Launcher: cannot open the key file"));
}
} // namespace
