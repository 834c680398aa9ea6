// Where the launch server's state reports and detail replies go: the network
// library in the daemon, a recorder in tests.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::launchserver
{
class ILaunchReportSink
{
public:
    virtual void SendStateReport(const std::string& strPeerName, int32_t nState) = 0;
    // A whole detail reply (02 02 and its lines), as built by BuildDetailReply.
    virtual void SendDetailReply(const std::string& strPeerName, const std::string& strReply) = 0;

protected:
    ~ILaunchReportSink() = default;
};
} // namespace quillmoor::launchserver
