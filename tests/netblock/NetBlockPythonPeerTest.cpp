// An independent peer written with python3-zmq exchanges the launch command and
// the state report with a node of the library, over CURVE, in both roles.
#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netblock/NetBlockFixture.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

using namespace netblocktest;

namespace
{
// Checked in SetUp; when it is not executable, every test here is skipped.
const char* kPython = "/usr/bin/python3";

// The python peer as a child process; always ended and reaped.
class CPythonPeer
{
public:
    // The caller's arguments follow the script path; the child's stdout goes to peer.out in
    // strDir.
    CPythonPeer(const std::string& strDir, const std::vector<std::string>& Args)
        : m_strOut(strDir + "/peer.out")
    {
        std::vector<std::string> Argv = {kPython, SourceDir() + "/tests/netblock/netblock_peer.py"};
        Argv.insert(Argv.end(), Args.begin(), Args.end());
        std::vector<char*> Pointers;
        // data() gives the non-const pointers posix_spawn needs; Argv outlives the call.
        for (auto& strArg : Argv)
            Pointers.push_back(strArg.data());
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        // The file is opened only in the child, truncated, with mode 0600.
        posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, m_strOut.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // On a spawn failure m_nPid is -1, so IsRunning is false and the destructor does nothing.
        if (::posix_spawn(&m_nPid, kPython, &Actions, nullptr, Pointers.data(), environ) != 0)
            m_nPid = -1;
        posix_spawn_file_actions_destroy(&Actions);
    }

    ~CPythonPeer()
    {
        if (m_nPid > 0 && !m_bReaped)
        {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
    }

    bool IsRunning() const { return m_nPid > 0; }

    // The exit code, or -1 when it did not end in time (it is killed then).
    int Wait(std::chrono::seconds Limit)
    {
        int nStatus = 0;
        // Polls with WNOHANG until the child is reported; on timeout m_bReaped stays false, so the
        // destructor kills and reaps it.
        const bool bEnded =
            WaitUntil([&] { return ::waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid; }, Limit);
        if (!bEnded)
            return -1;
        m_bReaped = true;
        // A death by signal also gives -1.
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

    // Reads the whole file on each call: whatever the peer has written so far.
    std::string Output() const
    {
        std::ifstream File(m_strOut);
        std::stringstream Text;
        Text << File.rdbuf();
        return Text.str();
    }

private:
    std::string m_strOut;
    pid_t m_nPid = -1;
    bool m_bReaped = false;
};

class NetBlockPythonPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::access(kPython, X_OK) != 0)
            GTEST_SKIP() << kPython << " is missing";
        m_strKeyDir = m_Dir.Path() + "/keys";
        MakeKeys(m_strKeyDir, {kLauncher, kStore});
        m_strEndpoint = LoopbackEndpoint(FreeLoopbackPort());
        m_Net.Endpoints[kStore] = m_strEndpoint;
        m_Net.Allow[kStore] = {kLauncher};
        m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    }

    CTempDir m_Dir;
    std::string m_strKeyDir;
    std::string m_strEndpoint;
    tagTestNet m_Net;
    std::string m_strSettings;
    CReceiver m_Received;
};

TEST_F(NetBlockPythonPeer, PythonLauncherQueriesALibraryListener)
{
    CLoadedBlock Block(m_Dir.Path() + "/lib", m_strSettings);
    INetworkInterface* pStore = Block.Open(kStore);
    ASSERT_NE(pStore, nullptr);
    m_Received.Attach(pStore);

    // The peer plays the client as Launcher, connecting to the store's endpoint; its own name
    // comes third and its peer's name fifth.
    CPythonPeer Peer(m_Dir.Path(), {"client", m_strEndpoint, kLauncher, m_strKeyDir, kStore});
    ASSERT_TRUE(Peer.IsRunning());
    const std::string strQuery("\x01\x01\x01", 3);
    ASSERT_TRUE(m_Received.WaitFor(kLauncher, strQuery, std::chrono::seconds(15))) << Peer.Output();
    const std::string strStartOk("\x01\x01\x03\x00\x00\x00", 6);
    ASSERT_TRUE(Send(pStore, kLauncher, strStartOk));
    EXPECT_EQ(Peer.Wait(std::chrono::seconds(20)), 0) << Peer.Output();
    // The peer prints the sender and the payload in hex, matching the six bytes sent.
    EXPECT_EQ(Peer.Output(), "RECV Store@Zone1 010103000000\n");
    // The peer may send its query more than once, so each message is checked, not their number.
    for (const auto& Message : m_Received.Snapshot())
    {
        EXPECT_EQ(Message.strSender, kLauncher);
        EXPECT_EQ(Message.strData, strQuery);
    }
}

TEST_F(NetBlockPythonPeer, LibraryLauncherCommandsAPythonListener)
{
    // The peer binds the store's endpoint with the store's keys; SendUntil below retries until it
    // answers.
    CPythonPeer Peer(m_Dir.Path(), {"server", m_strEndpoint, kStore, m_strKeyDir, kLauncher});
    ASSERT_TRUE(Peer.IsRunning());
    CLoadedBlock Block(m_Dir.Path() + "/lib", m_strSettings);
    INetworkInterface* pLauncher = Block.Open(kLauncher);
    ASSERT_NE(pLauncher, nullptr);
    m_Received.Attach(pLauncher);

    const std::string strStart("\x01\x01\x02", 3);
    const std::string strClosed("\x01\x01\x05\x00\x00\x00", 6);
    EXPECT_TRUE(SendUntil(
        pLauncher, kStore, strStart, [&] { return m_Received.Count() > 0; },
        std::chrono::seconds(15)))
        << Peer.Output();
    EXPECT_EQ(Peer.Wait(std::chrono::seconds(20)), 0) << Peer.Output();
    EXPECT_EQ(Peer.Output(), "RECV Launcher 010102\n");
    const auto Received = m_Received.Snapshot();
    // Exactly one reply arrives, from the store, holding strClosed.
    ASSERT_EQ(Received.size(), 1u);
    EXPECT_EQ(Received[0].strSender, kStore);
    EXPECT_EQ(Received[0].strData, strClosed);
}
} // namespace
