/*
 * Counts messages waiting to leave, against a library-wide limit and a limit per node and peer
 * pair. Take, under the lock, checks the global count first, then finds or creates the pair's
 * entry and hands out a CPendingToken that points at it. The token's Release calls GiveBack, which
 * lowers both counts and erases the entry once nothing is held. Entries live in a std::map, whose
 * element addresses stay valid while other entries are added or erased, and the tokens' raw
 * pointers rely on that.
 */
#include "netblock/SendBudget.h"

namespace quillmoor::netblock
{
CPendingToken& CPendingToken::operator=(CPendingToken&& Other) noexcept
{
    if (this != &Other)
    {
        // The token being overwritten gives its slot back before it takes Other's, so no count is
        // lost or held twice.
        Release();
        m_pBudget = Other.m_pBudget;
        m_pPeer = Other.m_pPeer;
        Other.m_pBudget = nullptr;
        Other.m_pPeer = nullptr;
    }
    return *this;
}

void CPendingToken::Release()
{
    if (m_pBudget != nullptr)
        m_pBudget->GiveBack(m_pPeer);
    m_pBudget = nullptr;
    m_pPeer = nullptr;
}

CSendBudget::CSendBudget(std::size_t nLibraryLimit, std::size_t nPeerLimit)
    : m_nLibraryLimit(nLibraryLimit), m_nPeerLimit(nPeerLimit)
{
}

EBudgetResult CSendBudget::Take(const std::string& strNode, const std::string& strPeer,
                                CPendingToken& Token)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    // A library-wide refusal creates no peer entry and is not added to any peer's nRefused.
    if (m_nHeld >= m_nLibraryLimit)
        return EBudgetResult::LibraryFull;
    auto [it, bNew] = m_Peers.try_emplace({strNode, strPeer});
    tagPeerBudget& Peer = it->second;
    if (bNew)
    {
        Peer.strNode = strNode;
        Peer.strPeer = strPeer;
    }
    if (Peer.nHeld >= m_nPeerLimit)
    {
        ++Peer.nRefused;
        if (!Peer.bRefusing)
        {
            Peer.bRefusing = true;
            m_Log.Log(ENetBlockLogLevel::Warning, "peer-full:" + strNode + ":" + strPeer,
                      "node " + strNode + ": " + QuoteForLog(strPeer) + " has not taken the " +
                          std::to_string(m_nPeerLimit) +
                          " messages that wait for it (PeerQueueLimit); messages to it are "
                          "refused until it catches up");
        }
        return EBudgetResult::PeerFull;
    }
    ++Peer.nHeld;
    ++m_nHeld;
    Token = CPendingToken(this, &Peer);
    return EBudgetResult::Taken;
}

void CSendBudget::GiveBack(tagPeerBudget* pPeer)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    --m_nHeld;
    --pPeer->nHeld;
    // Example: with a PeerQueueLimit of 10, refusals start when 10 are held, and the caught-up
    // line is logged when a give-back leaves 5.
    if (pPeer->bRefusing && pPeer->nHeld <= m_nPeerLimit / 2)
    {
        m_Log.Log(ENetBlockLogLevel::Warning,
                  "peer-caught-up:" + pPeer->strNode + ":" + pPeer->strPeer,
                  "node " + pPeer->strNode + ": messages to " + QuoteForLog(pPeer->strPeer) +
                      " leave again; " + std::to_string(pPeer->nRefused) +
                      " were refused while it did not take them");
        pPeer->bRefusing = false;
        pPeer->nRefused = 0;
    }
    // Erasing here keeps the map down to pairs with messages waiting; the next Take for the pair
    // starts a fresh entry.
    if (pPeer->nHeld == 0 && !pPeer->bRefusing)
        m_Peers.erase({pPeer->strNode, pPeer->strPeer});
}
} // namespace quillmoor::netblock
