/*
 * Tests the single-instance handover over a Unix socket in the abstract namespace. A
 * CInstanceHandOverListener listens on a name built from an id; SendHandOverMessage connects,
 * sends a 4-byte message number and waits for an answer. AcceptRequest reports each pending
 * connection as None, Request or Dropped. The tests check the message number, the sender's pid and
 * uid, the results NoListener, TimedOut, Refused and OtherUser, and that short, silent or
 * other-user peers are dropped within a bound. CRawClient sends malformed requests, and forked
 * children act as senders or listeners of another user.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/InstanceHandover.h"
#include "support/OtherUser.h"
#include "support/TestProcess.h"

namespace
{

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Ids that no real process uses here, distinct per test process and per test.
uint32_t TestId(uint32_t nSlot)
{
    // The pid times 16 gives each test process its own block of 16 ids, so slots must stay below
    // 16; this file uses 0 to 9. For example, pid 100 and slot 3 give 0x80000000 + 1600 + 3.
    return 0x80000000u + static_cast<uint32_t>(::getpid()) * 16u + nSlot;
}

// Waits for a pending connection and takes it; bounded.
CInstanceHandOverListener::EAccept AcceptWithin(CInstanceHandOverListener& Listener,
                                                tagHandOverRequest& Request, std::string& strWhy,
                                                std::chrono::milliseconds Bound)
{
    // AcceptRequest runs at least once even when Bound is zero, because the deadline is checked
    // only after each attempt.
    const TClock::time_point Deadline = TClock::now() + Bound;
    for (;;)
    {
        const CInstanceHandOverListener::EAccept eAccept = Listener.AcceptRequest(Request, strWhy);
        if (eAccept != CInstanceHandOverListener::EAccept::None || TClock::now() >= Deadline)
            return eAccept;
        // Sleeps until the listening socket is readable or 20 ms pass, so a new connection is
        // taken at once rather than on the next fixed tick.
        pollfd Poll{Listener.GetHandle(), POLLIN, 0};
        ::poll(&Poll, 1, 20);
    }
}

// A client that speaks raw bytes, for requests the real client never sends.
class CRawClient
{
public:
    // The socket is not connected if socket() or connect() fails; IsConnected reports this, and
    // Send is only valid after it returns true.
    explicit CRawClient(uint32_t nId)
    {
        m_hSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves sun_path[0] as NUL, which puts the name in the abstract
        // namespace instead of the file system.
        sockaddr_un Address{};
        Address.sun_family = AF_UNIX;
        const std::string strName = HandOverSocketName(nId);
        std::memcpy(Address.sun_path + 1, strName.data(), strName.size());
        // The length counts the leading NUL and the name's bytes but no trailing NUL, because
        // abstract names are matched by exact length.
        const auto nLength =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strName.size());
        m_bConnected =
            ::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&Address), nLength) == 0;
    }
    ~CRawClient() { Close(); }
    bool IsConnected() const { return m_bConnected; }
    void Send(const std::string& strBytes)
    {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // The ASSERT only returns from Send, so the test continues after it.
        ASSERT_EQ(::send(m_hSocket, strBytes.data(), strBytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(strBytes.size()));
    }
    void Close()
    {
        if (m_hSocket >= 0)
            ::close(m_hSocket);
        // Resetting to -1 lets the destructor call Close again after an explicit Close without
        // closing the descriptor twice.
        m_hSocket = -1;
    }

private:
    int m_hSocket = -1;
    bool m_bConnected = false;
};

TEST(InstanceHandOver, SocketNameCarriesTheProcessId)
{
    EXPECT_EQ(HandOverSocketName(1234), "Quillmoor.1234");
    EXPECT_EQ(HandOverSocketName(0), "Quillmoor.0");
}

TEST(InstanceHandOver, RequestsArriveWithTheirNumberAndSenderAndAreAnswered)
{
    CInstanceHandOverListener Listener;
    const uint32_t nId = TestId(0);
    ASSERT_TRUE(Listener.Listen(nId));
    // The all-ones and mixed-byte values show that every bit of the 32-bit number arrives
    // unchanged, not only the named messages.
    for (const uint32_t nMessage :
         {kHandOverShowWindow, kHandOverAutoLaunchClose, 0xFFFFFFFFu, 0x01020304u})
    {
        // Sending runs on another thread because SendHandOverMessage blocks until the request is
        // answered, and this thread must accept it.
        auto Result = std::async(std::launch::async,
                                 [&] { return SendHandOverMessage(nId, nMessage, 5000); });
        tagHandOverRequest Request;
        std::string strWhy;
        ASSERT_EQ(AcceptWithin(Listener, Request, strWhy, 5000ms),
                  CInstanceHandOverListener::EAccept::Request)
            << strWhy;
        EXPECT_EQ(Request.nMessage, nMessage);
        EXPECT_EQ(Request.nPeerProcessId, static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(Request.nPeerUserId, static_cast<uint32_t>(::geteuid()));
        // The sender is still waiting: the answer comes only now.
        EXPECT_EQ(Result.wait_for(50ms), std::future_status::timeout);
        CInstanceHandOverListener::AnswerRequest(Request);
        // AnswerRequest takes over the connection and leaves -1 behind, so the request cannot be
        // answered or closed twice.
        EXPECT_EQ(Request.hConnection, -1);
        EXPECT_EQ(Result.get(), EHandOverResult::Answered);
    }
}

TEST(InstanceHandOver, MessageNumberIsLittleEndianOnTheWire)
{
    CInstanceHandOverListener Listener;
    const uint32_t nId = TestId(1);
    ASSERT_TRUE(Listener.Listen(nId));
    CRawClient Client(nId);
    ASSERT_TRUE(Client.IsConnected());
    // The low byte comes first: 0x07 + 0x04 × 256 = 1031.
    Client.Send(std::string("\x07\x04\x00\x00", 4));
    tagHandOverRequest Request;
    std::string strWhy;
    ASSERT_EQ(AcceptWithin(Listener, Request, strWhy, 2000ms),
              CInstanceHandOverListener::EAccept::Request);
    EXPECT_EQ(Request.nMessage, 1031u);
    CInstanceHandOverListener::AnswerRequest(Request);
}

TEST(InstanceHandOver, NobodyListeningIsReportedAtOnce)
{
    const TClock::time_point Start = TClock::now();
    // The listener was never started, so connect fails at once. Staying well under the 5000 ms
    // timeout shows the sender did not wait it out.
    EXPECT_EQ(SendHandOverMessage(TestId(2), kHandOverShowWindow, 5000),
              EHandOverResult::NoListener);
    EXPECT_LT(TClock::now() - Start, 4s);
}

TEST(InstanceHandOver, SilentFirstCopyEndsTheWaitAndStillGetsTheRequestLater)
{
    CInstanceHandOverListener Listener;
    const uint32_t nId = TestId(3);
    ASSERT_TRUE(Listener.Listen(nId));
    // Nobody accepts during the 200 ms, so the sender gives up while its request stays queued on
    // the listener.
    EXPECT_EQ(SendHandOverMessage(nId, kHandOverAutoLaunchClose, 200), EHandOverResult::TimedOut);

    // Once the busy copy comes back it still finds the request, and answering a
    // sender that has gone must not raise SIGPIPE.
    tagHandOverRequest Request;
    std::string strWhy;
    ASSERT_EQ(AcceptWithin(Listener, Request, strWhy, 2000ms),
              CInstanceHandOverListener::EAccept::Request);
    EXPECT_EQ(Request.nMessage, kHandOverAutoLaunchClose);
    CInstanceHandOverListener::AnswerRequest(Request);
}

TEST(InstanceHandOver, ClosingWithoutAnAnswerIsARefusal)
{
    CInstanceHandOverListener Listener;
    const uint32_t nId = TestId(4);
    ASSERT_TRUE(Listener.Listen(nId));
    // The sender waits on another thread while this thread closes the connection without
    // answering.
    auto Result = std::async(std::launch::async,
                             [&] { return SendHandOverMessage(nId, kHandOverShowWindow, 5000); });
    tagHandOverRequest Request;
    std::string strWhy;
    ASSERT_EQ(AcceptWithin(Listener, Request, strWhy, 5000ms),
              CInstanceHandOverListener::EAccept::Request);
    ::close(Request.hConnection);
    EXPECT_EQ(Result.get(), EHandOverResult::Refused);
}

TEST(InstanceHandOver, ShortOrSilentRequestsAreDroppedWithinABound)
{
    CInstanceHandOverListener Listener;
    const uint32_t nId = TestId(5);
    ASSERT_TRUE(Listener.Listen(nId));

    struct tagCase
    {
        const char* szName;
        std::string strBytes;
        bool bHangUp;
        const char* szWhy;
    } const Cases[] = {
        {"two bytes, hung up", std::string("\x07\x04", 2), true,
         "sent 2 of 4 request bytes and hung up"},
        {"nothing, hung up", std::string(), true, "sent 0 of 4 request bytes and hung up"},
        {"three bytes, silent", std::string("\x07\x04\x00", 3), false,
         "sent 3 of 4 request bytes within"},
    };
    // Each case opens a new connection on the same listener, so a connection dropped earlier must
    // not block the next one.
    for (const tagCase& Case : Cases)
    {
        CRawClient Client(nId);
        ASSERT_TRUE(Client.IsConnected()) << Case.szName;
        if (!Case.strBytes.empty())
            Client.Send(Case.strBytes);
        if (Case.bHangUp)
            Client.Close();
        tagHandOverRequest Request;
        std::string strWhy;
        const TClock::time_point Start = TClock::now();
        EXPECT_EQ(AcceptWithin(Listener, Request, strWhy, 3000ms),
                  CInstanceHandOverListener::EAccept::Dropped)
            << Case.szName;
        // Two seconds is below the 3 s accept bound, so a silent peer must be dropped by the
        // listener's own read limit, not by AcceptWithin giving up.
        EXPECT_LT(TClock::now() - Start, 2s) << Case.szName;
        EXPECT_NE(strWhy.find(Case.szWhy), std::string::npos) << Case.szName << ": " << strWhy;
        EXPECT_EQ(Request.hConnection, -1) << Case.szName;
    }
}

TEST(InstanceHandOver, NothingPendingAndNotListening)
{
    CInstanceHandOverListener Listener;
    tagHandOverRequest Request;
    std::string strWhy;
    // Before Listen there is no socket, and AcceptRequest reports None instead of an error.
    EXPECT_EQ(Listener.AcceptRequest(Request, strWhy), CInstanceHandOverListener::EAccept::None);
    ASSERT_TRUE(Listener.Listen(TestId(6)));
    EXPECT_EQ(Listener.AcceptRequest(Request, strWhy), CInstanceHandOverListener::EAccept::None);
    EXPECT_TRUE(strWhy.empty());
    Listener.Close();
    EXPECT_FALSE(Listener.IsListening());
    // After Close the name is free again, so a sender finds no listener.
    EXPECT_EQ(SendHandOverMessage(TestId(6), kHandOverShowWindow, 1000),
              EHandOverResult::NoListener);
}

TEST(InstanceHandOver, ANameCanBeServedOnlyOnce)
{
    CInstanceHandOverListener First;
    CInstanceHandOverListener Second;
    ASSERT_TRUE(First.Listen(TestId(7)));
    // Two listeners cannot serve one name, so a second copy finds out through Listen failing.
    EXPECT_FALSE(Second.Listen(TestId(7)));
    EXPECT_FALSE(Second.IsListening());
}

TEST(InstanceHandOver, PeersOfAnotherUserAreNotServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    CInstanceHandOverListener Listener;
    const uint32_t nId = TestId(8);
    ASSERT_TRUE(Listener.Listen(nId));

    const pid_t nChild = ::fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0)
    {
        // Exit code 100 marks a failed switch to uid 65534. Any other code is the handover result
        // cast to int.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(static_cast<int>(SendHandOverMessage(nId, kHandOverAutoLaunchClose, 5000)));
    }
    tagHandOverRequest Request;
    std::string strWhy;
    const CInstanceHandOverListener::EAccept eAccept =
        AcceptWithin(Listener, Request, strWhy, 5000ms);
    int nStatus = 0;
    const TClock::time_point Deadline = TClock::now() + 10s;
    pid_t nDone = 0;
    // The sender is polled for up to 10 s. A sender that is stuck is killed and reaped before the
    // test fails, so no child is left behind.
    while ((nDone = ::waitpid(nChild, &nStatus, WNOHANG)) == 0 && TClock::now() < Deadline)
        std::this_thread::sleep_for(10ms);
    if (nDone == 0)
    {
        ::kill(nChild, SIGKILL);
        ::waitpid(nChild, &nStatus, 0);
        FAIL() << "the other user's sender did not end";
    }
    EXPECT_EQ(eAccept, CInstanceHandOverListener::EAccept::Dropped);
    EXPECT_NE(strWhy.find("uid 65534"), std::string::npos) << strWhy;
    ASSERT_TRUE(WIFEXITED(nStatus));
    // A dropped peer sees its connection closed without an answer, which it reports as Refused.
    EXPECT_EQ(WEXITSTATUS(nStatus), static_cast<int>(EHandOverResult::Refused));
}

// Anyone may bind a name in the abstract namespace: a socket that another
// user serves gets no request, only the system's word on who it is.
TEST(InstanceHandOver, SocketServedByAnotherUserGetsNothing)
{
    COtherUser Other;
    if (!Other.IsReady())
        GTEST_SKIP() << Other.Why();
    const uint32_t nId = TestId(9);
    // The pipe signals the parent that the other user's listener is bound. Without it the parent
    // could connect before Listen and get NoListener.
    int Ready[2];
    ASSERT_EQ(::pipe2(Ready, O_CLOEXEC), 0);
    CTestProcess Squatter;
    // The child's return code is its verdict: 3 means it could not become the other user or bind
    // the name, 1 means a request got through, and 0 means none did within 2 s.
    ASSERT_TRUE(Squatter.Fork([&] {
        ::close(Ready[0]);
        CInstanceHandOverListener Listener;
        if (!Other.Become() || !Listener.Listen(nId))
            return 3;
        (void)!::write(Ready[1], "R", 1);
        tagHandOverRequest Request;
        std::string strWhy;
        // Whatever comes in the next moments: a request must not be among it.
        const TClock::time_point Deadline = TClock::now() + 2s;
        while (TClock::now() < Deadline)
            if (AcceptWithin(Listener, Request, strWhy, 100ms) ==
                CInstanceHandOverListener::EAccept::Request)
                return 1;
        return 0;
    }));
    ::close(Ready[1]);
    char cReady = 0;
    pollfd Poll{Ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&Poll, 1, 10000), 1);
    ASSERT_EQ(::read(Ready[0], &cReady, 1), 1);
    ::close(Ready[0]);

    tagHandOverPeer Peer;
    // The sender finds out who serves the socket before sending anything, and reports that peer's
    // uid and pid through Peer.
    EXPECT_EQ(SendHandOverMessage(nId, kHandOverAutoLaunchClose, 5000, &Peer),
              EHandOverResult::OtherUser);
    EXPECT_EQ(Peer.nUserId, Other.UserId());
    EXPECT_EQ(Peer.nProcessId, static_cast<uint32_t>(Squatter.GetPid()));
    EXPECT_STREQ(GetHandOverResultName(EHandOverResult::OtherUser), "served by another user");
    EXPECT_EQ(Squatter.Wait(10s), 0) << "1: the request reached the other user; 3: no socket";
}

} // namespace
