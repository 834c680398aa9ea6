/*
 * Runs the listening half of a node on a ROUTER socket. Open binds it, optionally as a CURVE
 * server whose handshakes go through ZAP under the node's name. HandleMessages reads and checks
 * inbound messages and keeps one route per checked sender, keyed by name, holding the connection's
 * fd, routing id and a backlog of outgoing messages. Send and FlushWaiting drain that backlog with
 * a growing retry delay when a pipe is full. HandleMonitor drops routes whose connection ended,
 * and goodbye control messages mark routes as leaving or clear "r:" entries from GoodbyeWaiting.
 */
#include "netblock/ListeningSide.h"

#include <algorithm>
#include <vector>

#include "netblock/InboundCheck.h"
#include "netblock/PeerGoodbye.h"
#include "netblock/SocketReading.h"

#ifndef ZMQ_ZAP_ENFORCE_DOMAIN
#define ZMQ_ZAP_ENFORCE_DOMAIN 93 // in libzmq 4.3 but declared only with its draft API
#endif

namespace quillmoor::netblock
{
namespace
{
// HandleMonitor's switch acts on exactly these three events; the monitor is asked for no others.
constexpr int kRouterEvents = ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                              ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL;
// The longest pause before a full pipe is tried again: how late a peer that
// reads again gets its next message, at most.
constexpr int kMaxRetryMs = 100;
} // namespace

CListeningSide::CListeningSide(const tagNetBlockSettings& Settings, CSocketMaker& Sockets,
                               IMessageSink& Sink)
    : m_Settings(Settings), m_Sockets(Sockets), m_Sink(Sink)
{
}

bool CListeningSide::Open(tagNode& Node, std::string& strError)
{
    try
    {
        auto pRouter = m_Sockets.Make(zmq::socket_type::router, Node.strEndpoint);
        // With router_mandatory a send to an unknown routing id throws EHOSTUNREACH instead of
        // vanishing, which Flush turns into dropping the route.
        pRouter->set(zmq::sockopt::router_mandatory, 1);
        if (m_Settings.bCurve)
        {
            pRouter->set(zmq::sockopt::curve_server, 1);
            pRouter->set(zmq::sockopt::curve_secretkey, zmq::buffer(Node.Keys.strSecretKey));
            pRouter->set(zmq::sockopt::zap_domain, Node.strName);
            const int nEnforce = 1;
            // A failure here is raised as a zmq error so that the outer catch reports it like any
            // other setup failure.
            if (zmq_setsockopt(pRouter->handle(), ZMQ_ZAP_ENFORCE_DOMAIN, &nEnforce,
                               sizeof nEnforce) != 0)
                throw zmq::error_t();
        }
        // Attached before bind, so the monitor is in place before any peer can connect.
        Node.pRouterMonitor = m_Sockets.AttachMonitor(*pRouter, kRouterEvents);
        try
        {
            pRouter->bind(Node.strEndpoint);
        }
        catch (const zmq::error_t& Error)
        {
            strError = "cannot listen at " + Node.strEndpoint + ": " + Error.what();
            // The node is left with no router and no monitor; Node.pRouter is set only after a
            // successful bind.
            CSocketMaker::CloseMonitored(pRouter, Node.pRouterMonitor);
            return false;
        }
        Node.pRouter = std::move(pRouter);
    }
    catch (const zmq::error_t& Error)
    {
        strError =
            "cannot set up the listening socket for " + Node.strEndpoint + ": " + Error.what();
        // pRouter is still local here and closes on unwinding; only a monitor already stored in
        // the node needs clearing.
        Node.pRouterMonitor.reset();
        return false;
    }
    return true;
}

void CListeningSide::Close(tagNode& Node)
{
    CSocketMaker::CloseMonitored(Node.pRouter, Node.pRouterMonitor);
    Node.Routes.clear();
}

// Returns false only when the peer has no route; a leaving route swallows the message but still
// reports true. New messages queue behind any backlog, so order per peer is kept.
bool CListeningSide::Send(tagNode& Node, const std::string& strPeer, tagOutgoing& Message)
{
    auto itRoute = Node.Routes.find(strPeer);
    if (itRoute == Node.Routes.end())
        return false;
    if (itRoute->second.bLeaving)
    {
        ++Node.Counters.nDroppedAway; // it closes and reads no more
        return true;
    }
    itRoute->second.Backlog.push_back(std::move(Message));
    Flush(Node, strPeer);
    return true;
}

void CListeningSide::HandleMessages(tagNode& Node)
{
    // At most kReadBatch messages are taken per call. nFrames counts the frames after the routing
    // id: 0 for a lone routing id, 1 for a single payload, more when extra frames followed.
    for (int n = 0; n < kReadBatch; ++n)
    {
        zmq::message_t RoutingId;
        if (!Node.pRouter->recv(RoutingId, zmq::recv_flags::dontwait))
            return;
        zmq::message_t Payload;
        std::size_t nFrames = 0;
        EControl nControl = EControl::None;
        if (RoutingId.more() && Node.pRouter->recv(Payload, zmq::recv_flags::dontwait))
        {
            nFrames = 1;
            // An empty first frame with more behind it is read as a control message; an
            // unrecognised one adds its frames, so the check sees a multi-frame message.
            if (Payload.size() == 0 && Payload.more())
            {
                // A control message passes the checks as the hello does.
                std::size_t nRest = 0;
                nControl = ReadControl(*Node.pRouter, nRest);
                if (nControl == EControl::None)
                    nFrames += nRest;
            }
            else
                nFrames += DiscardMoreFrames(*Node.pRouter, Payload.more());
        }
        const std::string strId = RoutingId.to_string();
        // User-Id is the identity ZAP attached to the connection; it exists only when a payload
        // frame was read.
        const char* szUserId = nFrames > 0 ? zmq_msg_gets(Payload.handle(), "User-Id") : nullptr;
        const tagInboundCheck Check =
            CheckInboundMessage(strId, nFrames, Payload.size(), szUserId, m_Settings.bCurve);
        if (Check.nVerdict == EInboundVerdict::Drop)
        {
            ++Node.Counters.nDroppedInbound;
            // The routing id belongs to a route proven by a different key, so that route is
            // dropped.
            if (Check.bClaimsAnotherName)
                ForgetRoutingId(Node, strId);
            Node.Log.Log(ENetBlockLogLevel::Warning,
                         "inbound:" + strId + ":" + (szUserId ? szUserId : ""),
                         "node " + Node.strName + " dropped a message: " + Check.strReason);
            continue;
        }
        const int nFd = zmq_msg_get(Payload.handle(), ZMQ_SRCFD);
        const std::string& strSender = Check.strSender;
        // The first accepted message from a sender creates its route; a returning sender is no
        // longer counted as departed.
        tagRoute& Route = Node.Routes[strSender];
        Node.Departed.erase(strSender);
        bool bNewRoute = false;
        // A changed fd or routing id means a new connection, for instance after a reconnect, and
        // fires ClientChanged.
        if (Route.nFd != nFd || Route.strRoutingId != strId)
        {
            Route.nFd = nFd;
            Route.strRoutingId = strId;
            Node.Log.Log(ENetBlockLogLevel::Info, "route:" + strSender,
                         "node " + Node.strName + ": " + strSender +
                             " is connected and can be answered");
            bNewRoute = true;
        }
        // The sink may send, which may end a route: Route is not used after it.
        if (nControl != EControl::None)
            HandleControl(Node, strSender, Route, nControl);
        // A closing node reports no new clients, and neither does a route whose arrival was its
        // goodbye.
        if (bNewRoute && !Node.bClosing && !Route.bLeaving)
            m_Sink.ClientChanged(Node, strSender, true);
        // Control messages and accepted messages without the Deliver verdict only refresh the
        // route.
        if (nControl == EControl::None && Check.nVerdict == EInboundVerdict::Deliver &&
            !Node.bClosing)
            m_Sink.Deliver(Node, strSender, Payload);
    }
}

void CListeningSide::HandleControl(tagNode& Node, const std::string& strPeer, tagRoute& Route,
                                   EControl nControl)
{
    // The peer took our goodbye; once GoodbyeWaiting empties, the node's farewell can end.
    if (nControl == EControl::GoodbyeSeen)
    {
        Node.GoodbyeWaiting.erase("r:" + strPeer);
        return;
    }
    // Later sends to this peer are dropped, queued ones are discarded, and the goodbye is
    // acknowledged without checking the send.
    Route.bLeaving = true;
    DropBacklog(Node, Route.Backlog, strPeer, "it said goodbye", true);
    (void)SendControl(*Node.pRouter, EControl::GoodbyeSeen, &Route.strRoutingId);
}

void CListeningSide::SayGoodbye(tagNode& Node)
{
    if (!Node.pRouter)
        return;
    // Only peers that were actually sent a goodbye are awaited; the "r:" prefix marks
    // listening-side entries in the shared set.
    for (auto& [strPeer, Route] : Node.Routes)
        if (SendControl(*Node.pRouter, EControl::Goodbye, &Route.strRoutingId))
            Node.GoodbyeWaiting.insert("r:" + strPeer);
}

// At most one route is removed, since it returns after the first match.
void CListeningSide::ForgetRoutingId(tagNode& Node, const std::string& strRoutingId)
{
    // The connection that holds this routing id now is not the one that proved
    // the route: its peer went away unseen. No reply may go to the newcomer.
    for (auto it = Node.Routes.begin(); it != Node.Routes.end(); ++it)
        if (it->second.strRoutingId == strRoutingId)
        {
            DropBacklog(Node, it->second.Backlog, it->first,
                        "its routing id was claimed by another key");
            Node.Routes.erase(it);
            return;
        }
}

void CListeningSide::HandleMonitor(tagNode& Node)
{
    // Told after the reading: the sink may send, and so change the routes.
    std::vector<std::string> Gone;
    tagMonitorEvent Event;
    while (ReadMonitorEvent(*Node.pRouterMonitor, Event))
    {
        switch (Event.nEvent)
        {
        // The event value is the fd that closed; every route on that fd ends, and those that said
        // goodbye are kept in Departed.
        case ZMQ_EVENT_DISCONNECTED:
            for (auto it = Node.Routes.begin(); it != Node.Routes.end();)
            {
                if (it->second.nFd == static_cast<int>(Event.nValue))
                {
                    const bool bExpected = it->second.bLeaving;
                    DropBacklog(Node, it->second.Backlog, it->first, "it disconnected", bExpected);
                    Node.Log.Log(
                        ENetBlockLogLevel::Info, "gone:" + it->first,
                        "node " + Node.strName + ": " + it->first +
                            (bExpected ? " said goodbye and disconnected" : " disconnected"));
                    if (bExpected)
                        Node.Departed.insert(it->first);
                    Gone.push_back(it->first);
                    it = Node.Routes.erase(it);
                }
                else
                    ++it;
            }
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
            Node.Log.Log(ENetBlockLogLevel::Warning, "handshake:" + std::to_string(Event.nValue),
                         "node " + Node.strName + ": a client failed the handshake at " +
                             Event.strEndpoint + ": " + ProtocolErrorText(Event.nValue));
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            Node.Log.Log(ENetBlockLogLevel::Warning, "handshake-nodetail",
                         "node " + Node.strName + ": a client failed the handshake at " +
                             Event.strEndpoint + ": " +
                             zmq_strerror(static_cast<int>(Event.nValue)));
            break;
        default:
            break;
        }
    }
    // Clients gone are reported only after all events are read, and not at all for a closing node.
    if (!Node.bClosing)
        for (const std::string& strClient : Gone)
            m_Sink.ClientChanged(Node, strClient, false);
}

void CListeningSide::FlushWaiting(tagNode& Node, Clock::time_point tNow)
{
    std::vector<std::string> Waiting; // Flush may erase a route: no iterator across it
    for (auto& [strPeer, Route] : Node.Routes)
        if (!Route.Backlog.empty() && tNow >= Route.tRetryAt)
            Waiting.push_back(strPeer);
    for (const auto& strPeer : Waiting)
        Flush(Node, strPeer);
}

// Each message goes as a routing id frame followed by the payload; it leaves the backlog only
// after both sends, so a full pipe leaves it to be retried whole.
void CListeningSide::Flush(tagNode& Node, const std::string& strPeer)
{
    auto it = Node.Routes.find(strPeer);
    if (it == Node.Routes.end())
        return;
    auto& Backlog = it->second.Backlog;
    while (!Backlog.empty())
    {
        try
        {
            const std::string& strRoutingId = it->second.strRoutingId;
            zmq::message_t RoutingId(strRoutingId.data(), strRoutingId.size());
            if (!Node.pRouter->send(RoutingId,
                                    zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            {
                // Its pipe is full; the timer tries again.
                it->second.nRetryMs = std::min(std::max(1, it->second.nRetryMs * 2), kMaxRetryMs);
                it->second.tRetryAt = Clock::now() + std::chrono::milliseconds(it->second.nRetryMs);
                return;
            }
            (void)Node.pRouter->send(Backlog.front().Payload, zmq::send_flags::dontwait);
        }
        catch (const zmq::error_t& Error)
        {
            // EHOSTUNREACH: the peer went away before its disconnect event reached us.
            DropBacklog(Node, Backlog, strPeer,
                        Error.num() == EHOSTUNREACH ? "it is gone" : Error.what());
            // Any send error ends the route with its whole backlog; the next inbound message
            // creates it afresh.
            Node.Routes.erase(it);
            return;
        }
        Backlog.pop_front();
        ++Node.Counters.nSent;
        // A successful send resets the delay, so the next full pipe starts again at 1 ms.
        it->second.nRetryMs = 0;
    }
}

// Gives the earliest retry time among routes with a backlog, or tNever when none waits.
Clock::time_point CListeningSide::NextRetry(const tagNode& Node, Clock::time_point tNever)
{
    Clock::time_point tNext = tNever;
    for (const auto& [strPeer, Route] : Node.Routes)
        if (!Route.Backlog.empty())
            tNext = std::min(tNext, Route.tRetryAt);
    return tNext;
}
} // namespace quillmoor::netblock
