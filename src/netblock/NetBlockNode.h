// One open node as the I/O thread keeps it: its keys, its listening socket
// with the routes back to the peers that connected to it, and its own links
// to listening peers. Touched by the I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "netblock/IoCommandQueue.h"
#include "netblock/NetBlockLog.h"
#include "netblock/NodeKeys.h"
#include "netblock/ZapPolicy.h"

namespace quillmoor::netblock
{
class CNetBlockInterface;

using Clock = std::chrono::steady_clock;

// Messages read from one socket before the others get their turn.
inline constexpr int kReadBatch = 256;

// Our own connection to one listening peer.
struct tagDealerLink
{
    std::string strPeer;
    std::string strEndpoint;
    std::string strServerKey;
    std::unique_ptr<zmq::socket_t> pSocket;
    std::unique_ptr<zmq::socket_t> pMonitor;
    bool bConnected = false;
    bool bEverConnected = false;
    bool bRecreate = false;
    Clock::time_point tCreated;
    Clock::time_point tRecreateAt;
    std::deque<tagOutgoing> Backlog;
    // The peer said goodbye on this connection, and then went away: what is
    // sent to it meanwhile is dropped as expected, until it has been away for
    // AwayWarningMs.
    bool bPeerLeaving = false;
    bool bAway = false;
    bool bAwayWarned = false;
    Clock::time_point tAwaySince;
    uint64_t nAwayDropped = 0;
};

// A peer that connected to our listening socket and proved its name, kept
// under that name: the routing id is only the ROUTER's handle on its connection.
struct tagRoute
{
    std::string strRoutingId;
    int nFd = -1;
    std::deque<tagOutgoing> Backlog;
    // A full pipe gives no event on a ROUTER: it is tried again after a pause
    // that doubles while the peer takes nothing, so a peer that stopped
    // reading does not keep the I/O thread awake.
    int nRetryMs = 0;
    Clock::time_point tRetryAt;
    bool bLeaving = false; // it said goodbye
};

struct tagNodeCounters
{
    uint64_t nSent = 0;
    uint64_t nReceived = 0;
    uint64_t nDroppedUnreachable = 0;
    uint64_t nDroppedUnknown = 0;
    uint64_t nDroppedInbound = 0;
    uint64_t nDroppedNoCallback = 0;
    uint64_t nDroppedAway = 0; // to peers that had said goodbye: expected, no trouble
};

struct tagNode
{
    uint32_t nId = 0;
    std::string strName;
    CNetBlockInterface* pInterface = nullptr;
    bool bClosing = false;
    tagNodeKeys Keys;
    AllowedKeyMap AllowedKeys;
    std::string strEndpoint; // empty when the node does not listen
    std::vector<std::string> EagerPeers;
    std::unique_ptr<zmq::socket_t> pRouter;
    std::unique_ptr<zmq::socket_t> pRouterMonitor;
    std::map<std::string, tagRoute> Routes; // by the name the peer proved
    // Clients that said goodbye and went, until they connect again: what is
    // sent to them is dropped as expected, not as sent to an unknown peer.
    std::set<std::string> Departed;
    std::map<std::string, std::unique_ptr<tagDealerLink>> Dealers;
    CLogLimiter Log;
    tagNodeCounters Counters;
    // While the node closes: the peers whose acknowledgement of its goodbye it
    // waits for, "r:NAME" for routes and "d:NAME" for its own links.
    std::set<std::string> GoodbyeWaiting;
};

using NodeMap = std::map<uint32_t, std::unique_ptr<tagNode>>;

// Where the listening and connecting sides hand what they receive.
class IMessageSink
{
public:
    virtual void Deliver(tagNode& Node, const std::string& strSender,
                         const zmq::message_t& Payload) = 0;
    // A client of the listening socket can be answered now, or its connection ended.
    virtual void ClientChanged(tagNode& Node, const std::string& strClient, bool bConnected) = 0;

protected:
    ~IMessageSink() = default;
};

// Counts and logs the messages that will not leave; the hello is not one of them.
// bExpected: the peer said goodbye, so nobody waits for them: no warning.
void DropBacklog(tagNode& Node, std::deque<tagOutgoing>& Backlog, const std::string& strPeer,
                 const char* szWhy, bool bExpected = false);
// The line that a closing node leaves: what it sent, received and dropped.
void LogNodeClosed(const tagNode& Node);
} // namespace quillmoor::netblock
