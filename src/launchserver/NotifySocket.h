// The socket a Check=notify server says READY=1 on, the way systemd's
// sd_notify does: a datagram socket in the abstract namespace under a random
// name, given to the server as NOTIFY_SOCKET. Any process on the machine can
// send to it; the kernel stamps each datagram with its sender's pid, so the
// caller can keep only what the server's own process group says.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillmoor::launchserver
{
class CNotifySocket
{
public:
    struct tagMessage
    {
        pid_t nSender = -1; // as the kernel saw it
        std::string strText;
    };

    // The longest datagram taken; longer ones are dropped, as systemd does.
    static constexpr std::size_t kMaxMessage = 4096;

    CNotifySocket() = default;
    ~CNotifySocket() { Close(); }
    CNotifySocket(const CNotifySocket&) = delete;
    CNotifySocket& operator=(const CNotifySocket&) = delete;

    // A fresh socket under a fresh name; one left open is closed first.
    bool Open(std::string& strError);
    void Close();
    int GetFd() const { return m_hSocket; }
    // For NOTIFY_SOCKET: "@" stands for the abstract namespace's leading zero byte.
    const std::string& GetAddress() const { return m_strAddress; }

    // What has arrived, at most nMax datagrams; never waits. Descriptors sent
    // along are closed at once.
    std::vector<tagMessage> Read(std::size_t nMax);

private:
    int m_hSocket = -1;
    std::string m_strAddress;
};

struct tagNotifyFields
{
    bool bReady = false;     // READY=1
    bool bHasStatus = false; // STATUS=... was there
    std::string strStatus;
};

// The assignments of one datagram, one per line; unknown ones are ignored.
tagNotifyFields ParseNotifyMessage(const std::string& strText);
} // namespace quillmoor::launchserver
