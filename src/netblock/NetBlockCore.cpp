#include "netblock/NetBlockCore.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "netblock/CurveKeys.h"
#include "netblock/InboundCheck.h"

#ifndef ZMQ_ZAP_ENFORCE_DOMAIN
#define ZMQ_ZAP_ENFORCE_DOMAIN 93 // in libzmq 4.3 but declared only with its draft API
#endif

namespace
{
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// Messages read from one socket before the others get their turn.
constexpr int kReadBatch = 256;
constexpr long kIdlePollMs = 1000;
constexpr int kHandshakeMs = 10000;
// "MESSAGE" command name, nonce and MAC around an encrypted frame, with room to spare.
constexpr int64_t kCurveFrameOverhead = 64;

constexpr int kDealerEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                              ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                              ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
constexpr int kRouterEvents = ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                              ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL;

std::string ProtocolErrorText(uint32_t nCode)
{
    switch (nCode)
    {
    case ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC:
        return "cryptographic error (a public key that does not belong to this node?)";
    case ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH:
        return "security mechanism mismatch (a peer without CURVE, or Security = none on one side)";
    default:
        break;
    }
    char szCode[32];
    std::snprintf(szCode, sizeof szCode, "0x%08x", nCode);
    return std::string("protocol error ") + szCode;
}

struct tagMonitorEvent
{
    uint16_t nEvent = 0;
    uint32_t nValue = 0;
    std::string strEndpoint;
};

bool ReadMonitorEvent(zmq::socket_t& Monitor, tagMonitorEvent& Event)
{
    zmq::message_t Head;
    if (!Monitor.recv(Head, zmq::recv_flags::dontwait))
        return false;
    zmq::message_t Address;
    if (Head.more())
        (void)Monitor.recv(Address, zmq::recv_flags::dontwait);
    if (Head.size() < 6)
        return true; // not an event we know; nothing to act on
    std::memcpy(&Event.nEvent, Head.data(), 2);
    std::memcpy(&Event.nValue, static_cast<const char*>(Head.data()) + 2, 4);
    Event.strEndpoint.assign(static_cast<const char*>(Address.data()), Address.size());
    return true;
}

std::string ToString(const zmq::message_t& Message)
{
    return std::string(static_cast<const char*>(Message.data()), Message.size());
}
} // namespace

// An open or close that a caller waits for while the I/O thread carries it out.
struct tagNodeRequest
{
    std::mutex csLock;
    std::condition_variable cvDone;
    bool bDone = false;
    bool bOk = false;
    std::string strError;
    std::unique_ptr<CNetBlockCore::tagNode> pNode;

    void Finish(bool bResult, const std::string& strWhy)
    {
        std::lock_guard<std::mutex> Guard(csLock);
        bOk = bResult;
        strError = strWhy;
        bDone = true;
        cvDone.notify_all();
    }
};

CNetBlockCore::CNetBlockCore(const tagNetBlockSettings& Settings)
    : m_Settings(Settings), m_Context(1),
      m_Commands(static_cast<std::size_t>(Settings.nSendQueueLimit))
{
}

CNetBlockCore::~CNetBlockCore()
{
    Stop();
}

bool CNetBlockCore::Start(std::string& strError)
{
    if (!m_Commands.IsValid())
    {
        strError = std::string("cannot create the I/O thread's event: ") + std::strerror(errno);
        return false;
    }
    try
    {
        m_Context.set(zmq::ctxopt::blocky, false);
        if (m_Settings.bCurve)
        {
            if (!zmq_has("curve"))
            {
                strError = "this libzmq has no CURVE support; install one that has, or set "
                           "Security = none";
                return false;
            }
            // Bound before any listening socket exists: without a handler,
            // libzmq's CURVE server would accept every client key.
            m_pZap = std::make_unique<zmq::socket_t>(m_Context, zmq::socket_type::rep);
            m_pZap->set(zmq::sockopt::linger, 0);
            m_pZap->bind(kZapEndpoint);
        }
    }
    catch (const zmq::error_t& Error)
    {
        strError = std::string("cannot start the ZAP handler: ") + Error.what();
        return false;
    }
    m_bRunning = true;
    m_Thread = std::thread(&CNetBlockCore::Run, this);
    return true;
}

void CNetBlockCore::Stop()
{
    if (m_Thread.joinable())
    {
        tagCommand Command;
        Command.nKind = tagCommand::EKind::Stop;
        m_Commands.Push(std::move(Command));
        m_Thread.join();
    }
    m_pZap.reset();
    {
        std::lock_guard<std::mutex> Guard(m_csRegistry);
        for (auto& [nId, pInterface] : m_Interfaces)
            delete pInterface;
        m_Interfaces.clear();
    }
    m_Context.close();
}

void CNetBlockCore::Run()
{
    m_IoThreadId = std::this_thread::get_id();
    try
    {
        RunLoop();
    }
    catch (const std::exception& Error)
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    std::string("the I/O thread stops after an error: ") + Error.what());
    }
    m_LocalSends.clear();
    for (auto& [nId, pNode] : m_Nodes)
        CloseSockets(*pNode);
    m_Nodes.clear();
    if (m_pZap)
        m_pZap->close();
    m_bRunning = false;
    // Answer whatever still waits, so that no caller sleeps on a dead thread.
    std::deque<tagCommand> Commands;
    m_Commands.TakeAll(Commands);
    for (auto& Command : Commands)
        if (Command.pRequest)
            Command.pRequest->Finish(false, "the network library is shutting down");
    m_IoThreadId = std::thread::id();
}

void CNetBlockCore::RunLoop()
{
    std::vector<zmq_pollitem_t> Items;
    std::vector<tagPollTarget> Targets;
    while (!m_bStopRequested)
    {
        BuildPollItems(Items, Targets);
        const long nTimeout = NextTimeout(Clock::now());
        const int nReady = zmq_poll(Items.data(), static_cast<int>(Items.size()), nTimeout);
        if (nReady < 0)
        {
            if (zmq_errno() == EINTR)
                continue;
            throw zmq::error_t();
        }
        for (std::size_t i = 0; i < Items.size(); ++i)
        {
            if (Items[i].revents == 0)
                continue;
            const tagPollTarget& Target = Targets[i];
            if (Target.pNode != nullptr && Target.pNode->bClosing)
                continue;
            switch (Target.nTarget)
            {
            case ETarget::Commands:
                HandleCommands();
                break;
            case ETarget::Zap:
                HandleZap();
                break;
            case ETarget::Router:
                HandleRouter(*Target.pNode);
                break;
            case ETarget::RouterMonitor:
                HandleRouterMonitor(*Target.pNode);
                break;
            case ETarget::Dealer:
                if (Items[i].revents & ZMQ_POLLIN)
                    HandleDealer(*Target.pNode, *Target.pLink);
                if (Items[i].revents & ZMQ_POLLOUT)
                    FlushDealer(*Target.pNode, *Target.pLink);
                break;
            case ETarget::DealerMonitor:
                HandleDealerMonitor(*Target.pNode, *Target.pLink);
                break;
            }
            if (m_bStopRequested)
                break;
        }
        // Sockets go away only here, after the loop over the poll items.
        for (auto& [nNodeId, pRequest] : m_DeferredClose)
        {
            CloseNodeOnIoThread(nNodeId, pRequest == nullptr);
            if (pRequest)
                pRequest->Finish(true, {});
        }
        m_DeferredClose.clear();
        if (!m_bStopRequested)
            RunTimers();
    }
}

void CNetBlockCore::BuildPollItems(std::vector<zmq_pollitem_t>& Items,
                                   std::vector<tagPollTarget>& Targets)
{
    Items.clear();
    Targets.clear();
    Items.push_back({nullptr, m_Commands.GetEventHandle(), ZMQ_POLLIN, 0});
    Targets.push_back({ETarget::Commands, nullptr, nullptr});
    // Sockets that are drained until EAGAIN whenever they wake are polled by their
    // descriptor: zmq_poll would ask each of them for ZMQ_EVENTS on every pass, a
    // system call apiece, and most passes are for data.
    if (m_pZap)
    {
        Items.push_back({nullptr, m_pZap->get(zmq::sockopt::fd), ZMQ_POLLIN, 0});
        Targets.push_back({ETarget::Zap, nullptr, nullptr});
    }
    for (auto& [nId, pNode] : m_Nodes)
    {
        if (pNode->pRouter)
        {
            Items.push_back({pNode->pRouter->handle(), 0, ZMQ_POLLIN, 0});
            Targets.push_back({ETarget::Router, pNode.get(), nullptr});
            Items.push_back({nullptr, pNode->pRouterMonitor->get(zmq::sockopt::fd), ZMQ_POLLIN, 0});
            Targets.push_back({ETarget::RouterMonitor, pNode.get(), nullptr});
        }
        for (auto& [strPeer, pLink] : pNode->Dealers)
        {
            if (!pLink->pSocket)
                continue;
            short nEvents = ZMQ_POLLIN;
            if (pLink->bConnected && !pLink->Backlog.empty())
                nEvents |= ZMQ_POLLOUT;
            Items.push_back({pLink->pSocket->handle(), 0, nEvents, 0});
            Targets.push_back({ETarget::Dealer, pNode.get(), pLink.get()});
            Items.push_back({nullptr, pLink->pMonitor->get(zmq::sockopt::fd), ZMQ_POLLIN, 0});
            Targets.push_back({ETarget::DealerMonitor, pNode.get(), pLink.get()});
        }
    }
}

long CNetBlockCore::NextTimeout(Clock::time_point tNow) const
{
    long nTimeout = kIdlePollMs;
    auto Until = [&](Clock::time_point tWhen) {
        const auto nMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(tWhen - tNow).count() + 1;
        nTimeout = std::min<long>(nTimeout, std::max<long>(0, static_cast<long>(nMs)));
    };
    for (const auto& [nId, pNode] : m_Nodes)
    {
        for (const auto& [strPeer, Route] : pNode->Routes)
            if (!Route.Backlog.empty())
                nTimeout = std::min<long>(nTimeout, 1); // a full pipe gives no event on a ROUTER
        for (const auto& [strPeer, pLink] : pNode->Dealers)
        {
            if (pLink->bRecreate)
                Until(pLink->tRecreateAt);
            else if (!pLink->bEverConnected && !pLink->Backlog.empty())
                Until(pLink->tCreated + std::chrono::milliseconds(m_Settings.nConnectGraceMs));
        }
    }
    return nTimeout;
}

void CNetBlockCore::HandleCommands()
{
    std::deque<tagCommand> Commands;
    m_Commands.TakeAll(Commands);
    for (auto& Command : Commands)
    {
        switch (Command.nKind)
        {
        case tagCommand::EKind::Send:
            HandleSend(Command);
            break;
        case tagCommand::EKind::OpenNode:
        {
            std::string strError;
            const bool bOk = OpenNodeOnIoThread(std::move(Command.pRequest->pNode), strError);
            Command.pRequest->Finish(bOk, strError);
            break;
        }
        case tagCommand::EKind::CloseNode:
            // Poll items further down this pass may point at the node: close it after the pass.
            if (tagNode* pNode = FindNode(Command.nNodeId))
                pNode->bClosing = true;
            m_DeferredClose.push_back({Command.nNodeId, Command.pRequest});
            break;
        case tagCommand::EKind::Stop:
            m_bStopRequested = true;
            break;
        }
    }
}

void CNetBlockCore::HandleSend(tagCommand& Command)
{
    tagNode* pNode = FindNode(Command.nNodeId);
    if (pNode == nullptr || pNode->bClosing)
        return;
    tagNode& Node = *pNode;
    const std::string& strPeer = Command.strPeer;
    if (strPeer == Node.strName)
    {
        ++Node.Counters.nDroppedUnknown;
        if (Node.Log.First("self"))
            NetBlockLog(ENetBlockLogLevel::Error,
                        "node " + Node.strName + " cannot send to itself; dropped");
        return;
    }
    // A reply goes back over the connection that the peer opened, when it has one.
    auto itRoute = Node.Routes.find(strPeer);
    if (itRoute != Node.Routes.end())
    {
        itRoute->second.Backlog.push_back(std::move(Command.Message));
        FlushRoute(Node, strPeer);
        return;
    }
    if (m_Settings.IsListener(strPeer))
    {
        tagDealerLink* pLink = GetDealer(Node, strPeer);
        if (pLink == nullptr)
        {
            ++Node.Counters.nDroppedUnreachable;
            return; // GetDealer said why, once
        }
        const bool bInGrace =
            !pLink->bEverConnected &&
            Clock::now() < pLink->tCreated + std::chrono::milliseconds(m_Settings.nConnectGraceMs);
        if (!pLink->pSocket || (!pLink->bConnected && !bInGrace))
        {
            // Never held back for later: a command delivered late is worse than one lost.
            ++Node.Counters.nDroppedUnreachable;
            Node.Log.Log(ENetBlockLogLevel::Warning, "down:" + strPeer,
                         "node " + Node.strName + ": " + strPeer + " at " + pLink->strEndpoint +
                             " is not connected; message dropped");
            return;
        }
        pLink->Backlog.push_back(std::move(Command.Message));
        if (pLink->bConnected)
            FlushDealer(Node, *pLink);
        return;
    }
    ++Node.Counters.nDroppedUnknown;
    if (Node.Log.First("unknown:" + strPeer))
    {
        if (Node.pRouter)
            NetBlockLog(ENetBlockLogLevel::Warning,
                        "node " + Node.strName + ": peer " + QuoteForLog(strPeer) +
                            " has no endpoint in " + m_Settings.strFileName +
                            " and no connection to this node (yet); messages to it are dropped");
        else
            NetBlockLog(ENetBlockLogLevel::Error,
                        "node " + Node.strName + ": unknown peer " + QuoteForLog(strPeer) +
                            ": it has no endpoint in " + m_Settings.strFileName +
                            "; messages to it are dropped");
    }
}

void CNetBlockCore::HandleZap()
{
    // Drained to the end: its descriptor says nothing about requests left behind.
    for (;;)
    {
        std::vector<std::string> Frames;
        zmq::message_t Frame;
        if (!m_pZap->recv(Frame, zmq::recv_flags::dontwait))
            return;
        Frames.push_back(ToString(Frame));
        while (Frame.more())
        {
            if (!m_pZap->recv(Frame, zmq::recv_flags::dontwait))
                break;
            if (Frames.size() < 16)
                Frames.push_back(ToString(Frame));
        }
        tagZapRequest Request;
        std::string strError;
        tagZapReply Reply;
        tagNode* pListener = nullptr;
        if (!DecodeZapRequest(Frames, Request, strError))
        {
            Request.strRequestId = Frames.size() > 1 ? Frames[1] : std::string();
            Reply = {"500", "malformed request", ""};
            m_IoLog.Log(ENetBlockLogLevel::Error, "zap-malformed", "ZAP handler: " + strError);
        }
        else
        {
            for (auto& [nId, pNode] : m_Nodes)
                if (pNode->pRouter && !pNode->bClosing && pNode->strName == Request.strDomain)
                    pListener = pNode.get();
            Reply = DecideZapRequest(Request, pListener ? &pListener->AllowedKeys : nullptr,
                                     [pListener](const std::string& strName) {
                                         return pListener->Routes.count(strName) != 0;
                                     });
        }
        const auto Replies = EncodeZapReply(Request, Reply);
        for (std::size_t i = 0; i < Replies.size(); ++i)
        {
            zmq::message_t Part(Replies[i].data(), Replies[i].size());
            (void)m_pZap->send(Part, i + 1 < Replies.size() ? zmq::send_flags::sndmore
                                                            : zmq::send_flags::none);
        }
        const std::string strKey =
            Request.Credentials.size() == 1 ? EncodeCurveKey(Request.Credentials[0]) : "";
        const std::string strWho =
            "node " + (pListener ? pListener->strName : QuoteForLog(Request.strDomain));
        if (Reply.strStatusCode == "200")
            m_IoLog.Log(ENetBlockLogLevel::Info,
                        "zap-ok:" + Request.strDomain + ":" + Reply.strUserId,
                        strWho + " accepted " + Reply.strUserId + " from " +
                            QuoteForLog(Request.strAddress));
        else
        {
            std::string strText = strWho + " refused a connection from " +
                                  QuoteForLog(Request.strAddress) + ": " + Reply.strStatusText;
            if (!strKey.empty())
            {
                const auto it = pListener ? pListener->AllowedKeys.find(Request.Credentials[0])
                                          : AllowedKeyMap::const_iterator();
                if (pListener && it != pListener->AllowedKeys.end())
                    strText += " (key of " + it->second + ", which has a live connection already)";
                else
                    strText += " (client key " + strKey + " is not in [Allow] " +
                               (pListener ? pListener->strName : Request.strDomain) + " of " +
                               m_Settings.strFileName + ")";
            }
            m_IoLog.Log(ENetBlockLogLevel::Warning,
                        "zap-refused:" + Request.strDomain + ":" + strKey, strText);
        }
    }
}

void CNetBlockCore::HandleRouter(tagNode& Node)
{
    for (int n = 0; n < kReadBatch && !Node.bClosing; ++n)
    {
        zmq::message_t RoutingId;
        if (!Node.pRouter->recv(RoutingId, zmq::recv_flags::dontwait))
            return;
        zmq::message_t Payload;
        std::size_t nFrames = 0;
        if (RoutingId.more() && Node.pRouter->recv(Payload, zmq::recv_flags::dontwait))
        {
            nFrames = 1;
            bool bMore = Payload.more();
            while (bMore)
            {
                zmq::message_t Extra;
                if (!Node.pRouter->recv(Extra, zmq::recv_flags::dontwait))
                    break;
                ++nFrames;
                bMore = Extra.more();
            }
        }
        const std::string strId = ToString(RoutingId);
        const char* szUserId = nFrames > 0 ? zmq_msg_gets(Payload.handle(), "User-Id") : nullptr;
        const tagInboundCheck Check =
            CheckInboundMessage(strId, nFrames, Payload.size(), szUserId, m_Settings.bCurve);
        if (Check.nVerdict == EInboundVerdict::Drop)
        {
            ++Node.Counters.nDroppedInbound;
            // Whoever holds this routing id is not who it claims: no reply may go there.
            auto itRoute = Node.Routes.find(strId);
            if (itRoute != Node.Routes.end() && szUserId != nullptr && strId != szUserId)
            {
                DropBacklog(Node, itRoute->second.Backlog, strId,
                            "its routing id was claimed by another key");
                Node.Routes.erase(itRoute);
            }
            Node.Log.Log(ENetBlockLogLevel::Warning,
                         "inbound:" + strId + ":" + (szUserId ? szUserId : ""),
                         "node " + Node.strName + " dropped a message: " + Check.strReason);
            continue;
        }
        const int nFd = zmq_msg_get(Payload.handle(), ZMQ_SRCFD);
        tagRoute& Route = Node.Routes[strId];
        if (Route.nFd != nFd)
        {
            Route.nFd = nFd;
            Node.Log.Log(ENetBlockLogLevel::Info, "route:" + strId,
                         "node " + Node.strName + ": " + strId +
                             " is connected and can be answered");
        }
        if (Check.nVerdict == EInboundVerdict::Deliver)
            Deliver(Node, strId, Payload);
    }
}

void CNetBlockCore::HandleRouterMonitor(tagNode& Node)
{
    tagMonitorEvent Event;
    while (ReadMonitorEvent(*Node.pRouterMonitor, Event))
    {
        switch (Event.nEvent)
        {
        case ZMQ_EVENT_DISCONNECTED:
            for (auto it = Node.Routes.begin(); it != Node.Routes.end();)
            {
                if (it->second.nFd == static_cast<int>(Event.nValue))
                {
                    DropBacklog(Node, it->second.Backlog, it->first, "it disconnected");
                    Node.Log.Log(ENetBlockLogLevel::Info, "gone:" + it->first,
                                 "node " + Node.strName + ": " + it->first + " disconnected");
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
}

void CNetBlockCore::HandleDealer(tagNode& Node, tagDealerLink& Link)
{
    for (int n = 0; n < kReadBatch && !Node.bClosing; ++n)
    {
        zmq::message_t Payload;
        if (!Link.pSocket->recv(Payload, zmq::recv_flags::dontwait))
            return;
        std::size_t nFrames = 1;
        bool bMore = Payload.more();
        while (bMore)
        {
            zmq::message_t Extra;
            if (!Link.pSocket->recv(Extra, zmq::recv_flags::dontwait))
                break;
            ++nFrames;
            bMore = Extra.more();
        }
        if (nFrames != 1)
        {
            ++Node.Counters.nDroppedInbound;
            Node.Log.Log(ENetBlockLogLevel::Warning, "frames:" + Link.strPeer,
                         "node " + Node.strName + " dropped a message of " +
                             std::to_string(nFrames) + " frames from " + Link.strPeer);
            continue;
        }
        if (Payload.size() == 0)
            continue; // a hello; nothing for the callback
        Deliver(Node, Link.strPeer, Payload);
    }
}

void CNetBlockCore::HandleDealerMonitor(tagNode& Node, tagDealerLink& Link)
{
    tagMonitorEvent Event;
    while (ReadMonitorEvent(*Link.pMonitor, Event))
    {
        switch (Event.nEvent)
        {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            Link.bConnected = true;
            Link.bEverConnected = true;
            // The empty hello lets the listener answer before we say anything else.
            Link.Backlog.emplace_front(); // no token: no caller sent it
            Node.Log.Log(ENetBlockLogLevel::Info, "up:" + Link.strPeer,
                         "node " + Node.strName + " connected to " + Link.strPeer + " at " +
                             Link.strEndpoint);
            FlushDealer(Node, Link);
            break;
        case ZMQ_EVENT_DISCONNECTED:
            if (Link.bConnected)
            {
                Link.bConnected = false;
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
            Link.bConnected = false;
            Link.bRecreate = true;
            Link.tRecreateAt = Clock::now() + std::chrono::milliseconds(m_Settings.nRetryRefusedMs);
            DropBacklog(Node, Link.Backlog, Link.strPeer, "it refused the connection");
            break;
        }
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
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

void CNetBlockCore::RunTimers()
{
    const auto tNow = Clock::now();
    for (auto& [nId, pNode] : m_Nodes)
    {
        tagNode& Node = *pNode;
        std::vector<std::string> Waiting; // FlushRoute may erase a route: no iterator across it
        for (auto& [strPeer, Route] : Node.Routes)
            if (!Route.Backlog.empty())
                Waiting.push_back(strPeer);
        for (const auto& strPeer : Waiting)
            FlushRoute(Node, strPeer);
        for (auto& [strPeer, pLink] : Node.Dealers)
        {
            tagDealerLink& Link = *pLink;
            if (Link.bRecreate && tNow >= Link.tRecreateAt)
            {
                CloseDealerSocket(Link);
                Link.bRecreate = !CreateDealerSocket(Node, Link);
                Link.tRecreateAt = tNow + std::chrono::milliseconds(m_Settings.nRetryRefusedMs);
            }
            else if (!Link.bEverConnected && !Link.Backlog.empty() &&
                     tNow >= Link.tCreated + std::chrono::milliseconds(m_Settings.nConnectGraceMs))
                DropBacklog(Node, Link.Backlog, strPeer, "it could not be reached");
        }
    }
}

void CNetBlockCore::Deliver(tagNode& Node, const std::string& strSender,
                            const zmq::message_t& Payload)
{
    NetworkRecvFunc pfnCallback = nullptr;
    void* pContext = nullptr;
    Node.pInterface->GetRecvCallback(pfnCallback, pContext);
    if (pfnCallback == nullptr)
    {
        ++Node.Counters.nDroppedNoCallback;
        if (Node.Log.First("nocallback"))
            NetBlockLog(ENetBlockLogLevel::Warning,
                        "node " + Node.strName +
                            " has no receive callback yet; messages are dropped");
        return;
    }
    ++Node.Counters.nReceived;
    try
    {
        pfnCallback(strSender.c_str(), static_cast<const unsigned char*>(Payload.data()),
                    static_cast<int32_t>(Payload.size()), pContext);
    }
    catch (...)
    {
        Node.Log.Log(ENetBlockLogLevel::Error, "callback-threw",
                     "node " + Node.strName + ": the receive callback threw an exception");
    }
    HandleLocalSends();
}

void CNetBlockCore::HandleLocalSends()
{
    while (!m_LocalSends.empty())
    {
        tagCommand Command = std::move(m_LocalSends.front());
        m_LocalSends.pop_front();
        HandleSend(Command);
    }
}

bool CNetBlockCore::WaitForRequest(tagNodeRequest& Request)
{
    std::unique_lock<std::mutex> Guard(Request.csLock);
    while (!Request.bDone)
    {
        if (!m_bRunning)
        {
            Request.strError = "the network library's I/O thread has stopped";
            return false;
        }
        Request.cvDone.wait_for(Guard, std::chrono::milliseconds(100));
    }
    return Request.bOk;
}

CNetBlockInterface* CNetBlockCore::OpenNode(const std::string& strName)
{
    if (!IsValidNodeName(strName))
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    "cannot open node " + QuoteForLog(strName) + ": not a usable node name");
        return nullptr;
    }
    auto pNode = std::make_unique<tagNode>();
    pNode->strName = strName;
    const auto itEndpoint = m_Settings.Endpoints.find(strName);
    if (itEndpoint != m_Settings.Endpoints.end())
        pNode->strEndpoint = itEndpoint->second;
    for (const auto& [strListener, strEndpoint] : m_Settings.Endpoints)
        if (strListener != strName && m_Settings.Allows(strListener, strName))
            pNode->EagerPeers.push_back(strListener);

    if (m_Settings.bCurve)
    {
        std::string strError;
        const std::string strSecretFile = SecretKeyFileName(m_Settings.strKeyDir, strName);
        if (!ReadSecretKeyFile(strSecretFile, pNode->strSecretKey, strError) ||
            !DerivePublicKey(pNode->strSecretKey, pNode->strPublicKey))
        {
            NetBlockLog(ENetBlockLogLevel::Error,
                        "cannot open node " + strName + ": " +
                            (strError.empty() ? strSecretFile + " holds no usable key" : strError));
            return nullptr;
        }
        std::string strPublic;
        const std::string strPublicFile = PublicKeyFileName(m_Settings.strKeyDir, strName);
        if (ReadPublicKeyFile(strPublicFile, strPublic, strError) &&
            strPublic != pNode->strPublicKey)
        {
            NetBlockLog(ENetBlockLogLevel::Error, "cannot open node " + strName + ": " +
                                                      strPublicFile + " does not belong to " +
                                                      strSecretFile);
            return nullptr;
        }
        if (!pNode->strEndpoint.empty())
        {
            const auto itAllow = m_Settings.Allow.find(strName);
            if (itAllow == m_Settings.Allow.end() || itAllow->second.empty())
                NetBlockLog(ENetBlockLogLevel::Warning,
                            "node " + strName + " listens at " + pNode->strEndpoint +
                                " but [Allow] in " + m_Settings.strFileName +
                                " names no client for it: nobody can connect");
            else
                for (const auto& strClient : itAllow->second)
                {
                    std::string strKey;
                    const std::string strFile = PublicKeyFileName(m_Settings.strKeyDir, strClient);
                    if (!ReadPublicKeyFile(strFile, strKey, strError))
                    {
                        NetBlockLog(ENetBlockLogLevel::Error, "cannot open node " + strName +
                                                                  ": client " + strClient + ": " +
                                                                  strError);
                        return nullptr;
                    }
                    const auto [it, bNew] = pNode->AllowedKeys.emplace(strKey, strClient);
                    if (!bNew)
                    {
                        NetBlockLog(ENetBlockLogLevel::Error,
                                    "cannot open node " + strName + ": clients " + it->second +
                                        " and " + strClient + " have the same public key");
                        return nullptr;
                    }
                }
        }
    }

    CNetBlockInterface* pInterface = nullptr;
    {
        std::lock_guard<std::mutex> Guard(m_csRegistry);
        for (const auto& [nId, pOpen] : m_Interfaces)
            if (pOpen->GetName() == strName)
            {
                NetBlockLog(ENetBlockLogLevel::Error,
                            "cannot open node " + strName + ": it is open already");
                return nullptr;
            }
        pNode->nId = m_nNextNodeId++;
        pInterface = new CNetBlockInterface(*this, pNode->nId, strName);
        m_Interfaces.emplace(pNode->nId, pInterface);
    }
    pNode->pInterface = pInterface;
    const uint32_t nNodeId = pNode->nId;

    bool bOk = false;
    std::string strError;
    if (IsIoThread())
        bOk = OpenNodeOnIoThread(std::move(pNode), strError);
    else
    {
        auto pRequest = std::make_shared<tagNodeRequest>();
        pRequest->pNode = std::move(pNode);
        tagCommand Command;
        Command.nKind = tagCommand::EKind::OpenNode;
        Command.pRequest = pRequest;
        m_Commands.Push(std::move(Command));
        bOk = WaitForRequest(*pRequest);
        strError = pRequest->strError;
    }
    if (!bOk)
    {
        NetBlockLog(ENetBlockLogLevel::Error, "cannot open node " + strName + ": " + strError);
        std::lock_guard<std::mutex> Guard(m_csRegistry);
        m_Interfaces.erase(nNodeId);
        delete pInterface;
        return nullptr;
    }
    return pInterface;
}

bool CNetBlockCore::OpenNodeOnIoThread(std::unique_ptr<tagNode> pNode, std::string& strError)
{
    tagNode& Node = *pNode;
    if (!Node.strEndpoint.empty())
    {
        try
        {
            auto pRouter = std::make_unique<zmq::socket_t>(m_Context, zmq::socket_type::router);
            ApplyCommonOptions(*pRouter, Node.strEndpoint);
            pRouter->set(zmq::sockopt::router_mandatory, 1);
            if (m_Settings.bCurve)
            {
                pRouter->set(zmq::sockopt::curve_server, 1);
                pRouter->set(zmq::sockopt::curve_secretkey, zmq::buffer(Node.strSecretKey));
                pRouter->set(zmq::sockopt::zap_domain, Node.strName);
                const int nEnforce = 1;
                if (zmq_setsockopt(pRouter->handle(), ZMQ_ZAP_ENFORCE_DOMAIN, &nEnforce,
                                   sizeof nEnforce) != 0)
                    throw zmq::error_t();
            }
            Node.pRouterMonitor = AttachMonitor(*pRouter, kRouterEvents);
            try
            {
                pRouter->bind(Node.strEndpoint);
            }
            catch (const zmq::error_t& Error)
            {
                strError = "cannot listen at " + Node.strEndpoint + ": " + Error.what();
                zmq_socket_monitor(pRouter->handle(), nullptr, 0);
                Node.pRouterMonitor.reset();
                return false;
            }
            Node.pRouter = std::move(pRouter);
        }
        catch (const zmq::error_t& Error)
        {
            strError =
                "cannot set up the listening socket for " + Node.strEndpoint + ": " + Error.what();
            CloseSockets(Node);
            return false;
        }
    }
    tagNode* pOpened = pNode.get();
    m_Nodes.emplace(Node.nId, std::move(pNode));
    NetBlockLog(ENetBlockLogLevel::Info,
                "node " + pOpened->strName + " open" +
                    (pOpened->strEndpoint.empty() ? std::string(", not listening")
                                                  : ", listening at " + pOpened->strEndpoint));
    for (const auto& strPeer : pOpened->EagerPeers)
        GetDealer(*pOpened, strPeer);
    return true;
}

bool CNetBlockCore::CloseNode(INetworkInterface* pInterface)
{
    CNetBlockInterface* pOurs = nullptr;
    {
        std::lock_guard<std::mutex> Guard(m_csRegistry);
        for (const auto& [nId, pOpen] : m_Interfaces)
            if (pOpen == pInterface)
                pOurs = pOpen;
    }
    if (pOurs == nullptr)
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    "ReleaseNetworkInterface: not an interface of this library");
        return false;
    }
    // No callback for this node may start once the release is under way.
    pOurs->SetRecvCallback(nullptr, nullptr);
    const uint32_t nNodeId = pOurs->GetNodeId();
    if (IsIoThread())
    {
        // Called from a callback: the node's sockets are in use further up this stack.
        if (tagNode* pNode = FindNode(nNodeId))
            pNode->bClosing = true;
        m_DeferredClose.push_back({nNodeId, nullptr});
        return true;
    }
    auto pRequest = std::make_shared<tagNodeRequest>();
    tagCommand Command;
    Command.nKind = tagCommand::EKind::CloseNode;
    Command.nNodeId = nNodeId;
    Command.pRequest = pRequest;
    m_Commands.Push(std::move(Command));
    WaitForRequest(*pRequest);
    if (!m_bRunning)
        return true; // Stop closes the rest
    std::lock_guard<std::mutex> Guard(m_csRegistry);
    m_Interfaces.erase(nNodeId);
    delete pOurs;
    return true;
}

void CNetBlockCore::CloseNodeOnIoThread(uint32_t nNodeId, bool bDeleteInterface)
{
    auto it = m_Nodes.find(nNodeId);
    if (it == m_Nodes.end())
        return;
    CloseSockets(*it->second);
    m_Nodes.erase(it);
    if (bDeleteInterface)
    {
        // Released from inside its own callback: nobody waits to delete the interface.
        std::lock_guard<std::mutex> Guard(m_csRegistry);
        auto itInterface = m_Interfaces.find(nNodeId);
        if (itInterface != m_Interfaces.end())
        {
            delete itInterface->second;
            m_Interfaces.erase(itInterface);
        }
    }
}

void CNetBlockCore::CloseSockets(tagNode& Node)
{
    const tagCounters& C = Node.Counters;
    const uint64_t nRefused = Node.pInterface->m_nRefused.load();
    const uint64_t nDropped = C.nDroppedUnreachable + nRefused + C.nDroppedUnknown +
                              C.nDroppedInbound + C.nDroppedNoCallback;
    if (Node.pRouter || !Node.Dealers.empty())
        NetBlockLog(nDropped ? ENetBlockLogLevel::Warning : ENetBlockLogLevel::Info,
                    "node " + Node.strName + " closed: " + std::to_string(C.nSent) + " sent, " +
                        std::to_string(C.nReceived) + " received, dropped " +
                        std::to_string(C.nDroppedUnreachable) + " to unreachable peers, " +
                        std::to_string(nRefused) + " refused at SendLimit, " +
                        std::to_string(C.nDroppedUnknown) + " to unknown peers, " +
                        std::to_string(C.nDroppedInbound) + " bad inbound, " +
                        std::to_string(C.nDroppedNoCallback) + " without a callback");
    for (auto& [strPeer, pLink] : Node.Dealers)
        CloseDealerSocket(*pLink);
    Node.Dealers.clear();
    if (Node.pRouter)
    {
        zmq_socket_monitor(Node.pRouter->handle(), nullptr, 0);
        Node.pRouterMonitor.reset();
        Node.pRouter.reset();
    }
    Node.Routes.clear();
}

CNetBlockCore::tagNode* CNetBlockCore::FindNode(uint32_t nNodeId)
{
    const auto it = m_Nodes.find(nNodeId);
    return it == m_Nodes.end() ? nullptr : it->second.get();
}

CNetBlockCore::tagDealerLink* CNetBlockCore::GetDealer(tagNode& Node, const std::string& strPeer)
{
    const auto it = Node.Dealers.find(strPeer);
    if (it != Node.Dealers.end())
        return it->second.get();
    auto pLink = std::make_unique<tagDealerLink>();
    pLink->strPeer = strPeer;
    pLink->strEndpoint = m_Settings.Endpoints.at(strPeer);
    if (m_Settings.bCurve)
    {
        std::string strError;
        if (!ReadPublicKeyFile(PublicKeyFileName(m_Settings.strKeyDir, strPeer),
                               pLink->strServerKey, strError))
        {
            if (Node.Log.First("nokey:" + strPeer))
                NetBlockLog(ENetBlockLogLevel::Error, "node " + Node.strName + " cannot reach " +
                                                          strPeer + ": " + strError +
                                                          "; messages to it are dropped");
            return nullptr;
        }
    }
    if (!CreateDealerSocket(Node, *pLink))
        return nullptr;
    return Node.Dealers.emplace(strPeer, std::move(pLink)).first->second.get();
}

bool CNetBlockCore::CreateDealerSocket(tagNode& Node, tagDealerLink& Link)
{
    try
    {
        auto pSocket = std::make_unique<zmq::socket_t>(m_Context, zmq::socket_type::dealer);
        ApplyCommonOptions(*pSocket, Link.strEndpoint);
        pSocket->set(zmq::sockopt::routing_id, Node.strName);
        // Nothing waits in a queue for a peer that is not there: a late start command is worse than
        // none.
        pSocket->set(zmq::sockopt::immediate, 1);
        pSocket->set(zmq::sockopt::reconnect_ivl, m_Settings.nReconnectMs);
        pSocket->set(zmq::sockopt::reconnect_ivl_max, m_Settings.nReconnectMaxMs);
        if (m_Settings.bCurve)
        {
            pSocket->set(zmq::sockopt::curve_serverkey, zmq::buffer(Link.strServerKey));
            pSocket->set(zmq::sockopt::curve_publickey, zmq::buffer(Node.strPublicKey));
            pSocket->set(zmq::sockopt::curve_secretkey, zmq::buffer(Node.strSecretKey));
        }
        auto pMonitor = AttachMonitor(*pSocket, kDealerEvents);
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
        CloseDealerSocket(Link);
        return false;
    }
    Link.bConnected = false;
    Link.bEverConnected = false;
    Link.tCreated = Clock::now();
    return true;
}

void CNetBlockCore::CloseDealerSocket(tagDealerLink& Link)
{
    if (Link.pSocket)
        zmq_socket_monitor(Link.pSocket->handle(), nullptr, 0);
    Link.pMonitor.reset();
    Link.pSocket.reset();
    Link.bConnected = false;
    Link.Backlog.clear();
}

void CNetBlockCore::FlushDealer(tagNode& Node, tagDealerLink& Link)
{
    while (!Link.Backlog.empty() && Link.pSocket)
    {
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
        Link.Backlog.pop_front();
        if (!bHello)
            ++Node.Counters.nSent;
    }
}

void CNetBlockCore::FlushRoute(tagNode& Node, const std::string& strPeer)
{
    auto it = Node.Routes.find(strPeer);
    if (it == Node.Routes.end())
        return;
    auto& Backlog = it->second.Backlog;
    while (!Backlog.empty())
    {
        try
        {
            zmq::message_t RoutingId(strPeer.data(), strPeer.size());
            if (!Node.pRouter->send(RoutingId,
                                    zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                return; // its pipe is full; the timer tries again
            (void)Node.pRouter->send(Backlog.front().Payload, zmq::send_flags::dontwait);
        }
        catch (const zmq::error_t& Error)
        {
            // EHOSTUNREACH: the peer went away before its disconnect event reached us.
            DropBacklog(Node, Backlog, strPeer,
                        Error.num() == EHOSTUNREACH ? "it is gone" : Error.what());
            Node.Routes.erase(it);
            return;
        }
        Backlog.pop_front();
        ++Node.Counters.nSent;
    }
}

void CNetBlockCore::DropBacklog(tagNode& Node, std::deque<tagOutgoing>& Backlog,
                                const std::string& strPeer, const char* szWhy)
{
    std::size_t nDropped = 0;
    for (const auto& Message : Backlog)
        if (Message.Payload.size() != 0)
            ++nDropped;
    Backlog.clear();
    if (nDropped == 0)
        return;
    Node.Counters.nDroppedUnreachable += nDropped;
    Node.Log.Log(ENetBlockLogLevel::Warning, std::string("dropped:") + strPeer + ":" + szWhy,
                 "node " + Node.strName + " dropped " + std::to_string(nDropped) +
                     " message(s) to " + strPeer + ": " + szWhy);
}

void CNetBlockCore::ApplyCommonOptions(zmq::socket_t& Socket, const std::string& strEndpoint)
{
    Socket.set(zmq::sockopt::linger, m_Settings.nLingerMs);
    // Under CURVE libzmq measures the encrypted frame: leave room for its box.
    Socket.set(zmq::sockopt::maxmsgsize,
               static_cast<int64_t>(m_Settings.nMaxMessageSize) + kCurveFrameOverhead);
    Socket.set(zmq::sockopt::sndhwm, m_Settings.nHighWaterMark);
    Socket.set(zmq::sockopt::rcvhwm, m_Settings.nHighWaterMark);
    Socket.set(zmq::sockopt::heartbeat_ivl, m_Settings.nHeartbeatMs);
    Socket.set(zmq::sockopt::heartbeat_timeout, m_Settings.nHeartbeatTimeoutMs);
    Socket.set(zmq::sockopt::heartbeat_ttl, m_Settings.nHeartbeatTimeoutMs);
    Socket.set(zmq::sockopt::handshake_ivl, kHandshakeMs);
    if (strEndpoint.compare(0, 7, "tcp://[") == 0)
        Socket.set(zmq::sockopt::ipv6, 1);
}

std::unique_ptr<zmq::socket_t> CNetBlockCore::AttachMonitor(zmq::socket_t& Socket, int nEvents)
{
    const std::string strEndpoint =
        "inproc://netblock-monitor-" + std::to_string(++m_nMonitorCount);
    if (zmq_socket_monitor(Socket.handle(), strEndpoint.c_str(), nEvents) != 0)
        throw zmq::error_t();
    auto pMonitor = std::make_unique<zmq::socket_t>(m_Context, zmq::socket_type::pair);
    pMonitor->set(zmq::sockopt::linger, 0);
    pMonitor->connect(strEndpoint);
    // A new pipe counts as readable without a signal; its descriptor starts to
    // signal only once a read has found it empty. The socket is not connected
    // yet, so there is nothing to miss here.
    zmq::message_t Nothing;
    (void)pMonitor->recv(Nothing, zmq::recv_flags::dontwait);
    return pMonitor;
}

bool CNetBlockCore::PostSend(CNetBlockInterface& Interface, const char* szPeer,
                             const unsigned char* pData, int32_t nLength)
{
    const std::string strNode = Interface.GetName();
    if (szPeer == nullptr || szPeer[0] == '\0')
    {
        LogCallerProblem("nopeer:" + strNode,
                         "node " + strNode + ": SendData without a peer name; dropped");
        return false;
    }
    if (nLength <= 0 || pData == nullptr)
    {
        LogCallerProblem("empty:" + strNode,
                         "node " + strNode + ": SendData with " + std::to_string(nLength) +
                             " bytes; an empty message cannot be sent, dropped");
        return false;
    }
    if (nLength > m_Settings.nMaxMessageSize)
    {
        LogCallerProblem("large:" + strNode,
                         "node " + strNode + ": a message of " + std::to_string(nLength) +
                             " bytes is above MaxMessageSize (" +
                             std::to_string(m_Settings.nMaxMessageSize) + "); dropped");
        return false;
    }
    tagCommand Command;
    if (!m_Commands.TakeToken(Command.Message.Token))
    {
        ++Interface.m_nRefused;
        LogCallerProblem("queuefull", "node " + strNode + ": the library holds SendQueueLimit (" +
                                          std::to_string(m_Settings.nSendQueueLimit) +
                                          ") messages that have not left yet; message refused");
        return false;
    }
    Command.nKind = tagCommand::EKind::Send;
    Command.nNodeId = Interface.GetNodeId();
    Command.strPeer = szPeer;
    Command.Message.Payload = zmq::message_t(pData, static_cast<std::size_t>(nLength));
    if (IsIoThread())
        m_LocalSends.push_back(
            std::move(Command)); // from a callback: handled as soon as it returns
    else
        m_Commands.Push(std::move(Command));
    return true;
}

void CNetBlockCore::LogCallerProblem(const std::string& strKey, const std::string& strText)
{
    std::lock_guard<std::mutex> Guard(m_csCallerLog);
    m_CallerLog.Log(ENetBlockLogLevel::Warning, strKey, strText);
}
