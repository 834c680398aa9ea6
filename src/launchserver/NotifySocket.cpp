/*
 * Creates and reads the datagram socket a launched server reports readiness on. Open binds a
 * nonblocking, close-on-exec Unix datagram socket with SO_PASSCRED under a random abstract name,
 * and GetAddress then gives that name as "@name". The caller polls GetFd and calls Read, which
 * drains the queue, takes sender pids, closes passed descriptors and drops oversized datagrams;
 * ParseNotifyMessage splits one datagram's text into fields.
 */
#include "launchserver/NotifySocket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmoor::launchserver
{
namespace
{
// Room for the sender's credentials and a few descriptors, which are closed.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int));

// The name is the pid plus twelve random bytes as 24 hex digits, short enough for sun_path; it is
// empty when getrandom gives fewer bytes or fails.
std::string MakeRandomName()
{
    static const char kHex[] = "0123456789abcdef";
    unsigned char bytes[12] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)))
        return std::string();
    std::string strName = "quillmoor-notify/" + std::to_string(::getpid()) + "/";
    for (unsigned char c : bytes)
    {
        strName += kHex[c >> 4];
        strName += kHex[c & 15];
    }
    return strName;
}

// Takes the sender out of the control data and closes any descriptor in it.
pid_t TakeControl(msghdr& header)
{
    pid_t nSender = -1;
    for (cmsghdr* pControl = CMSG_FIRSTHDR(&header); pControl != nullptr;
         pControl = CMSG_NXTHDR(&header, pControl))
    {
        if (pControl->cmsg_level != SOL_SOCKET)
            continue;
        // Only a complete ucred is used, so a datagram without one keeps the sender at -1.
        if (pControl->cmsg_type == SCM_CREDENTIALS && pControl->cmsg_len >= CMSG_LEN(sizeof(ucred)))
        {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(pControl), sizeof(credentials));
            nSender = credentials.pid;
        }
        else if (pControl->cmsg_type == SCM_RIGHTS)
        {
            // The count follows from the length: 12 bytes of data past the header hold three
            // descriptors.
            const std::size_t nCount = (pControl->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < nCount; ++i)
            {
                int hFd = -1;
                std::memcpy(&hFd, CMSG_DATA(pControl) + i * sizeof(int), sizeof(int));
                ::close(hFd);
            }
        }
    }
    return nSender;
}
} // namespace

bool CNotifySocket::Open(std::string& strError)
{
    Close();
    const std::string strName = MakeRandomName();
    if (strName.empty())
    {
        strError = std::string("no random name: ") + std::strerror(errno);
        return false;
    }
    m_hSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int nOne = 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zero from the value-initialisation, so its first byte marks the abstract
    // namespace; the length counts that byte and the name, with no terminating zero.
    std::memcpy(address.sun_path + 1, strName.data(), strName.size());
    const auto nLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strName.size());
    if (m_hSocket < 0 ||
        ::setsockopt(m_hSocket, SOL_SOCKET, SO_PASSCRED, &nOne, sizeof(nOne)) != 0 ||
        ::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&address), nLength) != 0)
    {
        strError = std::strerror(errno);
        Close();
        return false;
    }
    m_strAddress = "@" + strName;
    return true;
}

void CNotifySocket::Close()
{
    if (m_hSocket >= 0)
        ::close(m_hSocket);
    m_hSocket = -1;
    m_strAddress.clear();
}

std::vector<CNotifySocket::tagMessage> CNotifySocket::Read(std::size_t nMax)
{
    std::vector<tagMessage> messages;
    while (m_hSocket >= 0 && messages.size() < nMax)
    {
        // Taking one byte more than kMaxMessage lets an oversized datagram show up as a count
        // above the limit.
        char buffer[kMaxMessage + 1];
        alignas(cmsghdr) char control[kControlSize];
        iovec item{buffer, sizeof(buffer)};
        msghdr header{};
        header.msg_iov = &item;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC keeps passed descriptors out of any spawn until TakeControl closes
        // them; EAGAIN on an empty queue ends the loop.
        const ssize_t nCount = ::recvmsg(m_hSocket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount < 0)
            break;
        // Control data is handled before the size test, so descriptors that came with dropped
        // datagrams are closed too.
        const pid_t nSender = TakeControl(header);
        if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(nCount) > kMaxMessage)
            continue;
        messages.push_back({nSender, std::string(buffer, static_cast<std::size_t>(nCount))});
    }
    return messages;
}

tagNotifyFields ParseNotifyMessage(const std::string& strText)
{
    tagNotifyFields fields;
    std::size_t nStart = 0;
    while (nStart < strText.size())
    {
        std::size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        // After a trailing newline nStart becomes size plus one, so no empty last line is read;
        // the last STATUS line wins, and "READY=1\nSTATUS=up" gives bReady and strStatus "up".
        nStart = nEnd + 1;
        if (strLine == "READY=1")
            fields.bReady = true;
        else if (strLine.compare(0, 7, "STATUS=") == 0)
        {
            fields.bHasStatus = true;
            fields.strStatus = strLine.substr(7);
        }
    }
    return fields;
}
} // namespace quillmoor::launchserver
