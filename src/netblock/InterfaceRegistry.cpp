/*
 * Owns the interfaces by node id in a map guarded by one mutex, and every method takes the lock.
 * Remove and RemoveAll delete the objects they drop, so a pointer from Add or Find lasts only
 * until its node is removed.
 */
#include "netblock/InterfaceRegistry.h"

namespace quillmoor::netblock
{
// Names are compared by a linear scan of the open interfaces. Ids rise by one with each successful
// Add, starting from 1.
CNetBlockInterface* CInterfaceRegistry::Add(CNetBlockCore& Core, const std::string& strName)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    for (const auto& [nId, pOpen] : m_Interfaces)
        if (pOpen->GetName() == strName)
            return nullptr;
    const uint32_t nNodeId = m_nNextNodeId++;
    auto* pInterface = new CNetBlockInterface(Core, nNodeId, strName);
    m_Interfaces.emplace(nNodeId, pInterface);
    return pInterface;
}

// Compares addresses, so it answers only for pointers this registry handed out and still holds.
CNetBlockInterface* CInterfaceRegistry::Find(const INetworkInterface* pInterface)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    for (const auto& [nId, pOpen] : m_Interfaces)
        if (pOpen == pInterface)
            return pOpen;
    return nullptr;
}

int32_t CInterfaceRegistry::GetLinkEvent(const INetworkInterface* pInterface,
                                         const std::string& strPeer)
{
    // The lookup and the read of m_LinkEvents happen under the same lock; the result is 0 when the
    // interface is gone.
    std::lock_guard<std::mutex> Guard(m_csLock);
    for (const auto& [nId, pOpen] : m_Interfaces)
        if (pOpen == pInterface)
            return pOpen->m_LinkEvents.Get(strPeer);
    return 0;
}

void CInterfaceRegistry::Remove(uint32_t nNodeId)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    const auto it = m_Interfaces.find(nNodeId);
    if (it == m_Interfaces.end())
        return;
    delete it->second;
    m_Interfaces.erase(it);
}

void CInterfaceRegistry::RemoveAll()
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    for (auto& [nId, pInterface] : m_Interfaces)
        delete pInterface;
    m_Interfaces.clear();
}
} // namespace quillmoor::netblock
