// Tries, without ever blocking, whether a TCP port accepts connections.
#pragma once

#include <chrono>
#include <string>

namespace quillmoor::launchserver
{
class CTcpProbe
{
public:
    enum EResult
    {
        Pending,  // no answer yet; ask again later
        Accepted, // the port took the connection
        Refused,  // nobody listens (yet)
    };

    CTcpProbe() = default;
    ~CTcpProbe() { Cancel(); }
    CTcpProbe(const CTcpProbe&) = delete;
    CTcpProbe& operator=(const CTcpProbe&) = delete;

    // Starts a connection attempt if none is under way, else looks at the
    // current one. A connection is closed as soon as it is made.
    EResult Check(const std::string& strHost, int nPort);
    void Cancel();

private:
    int m_hSocket = -1;
    std::chrono::steady_clock::time_point m_StartTime;
};

// One attempt that waits at most nLimit for an answer; false when refused or
// still unanswered then.
bool IsPortAccepting(const std::string& strHost, int nPort, std::chrono::milliseconds nLimit);
} // namespace quillmoor::launchserver
