/*
 * Runs the connecting (DEALER) end of a node's links: one socket per peer, made on the first send
 * to it and kept in Node.Dealers under the peer's name. Send queues a message in the link's
 * backlog, and Flush writes the backlog once the monitor reports a successful handshake.
 * HandleMonitor turns socket events into the link's connected, away and recreate flags;
 * HandleMessages reads what peers send and hands single-frame payloads to the sink; RunTimers
 * replaces refused sockets and drops what waited past the connect grace. Goodbye control messages
 * let a peer's planned close be told apart from a lost connection.
 */
#include "netblock/ConnectingSide.h"

#include <cstdio>

#include "netblock/CurveKeys.h"
#include "netblock/NetBlockInterface.h"
#include "netblock/PeerGoodbye.h"
#include "netblock/SocketReading.h"

namespace quillmoor::netblock
{
namespace
{
// One decimal of seconds, e.g. 2.46 s elapsed gives "2.5".
std::string SecondsSince(Clock::time_point tThen)
{
    char szSeconds[32];
    std::snprintf(szSeconds, sizeof szSeconds, "%.1f",
                  std::chrono::duration<double>(Clock::now() - tThen).count());
    return szSeconds;
}

// The monitor reports only these events; HandleMonitor acts on all of them except CONNECTED and
// CONNECT_RETRIED, which are only recorded as link events.
constexpr int kDealerEvents =
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_CONNECTED |
    ZMQ_EVENT_CONNECT_RETRIED;
} // namespace

CConnectingSide::CConnectingSide(const tagNetBlockSettings& Settings, CSocketMaker& Sockets,
                                 IMessageSink& Sink)
    : m_Settings(Settings), m_Sockets(Sockets), m_Sink(Sink)
{
}

tagDealerLink* CConnectingSide::Connect(tagNode& Node, const std::string& strPeer)
{
    // An existing link is returned even when it has no socket, as after a failed recreation; Send
    // checks pSocket itself.
    const auto it = Node.Dealers.find(strPeer);
    if (it != Node.Dealers.end())
        return it->second.get();
    auto pLink = std::make_unique<tagDealerLink>();
    pLink->strPeer = strPeer;
    // at() throws std::out_of_range for a peer with no configured endpoint.
    pLink->strEndpoint = m_Settings.Endpoints.at(strPeer);
    if (m_Settings.bCurve)
    {
        std::string strError;
        if (!ReadPublicKeyFile(PublicKeyFileName(m_Settings.strKeyDir, strPeer),
                               pLink->strServerKey, strError))
        {
            // Without the peer's public key no link is stored, so every later Send to that peer
            // comes back here and tries the file again.
            if (Node.Log.First("nokey:" + strPeer))
                NetBlockLog(ENetBlockLogLevel::Error, "node " + Node.strName + " cannot reach " +
                                                          strPeer + ": " + strError +
                                                          "; messages to it are dropped");
            return nullptr;
        }
    }
    // A link whose socket cannot be made is not stored either; the next Send starts over.
    if (!CreateSocket(Node, *pLink))
        return nullptr;
    return Node.Dealers.emplace(strPeer, std::move(pLink)).first->second.get();
}

void CConnectingSide::Close(tagNode& Node)
{
    for (auto& [strPeer, pLink] : Node.Dealers)
        CloseSocket(*pLink);
    Node.Dealers.clear();
}

void CConnectingSide::Send(tagNode& Node, const std::string& strPeer, tagOutgoing& Message)
{
    tagDealerLink* pLink = Connect(Node, strPeer);
    if (pLink == nullptr)
    {
        ++Node.Counters.nDroppedUnreachable;
        return; // Connect said why, once
    }
    // The grace runs from tCreated: with nConnectGraceMs 2000, a message sent 500 ms after
    // creation waits in the backlog although not yet connected, while one sent at 2500 ms is
    // dropped. Once the link has ever connected, bInGrace stays false.
    const bool bInGrace =
        !pLink->bEverConnected &&
        Clock::now() < pLink->tCreated + std::chrono::milliseconds(m_Settings.nConnectGraceMs);
    // This comes before the grace test, so nothing is queued for a peer that said goodbye or is
    // away, even while it is in grace.
    if (pLink->bPeerLeaving || pLink->bAway)
    {
        DropWhileAway(Node, *pLink);
        return;
    }
    if (!pLink->pSocket || (!pLink->bConnected && !bInGrace))
    {
        // Never held back for later: a command delivered late is worse than one lost.
        ++Node.Counters.nDroppedUnreachable;
        Node.Log.Log(ENetBlockLogLevel::Warning, "down:" + strPeer,
                     "node " + Node.strName + ": " + strPeer + " at " + pLink->strEndpoint +
                         " is not connected; message dropped");
        return;
    }
    // Queued even while connected, so a hello or earlier messages still waiting go out first; an
    // unconnected link keeps the message until HandleMonitor's Flush after the handshake.
    pLink->Backlog.push_back(std::move(Message));
    if (pLink->bConnected)
        Flush(Node, *pLink);
}

void CConnectingSide::HandleMessages(tagNode& Node, tagDealerLink& Link)
{
    // At most kReadBatch messages per call, so one peer cannot keep the I/O thread reading without
    // end.
    for (int n = 0; n < kReadBatch; ++n)
    {
        zmq::message_t Payload;
        if (!Link.pSocket->recv(Payload, zmq::recv_flags::dontwait))
            return;
        std::size_t nFrames = 1;
        // An empty first frame with more frames behind it is the shape of a control message;
        // ReadControl reads the rest and says how many frames it consumed.
        if (Payload.size() == 0 && Payload.more())
        {
            std::size_t nRest = 0;
            const EControl nControl = ReadControl(*Link.pSocket, nRest);
            nFrames += nRest;
            if (nControl != EControl::None)
            {
                HandleControl(Node, Link, nControl);
                continue;
            }
        }
        else
            nFrames += DiscardMoreFrames(*Link.pSocket, Payload.more());
        // Only one-frame messages are payloads; anything multipart, including a control-shaped
        // message that was no known control, is counted as dropped.
        if (nFrames != 1)
        {
            ++Node.Counters.nDroppedInbound;
            Node.Log.Log(ENetBlockLogLevel::Warning, "frames:" + Link.strPeer,
                         "node " + Node.strName + " dropped a message of " +
                             std::to_string(nFrames) + " frames from " + Link.strPeer);
            continue;
        }
        if (Payload.size() == 0 || Node.bClosing)
            continue; // a hello, or a node that is saying goodbye: nothing for the callback
        m_Sink.Deliver(Node, Link.strPeer, Payload);
    }
}

void CConnectingSide::HandleControl(tagNode& Node, tagDealerLink& Link, EControl nControl)
{
    // GoodbyeSeen is the peer's answer to our own Goodbye, so the "d:" entry that SayGoodbye added
    // for it is removed.
    if (nControl == EControl::GoodbyeSeen)
    {
        Node.GoodbyeWaiting.erase("d:" + Link.strPeer);
        return;
    }
    // Whatever still waits for it would meet a node that no longer reads.
    Link.bPeerLeaving = true;
    if (Node.pInterface != nullptr)
        Node.pInterface->m_LinkEvents.RecordGoodbye(Link.strPeer);
    // Nothing that still waits is sent to a peer that is leaving; the GoodbyeSeen reply answers
    // its Goodbye the way this node's own goodbyes are answered.
    DropBacklog(Node, Link.Backlog, Link.strPeer, "it said goodbye", true);
    (void)SendControl(*Link.pSocket, EControl::GoodbyeSeen);
}

void CConnectingSide::SayGoodbye(tagNode& Node)
{
    // Only connected links are asked; each Goodbye sent successfully adds a "d:" entry that
    // HandleControl removes when GoodbyeSeen comes back.
    for (auto& [strPeer, pLink] : Node.Dealers)
        if (pLink->pSocket && pLink->bConnected && SendControl(*pLink->pSocket, EControl::Goodbye))
            Node.GoodbyeWaiting.insert("d:" + strPeer);
}

void CConnectingSide::DropWhileAway(tagNode& Node, tagDealerLink& Link)
{
    ++Link.nAwayDropped;
    // Past AwayWarningMs the losses are real ones, and the closing line says so.
    ++(Link.bAwayWarned ? Node.Counters.nDroppedUnreachable : Node.Counters.nDroppedAway);
    // The warning comes once per away spell: bAwayWarned is reset only when a goodbye followed by
    // a disconnect starts a new spell. A link that said goodbye but has not yet disconnected is
    // not away and never warns.
    if (!Link.bAway || Link.bAwayWarned ||
        Clock::now() - Link.tAwaySince < std::chrono::milliseconds(m_Settings.nAwayWarningMs))
        return;
    // Gone for longer than a restart takes: somebody may be waiting for it.
    Link.bAwayWarned = true;
    NetBlockLog(ENetBlockLogLevel::Warning,
                "node " + Node.strName + ": " + Link.strPeer + " at " + Link.strEndpoint +
                    " has been away for " + SecondsSince(Link.tAwaySince) +
                    " s since it said goodbye; " + std::to_string(Link.nAwayDropped) +
                    " message(s) to it were dropped meanwhile");
}

void CConnectingSide::HandleMonitor(tagNode& Node, tagDealerLink& Link)
{
    tagMonitorEvent Event;
    // Every pending event is drained in one call.
    while (ReadMonitorEvent(*Link.pMonitor, Event))
    {
        if (Node.pInterface != nullptr)
            Node.pInterface->m_LinkEvents.Record(Link.strPeer, Event.nEvent, Event.nValue);
        switch (Event.nEvent)
        {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            // The "back" line appears only when the link was away, that is, after the peer said
            // goodbye and disconnected.
            if (Link.bAway)
                Node.Log.Log(ENetBlockLogLevel::Info, "back:" + Link.strPeer,
                             "node " + Node.strName + ": " + Link.strPeer + " is back after " +
                                 SecondsSince(Link.tAwaySince) + " s; " +
                                 std::to_string(Link.nAwayDropped) +
                                 " message(s) to it were dropped while it was away");
            // A new handshake clears any goodbye state; the hello goes in front of whatever waited
            // through the grace, and Flush then sends them all.
            Link.bPeerLeaving = false;
            Link.bAway = false;
            Link.bConnected = true;
            Link.bEverConnected = true;
            // The empty hello lets the listener answer before we say anything else.
            Link.Backlog.emplace_front(); // no token: no caller sent it
            Node.Log.Log(ENetBlockLogLevel::Info, "up:" + Link.strPeer,
                         "node " + Node.strName + " connected to " + Link.strPeer + " at " +
                             Link.strEndpoint);
            Flush(Node, Link);
            break;
        case ZMQ_EVENT_DISCONNECTED:
            // Both branches need bConnected, so a disconnect on a link that never finished a
            // handshake changes nothing.
            if (Link.bConnected && Link.bPeerLeaving)
            {
                // An expected end: the peer closed its node and said so first.
                Link.bConnected = false;
                Link.bPeerLeaving = false;
                Link.bAway = true;
                Link.bAwayWarned = false;
                Link.tAwaySince = Clock::now();
                Link.nAwayDropped = 0;
                DropBacklog(Node, Link.Backlog, Link.strPeer, "it said goodbye", true);
                Node.Log.Log(ENetBlockLogLevel::Info, "bye:" + Link.strPeer,
                             "node " + Node.strName + ": " + Link.strPeer + " at " +
                                 Link.strEndpoint +
                                 " said goodbye and closed its connection; messages to it are "
                                 "dropped until it is back");
            }
            else if (Link.bConnected)
            {
                Link.bConnected = false;
                // The link is not marked away here: bEverConnected stays true, so Send drops later
                // messages as not connected until a handshake succeeds again.
                DropBacklog(Node, Link.Backlog, Link.strPeer, "the connection was lost");
                Node.Log.Log(ENetBlockLogLevel::Warning, "lost:" + Link.strPeer,
                             "node " + Node.strName + " lost its connection to " + Link.strPeer +
                                 " at " + Link.strEndpoint + "; reconnecting");
            }
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        {
            // libzmq gives up on a peer that refused us; try again later with a fresh socket.
            const std::string strWhy = Event.nEvent == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH
                                           ? Link.strPeer + " refused node " + Node.strName +
                                                 "'s key (status " + std::to_string(Event.nValue) +
                                                 "): is " + Node.strName + " in [Allow] " +
                                                 Link.strPeer + " and does " + Link.strPeer +
                                                 " hold " + Node.strName + "'s current public key?"
                                           : "the handshake with " + Link.strPeer +
                                                 " failed: " + ProtocolErrorText(Event.nValue);
            Node.Log.Log(ENetBlockLogLevel::Error, "refused:" + Link.strPeer,
                         "node " + Node.strName + ": " + strWhy + "; retrying in " +
                             std::to_string(m_Settings.nRetryRefusedMs) + " ms");
            // The socket is kept as it is until RunTimers replaces it at tRecreateAt.
            Link.bConnected = false;
            Link.bRecreate = true;
            Link.tRecreateAt = Clock::now() + std::chrono::milliseconds(m_Settings.nRetryRefusedMs);
            DropBacklog(Node, Link.Backlog, Link.strPeer, "it refused the connection");
            break;
        }
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            // Only logged; none of the link's flags change.
            Node.Log.Log(ENetBlockLogLevel::Warning, "nodetail:" + Link.strPeer,
                         "node " + Node.strName + ": the handshake with " + Link.strPeer + " at " +
                             Link.strEndpoint + " failed (" +
                             zmq_strerror(static_cast<int>(Event.nValue)) + "); does " +
                             PublicKeyFileName(m_Settings.strKeyDir, Link.strPeer) +
                             " hold its current public key?");
            break;
        default:
            break;
        }
    }
}

void CConnectingSide::Flush(tagNode& Node, tagDealerLink& Link)
{
    while (!Link.Backlog.empty() && Link.pSocket)
    {
        // The hello is sent like any message but not counted in nSent.
        const bool bHello = Link.Backlog.front().Payload.size() == 0;
        try
        {
            if (!Link.pSocket->send(Link.Backlog.front().Payload, zmq::send_flags::dontwait))
                return; // not connected yet, or the pipe is full: POLLOUT brings us back
        }
        catch (const zmq::error_t& Error)
        {
            Node.Log.Log(ENetBlockLogLevel::Error, "send:" + Link.strPeer,
                         "node " + Node.strName + " cannot send to " + Link.strPeer + ": " +
                             Error.what());
            DropBacklog(Node, Link.Backlog, Link.strPeer, "sending failed");
            return;
        }
        // A message is popped only after a successful send, so one refused because the pipe is
        // full stays first in line.
        Link.Backlog.pop_front();
        if (!bHello)
            ++Node.Counters.nSent;
    }
}

void CConnectingSide::RunTimers(tagNode& Node, Clock::time_point tNow)
{
    for (auto& [strPeer, pLink] : Node.Dealers)
    {
        tagDealerLink& Link = *pLink;
        // A failed CreateSocket leaves bRecreate true, so recreation is tried again every
        // nRetryRefusedMs. A link that never connected drops its backlog once its grace is over.
        if (Link.bRecreate && tNow >= Link.tRecreateAt)
        {
            CloseSocket(Link);
            Link.bRecreate = !CreateSocket(Node, Link);
            Link.tRecreateAt = tNow + std::chrono::milliseconds(m_Settings.nRetryRefusedMs);
        }
        else if (!Link.bEverConnected && !Link.Backlog.empty() &&
                 tNow >= Link.tCreated + std::chrono::milliseconds(m_Settings.nConnectGraceMs))
            DropBacklog(Node, Link.Backlog, strPeer, "it could not be reached");
    }
}

bool CConnectingSide::CreateSocket(tagNode& Node, tagDealerLink& Link)
{
    try
    {
        auto pSocket = m_Sockets.Make(zmq::socket_type::dealer, Link.strEndpoint);
        // Under CURVE the key proves the name, and the listener's ROUTER makes up a
        // routing id that nobody can hold first: a client that named itself so
        // before we connect would leave our connection unread (libzmq ignores a
        // second pipe under a routing id in use). Without CURVE the name is all there is.
        if (!m_Settings.bCurve)
            pSocket->set(zmq::sockopt::routing_id, Node.strName);
        // Nothing waits in a queue for a peer that is not there: a late start command is worse than
        // none.
        pSocket->set(zmq::sockopt::immediate, 1);
        // The reconnect intervals come from settings, so retry timing is configured rather than
        // fixed.
        pSocket->set(zmq::sockopt::reconnect_ivl, m_Settings.nReconnectMs);
        pSocket->set(zmq::sockopt::reconnect_ivl_max, m_Settings.nReconnectMaxMs);
        if (m_Settings.bCurve)
        {
            pSocket->set(zmq::sockopt::curve_serverkey, zmq::buffer(Link.strServerKey));
            pSocket->set(zmq::sockopt::curve_publickey, zmq::buffer(Node.Keys.strPublicKey));
            pSocket->set(zmq::sockopt::curve_secretkey, zmq::buffer(Node.Keys.strSecretKey));
        }
        // The monitor is attached before connect so that the first connection events are reported
        // too.
        auto pMonitor = m_Sockets.AttachMonitor(*pSocket, kDealerEvents);
        pSocket->connect(Link.strEndpoint);
        Link.pSocket = std::move(pSocket);
        Link.pMonitor = std::move(pMonitor);
    }
    catch (const zmq::error_t& Error)
    {
        if (Node.Log.First("connect:" + Link.strPeer))
            NetBlockLog(ENetBlockLogLevel::Error, "node " + Node.strName + " cannot connect to " +
                                                      Link.strPeer + " at " + Link.strEndpoint +
                                                      ": " + Error.what());
        // CloseSocket also releases a monitor already attached and clears the backlog.
        CloseSocket(Link);
        return false;
    }
    // The flags and tCreated are reset only on success, so the grace counts from the newest
    // socket.
    Link.bConnected = false;
    Link.bEverConnected = false;
    Link.tCreated = Clock::now();
    return true;
}

void CConnectingSide::CloseSocket(tagDealerLink& Link)
{
    CSocketMaker::CloseMonitored(Link.pSocket, Link.pMonitor);
    Link.bConnected = false;
    // Clearing here drops waiting messages without adding to any counter, unlike DropBacklog.
    Link.Backlog.clear();
}
} // namespace quillmoor::netblock
