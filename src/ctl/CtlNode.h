// quillmoor-ctl's own node on the network library: loaded through the
// launcher's proxy exactly as the launcher loads it, opened under the tool's
// name. The library's thread hands every packet to an inbox that the tool's
// one thread empties.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/NetworkDiagnostics.h"
#include "network/NetworkInterface.h"

class CNetworkInterfaceProxy;

namespace quillmoor::ctl
{
using Clock = std::chrono::steady_clock;

struct tagReceived
{
    std::string strSender;
    std::string Data;
    Clock::time_point tAt;
};

class CCtlNode
{
public:
    CCtlNode();
    ~CCtlNode();
    CCtlNode(const CCtlNode&) = delete;
    CCtlNode& operator=(const CCtlNode&) = delete;

    // False with the reason, naming the library and the node, when the library
    // cannot be loaded or initialised, or gives no interface for the name.
    bool Open(const std::string& strBlockDllName, const std::string& strNodeName,
              std::string& strError);
    // Gives the interface back and unloads the library: no packet comes afterwards.
    void Close();

    bool Send(const std::string& strPeer, const std::string& Data);
    bool SendCommand(const std::string& strPeer, uint8_t nCommand);

    // Waits until a packet is in, tUntil has passed, or *pStop is set; moves
    // what is in into Packets. False when nothing came.
    bool TakePackets(std::vector<tagReceived>& Packets, Clock::time_point tUntil);
    void SetStopFlag(const volatile std::sig_atomic_t* pStop) { m_pStop = pStop; }
    bool IsStopped() const { return m_pStop != nullptr && *m_pStop != 0; }

    // Whether the library tells what happened on each link.
    bool HasDiagnostics() const { return m_pDiagnostics != nullptr; }
    // An ENetworkLinkEvent; NETWORK_LINK_NOTHING_YET without diagnostics.
    int32_t GetLinkEvent(const std::string& strPeer) const;

private:
    static void OnReceive(const char* szSender, const unsigned char* pData, int32_t nCount,
                          void* pContext);

    std::unique_ptr<CNetworkInterfaceProxy> m_pProxy;
    INetworkInterfaceGenerator* m_pGenerator = nullptr;
    INetworkInterface* m_pInterface = nullptr;
    INetworkDiagnostics* m_pDiagnostics = nullptr;
    const volatile std::sig_atomic_t* m_pStop = nullptr;

    std::mutex m_csInbox;
    std::condition_variable m_cvInbox;
    std::deque<tagReceived> m_Inbox;
};
} // namespace quillmoor::ctl
