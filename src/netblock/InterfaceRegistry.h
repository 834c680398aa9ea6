// The interfaces handed out to callers, by node id. Shared by callers'
// threads and the I/O thread, under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "netblock/NetBlockInterface.h"

namespace quillmoor::netblock
{
class CInterfaceRegistry
{
public:
    CInterfaceRegistry() = default;
    ~CInterfaceRegistry() { RemoveAll(); }
    CInterfaceRegistry(const CInterfaceRegistry&) = delete;
    CInterfaceRegistry& operator=(const CInterfaceRegistry&) = delete;

    // A new interface under a fresh node id; null when a node of that name is open.
    CNetBlockInterface* Add(CNetBlockCore& Core, const std::string& strName);
    // Null when pInterface is not one of ours.
    CNetBlockInterface* Find(const INetworkInterface* pInterface);
    // The last link event of pInterface's node towards strPeer, read under the
    // lock so that a release on another thread cannot pull the node away.
    int32_t GetLinkEvent(const INetworkInterface* pInterface, const std::string& strPeer);
    // Deletes the interface of that node, if it is still there.
    void Remove(uint32_t nNodeId);
    void RemoveAll();

private:
    std::mutex m_csLock;
    std::map<uint32_t, CNetBlockInterface*> m_Interfaces;
    uint32_t m_nNextNodeId = 1;
};
} // namespace quillmoor::netblock
