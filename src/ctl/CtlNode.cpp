/*
 * Opens the tool's own node on the network library and carries its packets. Open loads the library
 * through the proxy, finds the generator, opens the node and registers OnReceive. From then on the
 * library's thread appends each packet to the mutex-guarded inbox and signals the condition
 * variable. The tool's thread drains the inbox with TakePackets. Close, also run by the
 * destructor, releases the node and unloads the library, so the object must stay at one address
 * while open; copying is deleted.
 */
#include "ctl/CtlNode.h"

#include "network/NetworkInterfaceProxy.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::ctl
{
namespace
{
// How often a wait looks at the stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// Replies are small; a flood from a confused peer must not eat the memory.
constexpr std::size_t kMaxInbox = 100000;
} // namespace

CCtlNode::CCtlNode() = default;

CCtlNode::~CCtlNode()
{
    Close();
}

bool CCtlNode::Open(const std::string& strBlockDllName, const std::string& strNodeName,
                    std::string& strError)
{
    // Closing first lets Open be called again: the earlier node and library are released before
    // the new proxy replaces them.
    Close();
    m_pProxy = std::make_unique<CNetworkInterfaceProxy>(strBlockDllName);
    if (!m_pProxy->Initialize())
    {
        strError = m_pProxy->GetLastError();
        // Only the proxy exists at this point, so dropping it is all the cleanup needed.
        m_pProxy.reset();
        return false;
    }
    m_pGenerator = static_cast<INetworkInterfaceGenerator*>(
        m_pProxy->QueryInterface(kNetworkInterfaceGeneratorName));
    if (m_pGenerator == nullptr)
    {
        strError = "the network library " + strBlockDllName + " offers no " +
                   kNetworkInterfaceGeneratorName;
        Close();
        return false;
    }
    m_pInterface = m_pGenerator->CreateNetworkInterface(strNodeName.c_str());
    if (m_pInterface == nullptr)
    {
        strError = "the network library " + strBlockDllName + " opened no node " + strNodeName +
                   " (its own lines above say why; the node needs its secret key " + strNodeName +
                   ".key in the library's KeyDir)";
        Close();
        return false;
    }
    // Diagnostics are optional: a null pointer is kept, and HasDiagnostics and GetLinkEvent report
    // its absence instead of failing Open.
    m_pDiagnostics =
        static_cast<INetworkDiagnostics*>(m_pProxy->QueryInterface(kNetworkDiagnosticsName));
    // Registered last, with this as the context, so OnReceive only starts once every pointer it
    // could need is set; packets may arrive on the library's thread from here on.
    m_pInterface->SetRecvCallback(&CCtlNode::OnReceive, this);
    return true;
}

void CCtlNode::Close()
{
    // The interface goes back to the generator that made it; when either is missing there is
    // nothing to release.
    if (m_pInterface != nullptr && m_pGenerator != nullptr)
        m_pGenerator->ReleaseNetworkInterface(m_pInterface);
    m_pInterface = nullptr;
    m_pGenerator = nullptr;
    m_pDiagnostics = nullptr;
    // The proxy's destructor deinitialises and unloads the library.
    m_pProxy.reset();
}

bool CCtlNode::Send(const std::string& strPeer, const std::string& Data)
{
    if (m_pInterface == nullptr)
        return false;
    return m_pInterface->SendData(strPeer.c_str(),
                                  reinterpret_cast<const unsigned char*>(Data.data()),
                                  static_cast<int32_t>(Data.size()));
}

bool CCtlNode::SendCommand(const std::string& strPeer, uint8_t nCommand)
{
    // As the control tool, not a launcher: the launch server sends it no report unasked.
    return Send(strPeer, protocol::BuildControlCommand(nCommand));
}

bool CCtlNode::TakePackets(std::vector<tagReceived>& Packets, Clock::time_point tUntil)
{
    std::unique_lock<std::mutex> Lock(m_csInbox);
    // The wait runs in slices of at most kStopPoll, because a signal handler sets the stop flag
    // without notifying the condition variable. With tUntil 2 s away and no packet, it wakes about
    // 40 times and sees a stop within 50 ms.
    while (m_Inbox.empty() && !IsStopped())
    {
        const Clock::time_point tNow = Clock::now();
        if (tNow >= tUntil)
            break;
        m_cvInbox.wait_until(Lock, std::min(tUntil, tNow + kStopPoll));
    }
    // After a stop or timeout, packets that did arrive are still handed over and the result is
    // true.
    if (m_Inbox.empty())
        return false;
    // Appends to Packets without clearing it, so a caller can collect over several calls.
    for (auto& Packet : m_Inbox)
        Packets.push_back(std::move(Packet));
    m_Inbox.clear();
    return true;
}

int32_t CCtlNode::GetLinkEvent(const std::string& strPeer) const
{
    if (m_pDiagnostics == nullptr || m_pInterface == nullptr)
        return NETWORK_LINK_NOTHING_YET;
    return m_pDiagnostics->GetLastLinkEvent(m_pInterface, strPeer.c_str());
}

void CCtlNode::OnReceive(const char* szSender, const unsigned char* pData, int32_t nCount,
                         void* pContext)
{
    auto* pNode = static_cast<CCtlNode*>(pContext);
    // A null sender, a negative count, or data missing for a positive count is dropped without a
    // trace.
    if (pNode == nullptr || szSender == nullptr || nCount < 0 || (pData == nullptr && nCount > 0))
        return;
    tagReceived Packet{szSender,
                       nCount > 0 ? std::string(reinterpret_cast<const char*>(pData), nCount)
                                  : std::string(),
                       Clock::now()};
    {
        std::lock_guard<std::mutex> Guard(pNode->m_csInbox);
        // A full inbox drops the new packet and keeps the older ones, so a flood costs at most
        // kMaxInbox entries.
        if (pNode->m_Inbox.size() >= kMaxInbox)
            return;
        pNode->m_Inbox.push_back(std::move(Packet));
    }
    // Notified after the lock is released, so the woken thread need not block on the mutex again.
    pNode->m_cvInbox.notify_one();
}
} // namespace quillmoor::ctl
