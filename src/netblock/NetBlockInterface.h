// One node's network interface as the caller sees it. Sending is handed to
// the I/O thread; the callback slot is read by the I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "netblock/LinkEvents.h"
#include "network/NetworkClientWatch.h"
#include "network/NetworkInterface.h"

namespace quillmoor::netblock
{
class CNetBlockCore;

class CNetBlockInterface final : public INetworkInterface
{
public:
    CNetBlockInterface(CNetBlockCore& Core, uint32_t nNodeId, const std::string& strName);
    ~CNetBlockInterface() = default;
    CNetBlockInterface(const CNetBlockInterface&) = delete;
    CNetBlockInterface& operator=(const CNetBlockInterface&) = delete;

    bool SendData(const char* peerName, const unsigned char* data, int32_t length) override;
    bool SetRecvCallback(NetworkRecvFunc callback, void* context) override;

    uint32_t GetNodeId() const { return m_nNodeId; }
    const std::string& GetName() const { return m_strName; }
    // The callback and its context as one consistent pair.
    void GetRecvCallback(NetworkRecvFunc& pfnCallback, void*& pContext);
    // For INetworkClientWatch, kept as the receive callback is.
    void SetClientCallback(NetworkClientFunc pfnCallback, void* pContext);
    void GetClientCallback(NetworkClientFunc& pfnCallback, void*& pContext);

    // Messages that SendData refused because the library held its limit already,
    // and because the peer had not taken its share (PeerQueueLimit).
    std::atomic<uint64_t> m_nRefused{0};
    std::atomic<uint64_t> m_nRefusedForPeer{0};
    // What the node saw of its links, for INetworkDiagnostics.
    CLinkEvents m_LinkEvents;

private:
    CNetBlockCore& m_Core;
    uint32_t m_nNodeId;
    std::string m_strName;
    std::mutex m_csCallback;
    NetworkRecvFunc m_pfnCallback = nullptr;
    void* m_pContext = nullptr;
    NetworkClientFunc m_pfnClientCallback = nullptr;
    void* m_pClientContext = nullptr;
};
} // namespace quillmoor::netblock
