/*
 * Checks whether a TCP port takes connections, either as a polled probe that keeps one
 * non-blocking connect alive between calls, or as a one-shot call that waits a bounded time. Both
 * turn a numeric IPv4 or IPv6 address into a socket address, start a non-blocking connect and read
 * the outcome through POLLOUT and SO_ERROR. CTcpProbe keeps the socket and its start time across
 * Check calls; Cancel closes the socket, so the next Check starts a fresh attempt.
 */
#include "launchserver/TcpProbe.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmoor::launchserver
{
namespace
{
// An attempt that hangs this long (a filtered port) is given up and retried.
constexpr std::chrono::milliseconds kAttemptLimit(1000);

// Only numeric addresses parse, IPv4 first; a host name such as "localhost" fits neither and gives
// false, which both callers treat as a refusal. The port goes in network byte order.
bool FillAddress(const std::string& strHost, int nPort, sockaddr_storage& address,
                 socklen_t& nLength)
{
    std::memset(&address, 0, sizeof(address));
    auto* pV4 = reinterpret_cast<sockaddr_in*>(&address);
    if (::inet_pton(AF_INET, strHost.c_str(), &pV4->sin_addr) == 1)
    {
        pV4->sin_family = AF_INET;
        pV4->sin_port = htons(static_cast<uint16_t>(nPort));
        nLength = sizeof(sockaddr_in);
        return true;
    }
    auto* pV6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET6, strHost.c_str(), &pV6->sin6_addr) == 1)
    {
        pV6->sin6_family = AF_INET6;
        pV6->sin6_port = htons(static_cast<uint16_t>(nPort));
        nLength = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}
} // namespace

CTcpProbe::EResult CTcpProbe::Check(const std::string& strHost, int nPort)
{
    // No attempt is under way, so one is started. A connect that completes at once is closed and
    // reported as Accepted without polling.
    if (m_hSocket < 0)
    {
        sockaddr_storage address;
        socklen_t nLength = 0;
        if (!FillAddress(strHost, nPort, address, nLength))
            return Refused;
        m_hSocket = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_hSocket < 0)
            return Refused;
        m_StartTime = std::chrono::steady_clock::now();
        if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&address), nLength) == 0)
        {
            Cancel();
            return Accepted;
        }
        if (errno != EINPROGRESS)
        {
            Cancel();
            return Refused;
        }
    }
    pollfd item{m_hSocket, POLLOUT, 0};
    // A zero timeout keeps Check from blocking. Past kAttemptLimit the socket is closed but
    // Pending is still returned, so the next Check opens a new attempt.
    if (::poll(&item, 1, 0) <= 0)
    {
        if (std::chrono::steady_clock::now() - m_StartTime > kAttemptLimit)
            Cancel();
        return Pending;
    }
    // The socket became writable, so the connect finished; SO_ERROR tells success from refusal.
    int nError = 0;
    socklen_t nErrorLength = sizeof(nError);
    ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &nError, &nErrorLength);
    Cancel();
    return nError == 0 ? Accepted : Refused;
}

bool IsPortAccepting(const std::string& strHost, int nPort, std::chrono::milliseconds nLimit)
{
    sockaddr_storage address;
    socklen_t nLength = 0;
    if (!FillAddress(strHost, nPort, address, nLength))
        return false;
    const int hSocket = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (hSocket < 0)
        return false;
    bool bAccepted = ::connect(hSocket, reinterpret_cast<sockaddr*>(&address), nLength) == 0;
    // nError starts at -1 so that a failed getsockopt cannot read as success; a poll that times
    // out after nLimit gives false.
    if (!bAccepted && errno == EINPROGRESS)
    {
        pollfd item{hSocket, POLLOUT, 0};
        int nError = -1;
        socklen_t nErrorLength = sizeof(nError);
        bAccepted = ::poll(&item, 1, static_cast<int>(nLimit.count())) > 0 &&
                    ::getsockopt(hSocket, SOL_SOCKET, SO_ERROR, &nError, &nErrorLength) == 0 &&
                    nError == 0;
    }
    ::close(hSocket);
    return bAccepted;
}

void CTcpProbe::Cancel()
{
    if (m_hSocket >= 0)
        ::close(m_hSocket);
    m_hSocket = -1;
}
} // namespace quillmoor::launchserver
