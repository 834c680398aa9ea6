/*
 * Forwards sends to the core and keeps the receive and client callbacks, each with its context.
 * One mutex guards both, so the I/O thread always reads a function together with the context it
 * was set with.
 */
#include "netblock/NetBlockInterface.h"

#include "netblock/NetBlockCore.h"

namespace quillmoor::netblock
{
CNetBlockInterface::CNetBlockInterface(CNetBlockCore& Core, uint32_t nNodeId,
                                       const std::string& strName)
    : m_Core(Core), m_nNodeId(nNodeId), m_strName(strName)
{
}

bool CNetBlockInterface::SendData(const char* peerName, const unsigned char* data, int32_t length)
{
    return m_Core.PostSend(*this, peerName, data, length);
}

bool CNetBlockInterface::SetRecvCallback(NetworkRecvFunc callback, void* context)
{
    // Always succeeds; a null callback clears the slot.
    std::lock_guard<std::mutex> Guard(m_csCallback);
    m_pfnCallback = callback;
    m_pContext = context;
    return true;
}

void CNetBlockInterface::GetRecvCallback(NetworkRecvFunc& pfnCallback, void*& pContext)
{
    // Copied out under the lock, so the I/O thread can call the pair after releasing it while
    // another thread replaces it.
    std::lock_guard<std::mutex> Guard(m_csCallback);
    pfnCallback = m_pfnCallback;
    pContext = m_pContext;
}

void CNetBlockInterface::SetClientCallback(NetworkClientFunc pfnCallback, void* pContext)
{
    std::lock_guard<std::mutex> Guard(m_csCallback);
    m_pfnClientCallback = pfnCallback;
    m_pClientContext = pContext;
}

void CNetBlockInterface::GetClientCallback(NetworkClientFunc& pfnCallback, void*& pContext)
{
    std::lock_guard<std::mutex> Guard(m_csCallback);
    pfnCallback = m_pfnClientCallback;
    pContext = m_pClientContext;
}
} // namespace quillmoor::netblock
