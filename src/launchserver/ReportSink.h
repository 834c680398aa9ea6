// Where the launch server's state reports go: the network library in the
// daemon, a recorder in tests.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::launchserver
{
class ILaunchReportSink
{
public:
    virtual void SendStateReport(const std::string& strPeerName, int32_t nState) = 0;

protected:
    ~ILaunchReportSink() = default;
};
} // namespace quillmoor::launchserver
