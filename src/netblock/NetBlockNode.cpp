/*
 * Empties a peer's queue of outgoing messages, counting and logging what was lost, and logs a
 * node's totals when it closes.
 */
#include "netblock/NetBlockNode.h"

#include "netblock/NetBlockInterface.h"

namespace quillmoor::netblock
{
void DropBacklog(tagNode& Node, std::deque<tagOutgoing>& Backlog, const std::string& strPeer,
                 const char* szWhy, bool bExpected)
{
    std::size_t nDropped = 0;
    // Only messages with a payload are counted; empty ones are cleared silently.
    for (const auto& Message : Backlog)
        if (Message.Payload.size() != 0)
            ++nDropped;
    Backlog.clear();
    if (nDropped == 0)
        return;
    (bExpected ? Node.Counters.nDroppedAway : Node.Counters.nDroppedUnreachable) += nDropped;
    // The key holds peer and reason, so each pair is rate-limited on its own.
    Node.Log.Log(bExpected ? ENetBlockLogLevel::Info : ENetBlockLogLevel::Warning,
                 std::string("dropped:") + strPeer + ":" + szWhy,
                 "node " + Node.strName + " dropped " + std::to_string(nDropped) +
                     " message(s) to " + strPeer + ": " + szWhy);
}

void LogNodeClosed(const tagNode& Node)
{
    const tagNodeCounters& C = Node.Counters;
    // Refusals are counted on callers' threads in PostSend, hence the atomics on the interface.
    const uint64_t nRefused = Node.pInterface->m_nRefused.load();
    const uint64_t nRefusedForPeer = Node.pInterface->m_nRefusedForPeer.load();
    // nDroppedAway is left out of the total, so drops after goodbyes alone log at Info.
    const uint64_t nDropped = C.nDroppedUnreachable + nRefused + nRefusedForPeer +
                              C.nDroppedUnknown + C.nDroppedInbound + C.nDroppedNoCallback;
    NetBlockLog(nDropped ? ENetBlockLogLevel::Warning : ENetBlockLogLevel::Info,
                "node " + Node.strName + " closed: " + std::to_string(C.nSent) + " sent, " +
                    std::to_string(C.nReceived) + " received, dropped " +
                    std::to_string(C.nDroppedUnreachable) + " to unreachable peers, " +
                    std::to_string(C.nDroppedAway) + " to peers that had said goodbye, " +
                    std::to_string(nRefused) + " refused at SendQueueLimit, " +
                    std::to_string(nRefusedForPeer) + " refused at PeerQueueLimit, " +
                    std::to_string(C.nDroppedUnknown) + " to unknown peers, " +
                    std::to_string(C.nDroppedInbound) + " bad inbound, " +
                    std::to_string(C.nDroppedNoCallback) + " without a callback");
}
} // namespace quillmoor::netblock
