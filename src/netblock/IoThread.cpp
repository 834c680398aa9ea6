/*
 * Runs the network's single I/O thread. Callers push commands through CIoCommandQueue, and Run
 * loops on one poll over the command eventfd, the ZAP handler and every node's ROUTER, DEALER and
 * monitor sockets. The poll list is rebuilt on each pass, and the wait ends by the nearest
 * deadline. Ready items go to CListeningSide, CConnectingSide or the ZAP handler; afterwards
 * farewells end and timers run. A node closes in two steps: BeginFarewell marks it closing and
 * says goodbye, and EndFarewells closes its sockets once peers acknowledge or LingerMs passes.
 * Sends queued through SendLater are handled after each callback returns.
 */
#include "netblock/IoThread.h"

#include <algorithm>

#include "netblock/NetBlockInterface.h"
#include "netblock/NetBlockLog.h"
#include "netblock/NodeRequest.h"

namespace quillmoor::netblock
{
namespace
{
// The longest wait when no deadline is nearer. It also sets how far ahead the tNever time handed
// to NextRetry lies.
constexpr long kIdlePollMs = 1000;
} // namespace

// m_Context(1) gives libzmq one background thread. Both sides get this object as their message
// sink.
CIoThread::CIoThread(const tagNetBlockSettings& Settings, CIoCommandQueue& Commands,
                     CInterfaceRegistry& Registry, IIoPoller& Poller)
    : m_Settings(Settings), m_Commands(Commands), m_Registry(Registry), m_Poller(Poller),
      m_Context(1), m_Sockets(m_Context, Settings), m_Zap(m_Context, Settings),
      m_Listening(Settings, m_Sockets, *this), m_Connecting(Settings, m_Sockets, *this)
{
}

CIoThread::~CIoThread()
{
    Stop();
}

bool CIoThread::Start(std::string& strError)
{
    try
    {
        // With blocky off, closing the context does not wait for unsent messages; waiting for
        // peers is left to the farewells and LingerMs.
        m_Context.set(zmq::ctxopt::blocky, false);
        if (m_Settings.bCurve)
        {
            // Checked before binding the ZAP handler, so a libzmq without CURVE gives this plain
            // message.
            if (!zmq_has("curve"))
            {
                strError = "this libzmq has no CURVE support; install one that has, or set "
                           "Security = none";
                return false;
            }
            m_Zap.Bind();
        }
    }
    catch (const zmq::error_t& Error)
    {
        strError = std::string("cannot start the ZAP handler: ") + Error.what();
        return false;
    }
    // Set before the thread starts, so the flag reads true from the moment Start returns.
    m_bRunning = true;
    m_Thread = std::thread(&CIoThread::Run, this);
    return true;
}

// The Stop command lets the loop say goodbye to and close every node before join returns. The ZAP
// handler and context are closed even when no thread ran, as after a failed Start.
void CIoThread::Stop()
{
    if (m_Thread.joinable())
    {
        tagCommand Command;
        Command.nKind = tagCommand::EKind::Stop;
        m_Commands.Push(std::move(Command));
        m_Thread.join();
    }
    m_Zap.Close();
    m_Context.close();
}

// A node with an endpoint listens first; if that fails, the node is freed along with pNode and
// never stored. Eager peers are connected only once the node is in m_Nodes, and a link that cannot
// be made is not an error here.
bool CIoThread::OpenNode(std::unique_ptr<tagNode> pNode, std::string& strError)
{
    tagNode& Node = *pNode;
    if (!Node.strEndpoint.empty() && !m_Listening.Open(Node, strError))
        return false;
    m_Nodes.emplace(Node.nId, std::move(pNode));
    NetBlockLog(ENetBlockLogLevel::Info,
                "node " + Node.strName + " open" +
                    (Node.strEndpoint.empty() ? std::string(", not listening")
                                              : ", listening at " + Node.strEndpoint));
    for (const auto& strPeer : Node.EagerPeers)
        m_Connecting.Connect(Node, strPeer);
    return true;
}

// With no request waiting, no caller will delete the interface, so the thread removes it from the
// registry when the node closes.
void CIoThread::CloseNodeLater(uint32_t nNodeId, std::shared_ptr<tagNodeRequest> pRequest)
{
    const bool bDeleteInterface = pRequest == nullptr;
    BeginFarewell(nNodeId, std::move(pRequest), bDeleteInterface);
}

void CIoThread::BeginFarewell(uint32_t nNodeId, std::shared_ptr<tagNodeRequest> pRequest,
                              bool bDeleteInterface)
{
    // Poll items further down this pass may point at the node: it closes after a
    // pass, once its peers have taken its goodbye or LingerMs is over.
    tagNode* pNode = FindNode(nNodeId);
    // The goodbye goes out only once per node, but each call queues its own farewell entry, so
    // every request gets its answer. An id that is not open still gets an entry, which
    // EndFarewells finishes on its next run.
    if (pNode != nullptr && !pNode->bClosing)
    {
        pNode->bClosing = true;
        m_Listening.SayGoodbye(*pNode);
        m_Connecting.SayGoodbye(*pNode);
    }
    m_Farewells.push_back({nNodeId, std::move(pRequest), bDeleteInterface,
                           Clock::now() + std::chrono::milliseconds(m_Settings.nLingerMs)});
}

// An entry waits while its node is open, still has unacknowledged goodbyes and its deadline lies
// ahead. Otherwise the node is closed and the request answered with success. For example, with
// LingerMs 500, acknowledgements after 120 ms close the node on that pass, while silence closes it
// on the first pass after 500 ms.
void CIoThread::EndFarewells(Clock::time_point tNow)
{
    for (auto it = m_Farewells.begin(); it != m_Farewells.end();)
    {
        const tagNode* pNode = FindNode(it->nNodeId);
        if (pNode != nullptr && !pNode->GoodbyeWaiting.empty() && tNow < it->tUntil)
        {
            ++it;
            continue;
        }
        CloseNode(it->nNodeId, it->bDeleteInterface);
        if (it->pRequest)
            it->pRequest->Finish(true, {});
        it = m_Farewells.erase(it);
    }
}

void CIoThread::SendLater(tagCommand&& Command)
{
    m_LocalSends.push_back(std::move(Command));
}

// Everything after RunLoop runs whether it returned or threw. Sockets are closed, nodes dropped
// and the ZAP handler closed on this thread. Commands still queued are taken, so waiting open and
// close requests are answered with failure.
void CIoThread::Run()
{
    // Kept only while this function runs, and reset to an empty id at its end.
    m_ThreadId = std::this_thread::get_id();
    try
    {
        RunLoop();
    }
    catch (const std::exception& Error)
    {
        m_bRunning = false; // before the line, so that SendData already says false
        NetBlockLog(ENetBlockLogLevel::Error,
                    std::string("the I/O thread stops after an error: ") + Error.what() +
                        "; nothing is sent or received from now on (SendData returns false) "
                        "until the network library is initialised again");
    }
    m_bRunning = false;
    m_LocalSends.clear();
    for (auto& [nId, pNode] : m_Nodes)
        CloseSockets(*pNode);
    m_Nodes.clear();
    m_Zap.Close();
    // Answer whatever still waits, so that no caller sleeps on a dead thread.
    std::deque<tagCommand> Commands;
    m_Commands.TakeAll(Commands);
    for (auto& Command : Commands)
        if (Command.pRequest)
            Command.pRequest->Finish(false, "the network library is shutting down");
    m_ThreadId = std::thread::id();
}

// Each pass builds the poll items, waits until the nearest deadline, dispatches the ready items,
// then ends farewells and runs timers. An interrupted poll starts a new pass; any other poll error
// throws, which ends the thread through Run.
void CIoThread::RunLoop()
{
    std::vector<zmq_pollitem_t> Items;
    std::vector<tagPollTarget> Targets;
    // After Stop, on until every node has said goodbye.
    while (!m_bStopRequested || !m_Farewells.empty())
    {
        BuildPollItems(Items, Targets);
        const long nTimeout = NextTimeout(Clock::now());
        const int nReady = m_Poller.Poll(Items.data(), static_cast<int>(Items.size()), nTimeout);
        if (nReady < 0)
        {
            if (zmq_errno() == EINTR)
                continue;
            throw zmq::error_t();
        }
        // Items and Targets are built side by side, so index i names the same socket in both.
        for (std::size_t i = 0; i < Items.size(); ++i)
        {
            if (Items[i].revents == 0)
                continue;
            const tagPollTarget& Target = Targets[i];
            switch (Target.nTarget)
            {
            case ETarget::Commands:
                HandleCommands();
                break;
            case ETarget::Zap:
                // Events that came in since the poll returned count too.
                for (auto& [nId, pNode] : m_Nodes)
                    if (pNode->pRouter && !pNode->bClosing)
                        m_Listening.HandleMonitor(*pNode);
                // m_Zap is handed m_Nodes for its requests, so the route events of every open
                // listening node are taken first.
                m_Zap.HandleRequests(m_Nodes);
                break;
            case ETarget::Router:
                // Route changes are taken before messages, so each message meets the current
                // routes.
                m_Listening.HandleMonitor(*Target.pNode);
                m_Listening.HandleMessages(*Target.pNode);
                break;
            case ETarget::RouterMonitor:
                m_Listening.HandleMonitor(*Target.pNode);
                break;
            case ETarget::Dealer:
                // A readable socket has its messages taken. A writable one has its backlog
                // flushed; writability is only asked for while a backlog waits.
                if (Items[i].revents & ZMQ_POLLIN)
                    m_Connecting.HandleMessages(*Target.pNode, *Target.pLink);
                if (Items[i].revents & ZMQ_POLLOUT)
                    m_Connecting.Flush(*Target.pNode, *Target.pLink);
                break;
            case ETarget::DealerMonitor:
                m_Connecting.HandleMonitor(*Target.pNode, *Target.pLink);
                break;
            }
        }
        // Sockets go away only here, after the loop over the poll items.
        EndFarewells(Clock::now());
        // Once Stop is requested, retries and grace timers no longer run; the loop only waits for
        // farewells.
        if (!m_bStopRequested)
            RunTimers();
    }
}

// Rebuilt from scratch on every pass, because nodes open and close and links gain and lose sockets
// between passes. The command eventfd is always item 0.
void CIoThread::BuildPollItems(std::vector<zmq_pollitem_t>& Items,
                               std::vector<tagPollTarget>& Targets)
{
    Items.clear();
    Targets.clear();
    Items.push_back({nullptr, m_Commands.GetEventHandle(), ZMQ_POLLIN, 0});
    Targets.push_back({ETarget::Commands, nullptr, nullptr});
    // Sockets that are drained until EAGAIN whenever they wake are polled by their
    // descriptor: zmq_poll would ask each of them for ZMQ_EVENTS on every pass, a
    // system call apiece, and most passes are for data.
    // A listener's connection events come first: the ZAP handler and the router
    // judge a name by the routes, and a peer that reconnects at once must find its
    // old connection gone, not "already connected".
    for (auto& [nId, pNode] : m_Nodes)
        if (pNode->pRouter)
        {
            Items.push_back({nullptr, pNode->pRouterMonitor->get(zmq::sockopt::fd), ZMQ_POLLIN, 0});
            Targets.push_back({ETarget::RouterMonitor, pNode.get(), nullptr});
        }
    if (m_Zap.IsBound())
    {
        Items.push_back({nullptr, m_Zap.GetFd(), ZMQ_POLLIN, 0});
        Targets.push_back({ETarget::Zap, nullptr, nullptr});
    }
    for (auto& [nId, pNode] : m_Nodes)
    {
        if (pNode->pRouter)
        {
            Items.push_back({pNode->pRouter->handle(), 0, ZMQ_POLLIN, 0});
            Targets.push_back({ETarget::Router, pNode.get(), nullptr});
        }
        // A link's messages before its events: a peer's last words come before its end.
        for (auto& [strPeer, pLink] : pNode->Dealers)
        {
            // A link without a socket, such as one waiting to be remade, stays out of the poll
            // until it has one.
            if (!pLink->pSocket)
                continue;
            // POLLOUT is asked for only when connected with a backlog; with nothing to send, a
            // writable socket would end every wait at once.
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

// Takes the earliest of these deadlines: the farewell deadlines, each node's next listening retry,
// and each link's recreate time. For a link that never connected but holds messages, the end of
// its connect grace counts instead. With nothing due, the wait is 1000 ms.
long CIoThread::NextTimeout(Clock::time_point tNow) const
{
    long nTimeout = kIdlePollMs;
    auto Until = [&](Clock::time_point tWhen) {
        // One millisecond is added because the cast truncates, so the wake falls at or after the
        // deadline: 2.4 ms ahead gives 2 + 1 = 3. A past deadline gives a negative count, clamped
        // to 0 for an immediate return.
        const auto nMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(tWhen - tNow).count() + 1;
        nTimeout = std::min<long>(nTimeout, std::max<long>(0, static_cast<long>(nMs)));
    };
    // If NextRetry returns tNever, Until yields 1001 ms, which never lowers the 1000 already held.
    const Clock::time_point tNever = tNow + std::chrono::milliseconds(kIdlePollMs);
    for (const auto& Farewell : m_Farewells)
        Until(Farewell.tUntil);
    for (const auto& [nId, pNode] : m_Nodes)
    {
        Until(CListeningSide::NextRetry(*pNode, tNever));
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

// Handles commands in the order they were pushed. An open moves the node out of its request and is
// answered at once; a close starts a farewell and is answered when that ends.
void CIoThread::HandleCommands()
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
            const bool bOk = OpenNode(std::move(Command.pRequest->pNode), strError);
            Command.pRequest->Finish(bOk, strError);
            break;
        }
        case tagCommand::EKind::CloseNode:
            CloseNodeLater(Command.nNodeId, Command.pRequest);
            break;
        case tagCommand::EKind::Stop:
            // Stop starts a farewell for every node not already closing. m_bStopRequested then
            // keeps the loop running only while farewells remain.
            m_bStopRequested = true;
            for (auto& [nId, pNode] : m_Nodes)
                if (!pNode->bClosing)
                    BeginFarewell(nId, {}, false); // the registry goes after the thread
            break;
        }
    }
}

// Picks the way out in this order: a route from a peer that connected to this node, then a DEALER
// link when the peer is a configured listener. Failing both, the message is dropped and counted as
// away for a peer that departed in order, or as unknown otherwise. Sends for a node that is gone
// or closing are dropped without counting.
void CIoThread::HandleSend(tagCommand& Command)
{
    tagNode* pNode = FindNode(Command.nNodeId);
    if (pNode == nullptr || pNode->bClosing)
        return;
    tagNode& Node = *pNode;
    const std::string& strPeer = Command.strPeer;
    if (strPeer == Node.strName)
    {
        ++Node.Counters.nDroppedUnknown;
        // Logged once per node, under the key self.
        if (Node.Log.First("self"))
            NetBlockLog(ENetBlockLogLevel::Error,
                        "node " + Node.strName + " cannot send to itself; dropped");
        return;
    }
    // A reply goes back over the connection that the peer opened, when it has one.
    if (m_Listening.Send(Node, strPeer, Command.Message))
        return;
    if (m_Settings.IsListener(strPeer))
    {
        m_Connecting.Send(Node, strPeer, Command.Message);
        return;
    }
    // A client that closed in order (a quillmoor-ctl that ended) is no stranger.
    if (Node.Departed.count(strPeer) != 0)
    {
        ++Node.Counters.nDroppedAway;
        return;
    }
    ++Node.Counters.nDroppedUnknown;
    // Logged once per peer. A listening node only warns, since the peer may yet connect to it,
    // while a node that only connects reports an error.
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

// Pops each command before handling it and loops until the list is empty, so any command added
// while it runs is handled too, in order.
void CIoThread::HandleLocalSends()
{
    while (!m_LocalSends.empty())
    {
        tagCommand Command = std::move(m_LocalSends.front());
        m_LocalSends.pop_front();
        HandleSend(Command);
    }
}

void CIoThread::RunTimers()
{
    // One clock reading serves all nodes in the pass.
    const auto tNow = Clock::now();
    for (auto& [nId, pNode] : m_Nodes)
    {
        if (pNode->bClosing)
            continue; // it only waits for its goodbye to be taken
        m_Listening.FlushWaiting(*pNode, tNow);
        m_Connecting.RunTimers(*pNode, tNow);
    }
}

// Reads the callback and its context from the interface for each message. Without a callback, the
// message is counted and a warning logged once; with one, nReceived rises before the call. An
// exception from the callback is caught and logged, so it does not reach RunLoop and stop the
// thread.
void CIoThread::Deliver(tagNode& Node, const std::string& strSender, const zmq::message_t& Payload)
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
    // Sends queued during the callback go out only after it has returned.
    HandleLocalSends();
}

// Does nothing, and counts nothing, when the node has no client callback. bConnected becomes 1 or
// 0 for the callback, and a thrown exception is logged as in Deliver.
void CIoThread::ClientChanged(tagNode& Node, const std::string& strClient, bool bConnected)
{
    NetworkClientFunc pfnCallback = nullptr;
    void* pContext = nullptr;
    Node.pInterface->GetClientCallback(pfnCallback, pContext);
    if (pfnCallback == nullptr)
        return;
    try
    {
        pfnCallback(strClient.c_str(), bConnected ? 1 : 0, pContext);
    }
    catch (...)
    {
        Node.Log.Log(ENetBlockLogLevel::Error, "client-callback-threw",
                     "node " + Node.strName + ": the client callback threw an exception");
    }
    HandleLocalSends();
}

// An id that is not open closes nothing. Sockets close before the node leaves m_Nodes, and the
// interface is deleted only when bDeleteInterface is set.
void CIoThread::CloseNode(uint32_t nNodeId, bool bDeleteInterface)
{
    auto it = m_Nodes.find(nNodeId);
    if (it == m_Nodes.end())
        return;
    CloseSockets(*it->second);
    m_Nodes.erase(it);
    // Released from inside its own callback: nobody waits to delete the interface.
    if (bDeleteInterface)
        m_Registry.Remove(nNodeId);
}

void CIoThread::CloseSockets(tagNode& Node)
{
    // The closing is logged only for a node that had a ROUTER or links. DEALER links close before
    // the ROUTER.
    if (Node.pRouter || !Node.Dealers.empty())
        LogNodeClosed(Node);
    m_Connecting.Close(Node);
    m_Listening.Close(Node);
}

// Null for an id that is not open; the pointer lasts until the node is erased from m_Nodes.
tagNode* CIoThread::FindNode(uint32_t nNodeId)
{
    const auto it = m_Nodes.find(nNodeId);
    return it == m_Nodes.end() ? nullptr : it->second.get();
}
} // namespace quillmoor::netblock
