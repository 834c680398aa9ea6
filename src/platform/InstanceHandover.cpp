/*
 * Carries one 32-bit request from a second launcher to a listening one over an abstract Unix
 * stream socket, and brings back a one-byte answer. SendHandOverMessage connects, checks through
 * SO_PEERCRED who listens, sends the four little-endian bytes and waits for the answer, all
 * against one deadline. On the other side, Listen binds the name. AcceptRequest is called when
 * GetHandle turns readable and hands back a checked request whose connection stays open, and
 * AnswerRequest replies and closes it. Both ends build the address through MakeAddress, so they
 * agree on the exact name length.
 */
#include "platform/InstanceHandover.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/DebugOutput.h"

namespace
{

// How long a connected peer may take to deliver its 4 bytes; the window thread
// waits this long at most for a peer that connects and then says nothing.
constexpr int kRequestReadTimeoutMs = 500;

using TClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, never negative, so a poll given 0 only checks and returns.
int RemainingMs(TClock::time_point Deadline)
{
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left > 0 ? static_cast<int>(Left) : 0;
}

// Example: stem "Quillmoor" and id 1234 give "Quillmoor.1234", 14 bytes after the leading NUL, and
// a length of the path offset plus 15; abstract names match by exact length, so no terminating NUL
// is counted.
socklen_t MakeAddress(uint32_t nProcessId, const std::string& strStem, sockaddr_un& Address)
{
    std::memset(&Address, 0, sizeof(Address));
    Address.sun_family = AF_UNIX;
    const std::string strName = HandOverSocketName(nProcessId, strStem);
    // Abstract namespace: a leading NUL, and the length counts only the name.
    // Our stems are far shorter than the path; a longer one must not overrun it.
    const std::size_t nLength = std::min(strName.size(), sizeof(Address.sun_path) - 1);
    std::memcpy(Address.sun_path + 1, strName.data(), nLength);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nLength);
}

// Little-endian whatever the host: 1031 (0x407) goes out as the bytes 07 04 00 00.
void EncodeMessage(uint32_t nMessage, unsigned char (&Bytes)[4])
{
    for (int i = 0; i < 4; ++i)
        Bytes[i] = static_cast<unsigned char>((nMessage >> (8 * i)) & 0xFFu);
}

uint32_t DecodeMessage(const unsigned char (&Bytes)[4])
{
    uint32_t nMessage = 0;
    for (int i = 0; i < 4; ++i)
        nMessage |= static_cast<uint32_t>(Bytes[i]) << (8 * i);
    return nMessage;
}

// Waits for fd to become ready for nEvents until the deadline. True when ready
// (or when the peer hung up, which the following read reports).
bool WaitReady(int hSocket, short nEvents, TClock::time_point Deadline)
{
    for (;;)
    {
        pollfd Poll{hSocket, nEvents, 0};
        // Each retry after EINTR polls only for the time still left, so interruptions do not
        // stretch the wait; poll also reports hang-ups and errors as ready.
        const int nReady = ::poll(&Poll, 1, RemainingMs(Deadline));
        if (nReady > 0)
            return true;
        if (nReady == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// Our own user or root: the only ones either side of the hand-over believes.
bool IsTrustedPeer(const ucred& Credentials)
{
    // Compares against the effective user id, which is the id SO_PEERCRED reports for the other
    // side.
    return Credentials.uid == ::geteuid() || Credentials.uid == 0;
}

} // namespace

std::string HandOverSocketName(uint32_t nProcessId, const std::string& strStem)
{
    return strStem + "." + std::to_string(nProcessId);
}

const char* GetHandOverResultName(EHandOverResult eResult)
{
    switch (eResult)
    {
    case EHandOverResult::Answered:
        return "answered";
    case EHandOverResult::NoListener:
        return "no listener";
    case EHandOverResult::Refused:
        return "refused";
    case EHandOverResult::TimedOut:
        return "no answer in time";
    case EHandOverResult::Failed:
        return "failed";
    case EHandOverResult::OtherUser:
        return "served by another user";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}

EHandOverResult SendHandOverMessage(uint32_t nProcessId, uint32_t nMessage, int nTimeoutMs,
                                    tagHandOverPeer* pPeer, const std::string& strStem)
{
    // One deadline covers the connect retries, the send and the wait for the answer; a negative
    // timeout counts as zero.
    const TClock::time_point Deadline =
        TClock::now() + std::chrono::milliseconds(nTimeoutMs > 0 ? nTimeoutMs : 0);
    // Non-blocking, so a connect to a full backlog fails with EAGAIN instead of waiting.
    const int hSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (hSocket < 0)
    {
        OutputDebugLine(std::string("quillmoor: error: hand-over socket: ") + std::strerror(errno));
        return EHandOverResult::Failed;
    }
    sockaddr_un Address;
    const socklen_t nAddressLength = MakeAddress(nProcessId, strStem, Address);

    EHandOverResult eResult = EHandOverResult::Failed;
    for (;;)
    {
        if (::connect(hSocket, reinterpret_cast<const sockaddr*>(&Address), nAddressLength) == 0)
            break;
        if (errno == EINTR)
            continue;
        // A connect to an abstract name that nothing has bound is refused.
        if (errno == ECONNREFUSED || errno == ENOENT)
        {
            ::close(hSocket);
            return EHandOverResult::NoListener;
        }
        // A full backlog: the first copy lives but has not caught up yet.
        if (errno == EAGAIN && RemainingMs(Deadline) > 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const int nError = errno;
        ::close(hSocket);
        return nError == EAGAIN ? EHandOverResult::TimedOut : EHandOverResult::Failed;
    }

    // The credentials are those of the process that listens, fixed when it did.
    ucred Credentials{};
    socklen_t nCredentialsLength = sizeof(Credentials);
    if (::getsockopt(hSocket, SOL_SOCKET, SO_PEERCRED, &Credentials, &nCredentialsLength) != 0)
    {
        OutputDebugLine(std::string("quillmoor: error: hand-over peer credentials: ") +
                        std::strerror(errno));
        ::close(hSocket);
        return EHandOverResult::Failed;
    }
    if (pPeer != nullptr)
    {
        // Filled before the trust check, so the caller can name a foreign listener in its report.
        pPeer->nProcessId = static_cast<uint32_t>(Credentials.pid);
        pPeer->nUserId = static_cast<uint32_t>(Credentials.uid);
    }
    if (!IsTrustedPeer(Credentials))
    {
        ::close(hSocket);
        return EHandOverResult::OtherUser;
    }

    unsigned char Bytes[4];
    EncodeMessage(nMessage, Bytes);
    std::size_t nSent = 0;
    while (nSent < sizeof(Bytes))
    {
        // MSG_NOSIGNAL turns a peer that has closed into EPIPE instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(hSocket, Bytes + nSent, sizeof(Bytes) - nSent, MSG_NOSIGNAL);
        if (n > 0)
        {
            nSent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int nError = n < 0 ? errno : 0;
        if (nError == EAGAIN && WaitReady(hSocket, POLLOUT, Deadline))
            continue;
        ::close(hSocket);
        if (nError == EPIPE || nError == ECONNRESET)
            return EHandOverResult::Refused;
        return nError == EAGAIN ? EHandOverResult::TimedOut : EHandOverResult::Failed;
    }

    for (;;)
    {
        if (!WaitReady(hSocket, POLLIN, Deadline))
        {
            eResult = EHandOverResult::TimedOut;
            break;
        }
        unsigned char nAnswer = 0;
        const ssize_t n = ::recv(hSocket, &nAnswer, 1, 0);
        if (n == 1)
        {
            // Any byte other than kHandOverAnswer counts as a refusal.
            eResult =
                nAnswer == kHandOverAnswer ? EHandOverResult::Answered : EHandOverResult::Refused;
            break;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Closed without a word (or reset): the peer would not serve us.
        eResult = EHandOverResult::Refused;
        break;
    }
    ::close(hSocket);
    return eResult;
}

CInstanceHandOverListener::~CInstanceHandOverListener()
{
    Close();
}

bool CInstanceHandOverListener::Listen(uint32_t nProcessId, const std::string& strStem)
{
    // A second Listen drops the earlier socket first, so only one name is held at a time.
    Close();
    const int hSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (hSocket < 0)
    {
        OutputDebugLine(std::string("quillmoor: error: hand-over socket: ") + std::strerror(errno));
        return false;
    }
    sockaddr_un Address;
    const socklen_t nAddressLength = MakeAddress(nProcessId, strStem, Address);
    // bind fails when another process already holds the name; up to 16 connections may wait, and
    // beyond that senders get EAGAIN and retry until their deadline.
    if (::bind(hSocket, reinterpret_cast<const sockaddr*>(&Address), nAddressLength) != 0 ||
        ::listen(hSocket, 16) != 0)
    {
        OutputDebugLine("quillmoor: error: cannot listen on @" +
                        HandOverSocketName(nProcessId, strStem) + ": " + std::strerror(errno));
        ::close(hSocket);
        return false;
    }
    m_hSocket = hSocket;
    return true;
}

void CInstanceHandOverListener::Close()
{
    if (m_hSocket >= 0)
    {
        ::close(m_hSocket);
        m_hSocket = -1;
    }
}

CInstanceHandOverListener::EAccept
CInstanceHandOverListener::AcceptRequest(tagHandOverRequest& Request, std::string& strWhy)
{
    // Cleared first, so hConnection is -1 in every result but Request, and an empty strWhy at the
    // return below can only mean the queue was empty.
    Request = tagHandOverRequest{};
    strWhy.clear();
    if (m_hSocket < 0)
        return EAccept::None;

    int hConnection = -1;
    for (;;)
    {
        // The listening socket is non-blocking, so an empty queue returns EAGAIN at once; the
        // accepted connection is made non-blocking too, so no later read or write stalls the
        // caller.
        hConnection = ::accept4(m_hSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (hConnection >= 0)
            break;
        // ECONNABORTED means that one peer left before it was taken; the next one may still be
        // waiting.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            strWhy = std::string("accept failed: ") + std::strerror(errno);
        return strWhy.empty() ? EAccept::None : EAccept::Dropped;
    }

    ucred Credentials{};
    socklen_t nCredentialsLength = sizeof(Credentials);
    if (::getsockopt(hConnection, SOL_SOCKET, SO_PEERCRED, &Credentials, &nCredentialsLength) != 0)
    {
        strWhy = std::string("peer credentials unavailable: ") + std::strerror(errno);
        ::close(hConnection);
        return EAccept::Dropped;
    }
    // Recorded before the trust check, so a Dropped result still tells who connected.
    Request.nPeerProcessId = static_cast<uint32_t>(Credentials.pid);
    Request.nPeerUserId = static_cast<uint32_t>(Credentials.uid);
    // Checked before any byte is read, so an untrusted peer's request is never decoded.
    if (!IsTrustedPeer(Credentials))
    {
        strWhy = "peer pid " + std::to_string(Credentials.pid) + " runs as uid " +
                 std::to_string(Credentials.uid) + ", not as this user or root";
        ::close(hConnection);
        return EAccept::Dropped;
    }

    std::string strRead;
    if (!ReadHandOverRequest(hConnection, kRequestReadTimeoutMs, Request.nMessage, strRead))
    {
        strWhy = "peer pid " + std::to_string(Credentials.pid) + " " + strRead;
        ::close(hConnection);
        return EAccept::Dropped;
    }
    // From here the caller owns the connection, and AnswerRequest is what closes it.
    Request.hConnection = hConnection;
    return EAccept::Request;
}

bool ReadHandOverRequest(int hConnection, int nTimeoutMs, uint32_t& nMessage, std::string& strWhy)
{
    unsigned char Bytes[4];
    std::size_t nRead = 0;
    const TClock::time_point Deadline =
        TClock::now() + std::chrono::milliseconds(nTimeoutMs > 0 ? nTimeoutMs : 0);
    while (nRead < sizeof(Bytes))
    {
        // MSG_DONTWAIT keeps each read from blocking even on a blocking descriptor; a peer may
        // deliver the four bytes in pieces, and each piece lands after the last.
        const ssize_t n = ::recv(hConnection, Bytes + nRead, sizeof(Bytes) - nRead, MSG_DONTWAIT);
        if (n > 0)
        {
            nRead += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && WaitReady(hConnection, POLLIN, Deadline))
            continue;
        // Example: two bytes and then a close give "sent 2 of 4 request bytes and hung up".
        strWhy = "sent " + std::to_string(nRead) + " of 4 request bytes" +
                 (n == 0 ? " and hung up" : " within " + std::to_string(nTimeoutMs) + " ms");
        return false;
    }
    nMessage = DecodeMessage(Bytes);
    return true;
}

void CInstanceHandOverListener::AnswerRequest(tagHandOverRequest& Request)
{
    if (Request.hConnection < 0)
        return;
    const unsigned char nAnswer = kHandOverAnswer;
    ssize_t n;
    // With MSG_DONTWAIT and the result ignored, answering never blocks the caller, and a sender
    // that has gone only loses its byte; the connection is closed either way.
    do
        n = ::send(Request.hConnection, &nAnswer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    ::close(Request.hConnection);
    // Set to -1 so that a repeated call does nothing.
    Request.hConnection = -1;
}
