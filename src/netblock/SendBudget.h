// How many messages the library holds that have not left yet: SendQueueLimit
// for all nodes together and PeerQueueLimit for one peer of one node, so that
// a peer that stops reading uses up its own share and nobody else's. SendData
// takes a token per message; the token gives it back when the message leaves
// for libzmq or is dropped. Taken on callers' threads, given back anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "netblock/NetBlockLog.h"

namespace quillmoor::netblock
{
class CSendBudget;
struct tagPeerBudget;

class CPendingToken
{
public:
    CPendingToken() = default;
    CPendingToken(CSendBudget* pBudget, tagPeerBudget* pPeer) : m_pBudget(pBudget), m_pPeer(pPeer)
    {
    }
    CPendingToken(CPendingToken&& Other) noexcept
        : m_pBudget(Other.m_pBudget), m_pPeer(Other.m_pPeer)
    {
        Other.m_pBudget = nullptr;
        Other.m_pPeer = nullptr;
    }
    CPendingToken& operator=(CPendingToken&& Other) noexcept;
    ~CPendingToken() { Release(); }

private:
    void Release();
    CSendBudget* m_pBudget = nullptr;
    tagPeerBudget* m_pPeer = nullptr;
};

enum class EBudgetResult
{
    Taken,
    LibraryFull, // SendQueueLimit messages wait already
    PeerFull,    // PeerQueueLimit messages wait for this peer already
};

// One peer of one node while messages to it wait, or while it was refused.
struct tagPeerBudget
{
    std::string strNode;
    std::string strPeer;
    std::size_t nHeld = 0;
    bool bRefusing = false; // the peer reached its limit and has not caught up since
    uint64_t nRefused = 0;  // refused since then
};

class CSendBudget
{
public:
    CSendBudget(std::size_t nLibraryLimit, std::size_t nPeerLimit);
    CSendBudget(const CSendBudget&) = delete;
    CSendBudget& operator=(const CSendBudget&) = delete;

    // A refusal at the peer's limit is said once when it starts, and once more,
    // with the count, when the peer has caught up (half its share is free again).
    EBudgetResult Take(const std::string& strNode, const std::string& strPeer,
                       CPendingToken& Token);

private:
    friend class CPendingToken;
    void GiveBack(tagPeerBudget* pPeer);

    std::mutex m_csLock;
    const std::size_t m_nLibraryLimit;
    const std::size_t m_nPeerLimit;
    std::size_t m_nHeld = 0;
    std::map<std::pair<std::string, std::string>, tagPeerBudget> m_Peers;
    CLogLimiter m_Log; // a peer that flaps at its limit is told about now and then
};
} // namespace quillmoor::netblock
