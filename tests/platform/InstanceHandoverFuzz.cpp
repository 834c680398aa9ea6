// Whatever a peer sends on the hand-over socket, through the first copy's
// reading of one request. A request is exactly the first 4 bytes, read as a
// little-endian number, and the rest stays unread; anything shorter is turned
// away with a reason that says how much came. Never a crash, never a wait.
//
// Input: one byte of flags (bit 0: the peer hangs up after sending), then the
// bytes the peer sends.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/InstanceHandover.h"

namespace
{
// A socket's buffer takes far more; past a few KiB nothing new happens.
constexpr std::size_t kMaxSent = 4096;

[[noreturn]] void Fail(const std::string& strWhat)
{
    std::fprintf(stderr, "fuzz_handover_request: %s\n", strWhat.c_str());
    __builtin_trap();
}

class CSocketPair
{
public:
    CSocketPair() { m_bOpen = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_Ends) == 0; }
    ~CSocketPair()
    {
        if (m_bOpen)
        {
            ::close(m_Ends[0]);
            ::close(m_Ends[1]);
        }
    }
    CSocketPair(const CSocketPair&) = delete;
    CSocketPair& operator=(const CSocketPair&) = delete;

    bool IsOpen() const { return m_bOpen; }
    int FirstCopy() const { return m_Ends[0]; }
    int Peer() const { return m_Ends[1]; }

private:
    int m_Ends[2] = {-1, -1};
    bool m_bOpen = false;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    if (nSize == 0)
        return 0;
    const bool bHangUp = (pData[0] & 1) != 0;
    const uint8_t* pBytes = pData + 1;
    const std::size_t nBytes = std::min(nSize - 1, kMaxSent);

    CSocketPair Pair;
    if (!Pair.IsOpen())
        return 0;
    std::size_t nSent = 0;
    while (nSent < nBytes)
    {
        const ssize_t n =
            ::send(Pair.Peer(), pBytes + nSent, nBytes - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        nSent += static_cast<std::size_t>(n);
    }
    if (bHangUp)
        ::shutdown(Pair.Peer(), SHUT_WR);

    uint32_t nMessage = 0;
    std::string strWhy;
    const bool bTaken = ReadHandOverRequest(Pair.FirstCopy(), 0, nMessage, strWhy);
    if (nSent < 4)
    {
        if (bTaken)
            Fail("a request of " + std::to_string(nSent) + " bytes was taken");
        const std::string strExpected = "sent " + std::to_string(nSent) + " of 4 request bytes" +
                                        (bHangUp ? " and hung up" : " within 0 ms");
        if (strWhy != strExpected)
            Fail("reason \"" + strWhy + "\", not \"" + strExpected + "\"");
        return 0;
    }
    if (!bTaken)
        Fail("4 bytes were there, but the request was turned away: " + strWhy);
    const uint32_t nExpected =
        static_cast<uint32_t>(pBytes[0]) | static_cast<uint32_t>(pBytes[1]) << 8 |
        static_cast<uint32_t>(pBytes[2]) << 16 | static_cast<uint32_t>(pBytes[3]) << 24;
    if (nMessage != nExpected)
        Fail("message " + std::to_string(nMessage) +
             " is not the first 4 bytes read little-endian");
    int nLeft = -1;
    if (::ioctl(Pair.FirstCopy(), FIONREAD, &nLeft) != 0 ||
        static_cast<std::size_t>(nLeft) != nSent - 4)
        Fail("a request must take exactly 4 bytes; " + std::to_string(nLeft) + " of " +
             std::to_string(nSent) + " are left");
    return 0;
}
