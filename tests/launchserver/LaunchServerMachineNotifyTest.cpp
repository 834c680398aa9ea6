// Check=notify: the server says READY=1 on the socket NOTIFY_SOCKET names, as
// it would to systemd; what anyone outside its process group sends is ignored.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "launchserver/LaunchServerMachineFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

namespace
{
// One variable of a running process's environment, or "(none)".
std::string ReadEnvironment(pid_t nPid, const std::string& strName)
{
    // /proc/<pid>/environ holds NAME=value entries separated by NUL bytes, so the loop walks from
    // one NUL to the next and compares each entry's prefix with the name plus '='; the '=' keeps a
    // name such as NOTIFY from matching NOTIFY_SOCKET=....
    const std::string strText = ReadWholeFile("/proc/" + std::to_string(nPid) + "/environ");
    std::size_t nStart = 0;
    while (nStart < strText.size())
    {
        std::size_t nEnd = strText.find('\0', nStart);
        // The last entry may have no closing NUL, so it runs to the end of the text.
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        const std::string strEntry = strText.substr(nStart, nEnd - nStart);
        if (strEntry.compare(0, strName.size() + 1, strName + "=") == 0)
            return strEntry.substr(strName.size() + 1);
        // Skip past the NUL; when the text ends with a NUL this reaches size() and the loop stops.
        nStart = nEnd + 1;
    }
    // Reached when no entry matches, and also when the read gives back an empty text.
    return "(none)";
}

// A datagram from this process, which is not in the server's group.
bool SendFromOutside(const std::string& strAddress, const std::string& strText)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address must fit in sun_path with room to spare, and an empty one has nothing to send
    // to.
    if (strAddress.empty() || strAddress.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, strAddress.data(), strAddress.size());
    // A leading '@' in NOTIFY_SOCKET names a socket in the Linux abstract namespace, which is
    // written as a leading NUL byte in sun_path.
    address.sun_path[0] = '\0';
    const int hSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The length given to sendto stops at the last name byte because abstract names are counted,
    // not NUL-terminated; the send counts only if the whole text went out as one datagram.
    const bool bSent =
        ::sendto(hSocket, strText.data(), strText.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strAddress.size())) ==
        static_cast<ssize_t>(strText.size());
    ::close(hSocket);
    return bSent;
}

class NotifyTest : public LaunchServerMachineTest
{
protected:
    void SetUp() override
    {
        LaunchServerMachineTest::SetUp();
        // Set after the base SetUp so the notify check replaces whatever check the base
        // configuration chose, for every test in this suite.
        m_Config.nReadyCheck = EReadyCheck::Notify;
    }
};

TEST_F(NotifyTest, StartOkComesWithReadyAndTheStatusIsKept)
{
    // The machine has to stay in Starting until this file is written further down.
    const std::string strReadyFile = m_TempDir.File("ready-now");
    UseTarget({"--notify-status", "loading the catalogue", "--notify-ready-when", strReadyFile});
    Build();
    Send(LAUNCH_COMMAND_START);
    // Seeing the status text proves the server already talks on the socket, so the Starting check
    // below is not just made before it began.
    ASSERT_TRUE(
        RunUntil([&] { return Detail(RequestDetail(), "status") == "loading the catalogue"; }, 5s))
        << LogText();
    const pid_t nPid = m_pMachine->GetServerPid();
    // 18 is the length of "@quillmoor-notify/", so only the prefix is compared and the rest of the
    // address may vary.
    EXPECT_EQ(ReadEnvironment(nPid, "NOTIFY_SOCKET").substr(0, 18), "@quillmoor-notify/");
    EXPECT_EQ(m_pMachine->GetState(), ServerState::Starting) << "ready before READY=1";

    WriteWholeFile(strReadyFile, "");
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const auto fields = RequestDetail();
    EXPECT_EQ(Detail(fields, "status"), "ready");
    EXPECT_EQ(Detail(fields, "ready_check"), "READY=1 on the notify socket");
    // The server's own messages come from inside its group and must never be logged as ignored.
    EXPECT_FALSE(LogContains("ignored a notify message")) << LogText();
}

TEST_F(NotifyTest, ReadyFromOutsideTheGroupIsIgnoredAndSilenceFailsAtStartTimeout)
{
    UseTarget({"--notify-status", "waiting for the database"});
    // Only 400 ms, so the forged READY=1 is the only thing that could end Starting early; silence
    // must instead fail at this timeout.
    m_Config.nStartTimeout = 400;
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntil(
        [&] { return Detail(RequestDetail(), "status") == "waiting for the database"; }, 5s))
        << LogText();
    const std::string strAddress = ReadEnvironment(m_pMachine->GetServerPid(), "NOTIFY_SOCKET");
    // This test process is outside the server's group, so both READY=1 and STATUS=forged must be
    // dropped; the status check below proves STATUS was dropped too.
    ASSERT_TRUE(SendFromOutside(strAddress, "READY=1\nSTATUS=forged")) << strAddress;

    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    // Closing appears because the still-running server must be stopped after the timeout.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher),
              (TStates{ServerState::Starting, ServerState::Closing, ServerState::Closed}));
    EXPECT_TRUE(LogContains("ignored a notify message from pid " + std::to_string(::getpid()) +
                            ", which is not in the server's process group"))
        << LogText();
    const auto fields = RequestDetail();
    EXPECT_EQ(Detail(fields, "status"), "waiting for the database");
    EXPECT_EQ(Detail(fields, "last_failure"),
              "readiness check failed: no READY=1 from the server after 400 ms");
}

TEST_F(NotifyTest, RedisSupervisedBySystemdNeedsNoPortPolling)
{
    const std::string strRedis = "/usr/bin/redis-server";
    // The test needs a real redis-server binary and is skipped without one.
    if (::access(strRedis.c_str(), X_OK) != 0)
        GTEST_SKIP() << strRedis << " is not installed";
    const int nPort = FreeLoopbackPort();
    // "--save" with an empty value and "--appendonly no" turn off redis persistence, and --dir
    // keeps any files in the temp folder; "--supervised systemd" makes redis send READY=1 to
    // NOTIFY_SOCKET.
    m_Config.Arguments = {strRedis,  "--port", std::to_string(nPort), "--bind", "127.0.0.1",
                          "--save",  "",       "--appendonly",        "no",     "--supervised",
                          "systemd", "--dir",  m_TempDir.Path()};
    m_Config.strCommand = strRedis + " --supervised systemd";
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 10s)) << LogText();
    // If readiness came only from the notify message, the port must already be open when StartOK
    // is reported.
    EXPECT_TRUE(IsPortOpen(nPort)) << "ready before it listened";
    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 10s)) << LogText();
}
} // namespace
