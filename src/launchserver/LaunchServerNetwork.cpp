/*
 * Loads the network library through a proxy, asks it for an interface generator, and opens an
 * interface under the given node name whose received packets, and client connect and disconnect
 * events when the library offers a client watch, are handed to a CInboundPacketQueue. Open calls
 * Close first, so it can be called again, and on any failure it leaves the object closed with
 * strError set. Close undoes the steps in reverse: it clears the client callback, gives the
 * interface back to the generator, then destroys the proxy. Both send methods do nothing while no
 * interface is open, and they only log at debug level when the library refuses data.
 */
#include "launchserver/LaunchServerNetwork.h"

#include "launchserver/LaunchLog.h"
#include "network/NetworkClientWatch.h"
#include "network/NetworkInterfaceProxy.h"
#include "protocol/ServerToLauncherProtocol.h"

namespace quillmoor::launchserver
{
CLaunchServerNetwork::CLaunchServerNetwork() = default;

CLaunchServerNetwork::~CLaunchServerNetwork()
{
    Close();
}

bool CLaunchServerNetwork::Open(const std::string& strBlockDllName, const std::string& strNodeName,
                                CInboundPacketQueue& queue, std::string& strError)
{
    // Closing first releases any interface and library from an earlier Open before the new proxy
    // replaces them.
    Close();
    m_pNetworkProxy = std::make_unique<CNetworkInterfaceProxy>(strBlockDllName);
    // On initialisation failure only the proxy exists yet, so dropping it is enough and the other
    // pointers are still null.
    if (!m_pNetworkProxy->Initialize())
    {
        strError = "[Network] BlockDllName: " + m_pNetworkProxy->GetLastError();
        m_pNetworkProxy.reset();
        return false;
    }
    // QueryInterface returns an untyped pointer; the requested name decides which interface type
    // it is cast to, and a null result means the library does not offer it.
    m_pGenerator = static_cast<INetworkInterfaceGenerator*>(
        m_pNetworkProxy->QueryInterface(kNetworkInterfaceGeneratorName));
    if (m_pGenerator != nullptr)
        m_pNetworkInterface = m_pGenerator->CreateNetworkInterface(strNodeName.c_str());
    // A null interface here covers two cases, no generator or a generator that gave nothing, and
    // the message below tells them apart.
    if (m_pNetworkInterface == nullptr)
    {
        strError = m_pGenerator == nullptr ? "the network library " + strBlockDllName +
                                                 " offers no " + kNetworkInterfaceGeneratorName
                                           : "the network library " + strBlockDllName +
                                                 " gave no network interface for " + strNodeName +
                                                 " (see its own messages above)";
        Close();
        return false;
    }
    // The queue is passed as the context argument of the static callbacks, which is why it must
    // outlive Close.
    m_pNetworkInterface->SetRecvCallback(&CInboundPacketQueue::NetworkRecvCallback, &queue);
    // Without it, a launcher hears of this launch server only when it asks.
    m_pClientWatch =
        static_cast<INetworkClientWatch*>(m_pNetworkProxy->QueryInterface(kNetworkClientWatchName));
    // The client watch is optional: when it is missing, Open still succeeds.
    if (m_pClientWatch != nullptr)
        m_pClientWatch->SetClientCallback(m_pNetworkInterface,
                                          &CInboundPacketQueue::NetworkClientCallback, &queue);
    return true;
}

void CLaunchServerNetwork::Close()
{
    // The client callback is removed while the interface still exists, so no connection event
    // reaches the queue after Close.
    if (m_pClientWatch != nullptr && m_pNetworkInterface != nullptr)
        m_pClientWatch->SetClientCallback(m_pNetworkInterface, nullptr, nullptr);
    m_pClientWatch = nullptr;
    // Giving the interface back needs the generator; all pointers are nulled either way, so a
    // second Close does nothing.
    if (m_pNetworkInterface != nullptr && m_pGenerator != nullptr)
        m_pGenerator->ReleaseNetworkInterface(m_pNetworkInterface);
    m_pNetworkInterface = nullptr;
    m_pGenerator = nullptr;
    // The proxy's destructor deinitialises and unloads the library.
    m_pNetworkProxy.reset();
}

void CLaunchServerNetwork::SendStateReport(const std::string& strPeerName, int32_t nState)
{
    if (m_pNetworkInterface == nullptr)
        return;
    // The notify structure is sent as its raw bytes, sizeof(notify) of them.
    const tagServerStateNotify notify = BuildServerStateNotify(nState);
    // A refused send is logged at debug level only and is not retried.
    if (!m_pNetworkInterface->SendData(strPeerName.c_str(),
                                       reinterpret_cast<const unsigned char*>(&notify),
                                       static_cast<int32_t>(sizeof(notify))))
        LogDebug("the network library did not take the report for " + strPeerName);
}

void CLaunchServerNetwork::SendDetailReply(const std::string& strPeerName,
                                           const std::string& strReply)
{
    if (m_pNetworkInterface == nullptr)
        return;
    // The reply goes out as its raw characters, size() bytes, with no terminating null.
    if (!m_pNetworkInterface->SendData(strPeerName.c_str(),
                                       reinterpret_cast<const unsigned char*>(strReply.data()),
                                       static_cast<int32_t>(strReply.size())))
        LogDebug("the network library did not take the detail reply for " + strPeerName);
}
} // namespace quillmoor::launchserver
