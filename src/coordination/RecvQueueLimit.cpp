/*
 * Counts what sits in the received-packet queue against two bounds and tracks drops in episodes:
 * Admit adds a packet or refuses it, Release takes one out, and Drained closes an episode of
 * drops.
 */
#include "coordination/RecvQueueLimit.h"

#include "platform/DebugOutput.h"

CRecvQueueLimit::CRecvQueueLimit(int32_t nMaxPackets, std::size_t nMaxBytes)
    : m_nMaxPackets(nMaxPackets), m_nMaxBytes(nMaxBytes)
{
}

bool CRecvQueueLimit::Admit(std::size_t nBytes)
{
    // Written as a subtraction from the bound so the sum cannot wrap; m_nBytes never exceeds
    // m_nMaxBytes, because only this branch raises it.
    if (m_nPackets < m_nMaxPackets && nBytes <= m_nMaxBytes - m_nBytes)
    {
        ++m_nPackets;
        m_nBytes += nBytes;
        return true;
    }
    if (m_nDroppedPackets == 0)
        OutputDebugLine("received-packet queue full (" + std::to_string(m_nPackets) + " packets, " +
                        std::to_string(m_nBytes) + " bytes; at most " +
                        std::to_string(m_nMaxPackets) + " and " + std::to_string(m_nMaxBytes) +
                        "): dropping what arrives until the window's thread drains it");
    ++m_nDroppedPackets;
    m_nDroppedBytes += nBytes;
    return false;
}

void CRecvQueueLimit::Release(std::size_t nBytes)
{
    if (m_nPackets > 0)
        --m_nPackets;
    // Clamped at zero, so a release larger than the running total leaves 0 instead of wrapping.
    m_nBytes = nBytes < m_nBytes ? m_nBytes - nBytes : 0;
}

void CRecvQueueLimit::Drained()
{
    if (m_nDroppedPackets == 0)
        return;
    OutputDebugLine("received-packet queue drained: " + std::to_string(m_nDroppedPackets) +
                    " packets (" + std::to_string(m_nDroppedBytes) +
                    " bytes) were dropped while it was full");
    m_nDroppedPackets = 0;
    m_nDroppedBytes = 0;
}
