// The launch server's node on the network: loads the network library, opens
// an interface under the server's full name and sends state reports and
// detail replies.
#pragma once

#include <memory>
#include <string>

#include "launchserver/InboundPacketQueue.h"
#include "launchserver/ReportSink.h"
#include "network/NetworkInterface.h"

class CNetworkInterfaceProxy;
class INetworkClientWatch;

namespace quillmoor::launchserver
{
class CLaunchServerNetwork : public ILaunchReportSink
{
public:
    CLaunchServerNetwork();
    ~CLaunchServerNetwork();
    CLaunchServerNetwork(const CLaunchServerNetwork&) = delete;
    CLaunchServerNetwork& operator=(const CLaunchServerNetwork&) = delete;

    // Received packets go to the queue, which must outlive Close.
    bool Open(const std::string& strBlockDllName, const std::string& strNodeName,
              CInboundPacketQueue& queue, std::string& strError);
    // Gives the interface back and unloads the library; no packet arrives afterwards.
    void Close();

    void SendStateReport(const std::string& strPeerName, int32_t nState) override;
    void SendDetailReply(const std::string& strPeerName, const std::string& strReply) override;

private:
    std::unique_ptr<CNetworkInterfaceProxy> m_pNetworkProxy;
    INetworkInterfaceGenerator* m_pGenerator = nullptr;
    INetworkInterface* m_pNetworkInterface = nullptr;
    INetworkClientWatch* m_pClientWatch = nullptr;
};
} // namespace quillmoor::launchserver
