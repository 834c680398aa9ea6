// The I/O thread: the one thread that touches the library's ZeroMQ sockets.
// It waits on the command queue, the ZAP handler and every node's sockets,
// hands each to its side, and runs the timers in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "netblock/ConnectingSide.h"
#include "netblock/InterfaceRegistry.h"
#include "netblock/IoCommandQueue.h"
#include "netblock/IoPoller.h"
#include "netblock/ListeningSide.h"
#include "netblock/NetBlockNode.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/SocketMaker.h"
#include "netblock/ZapHandler.h"

namespace quillmoor::netblock
{
class CIoThread final : private IMessageSink
{
public:
    CIoThread(const tagNetBlockSettings& Settings, CIoCommandQueue& Commands,
              CInterfaceRegistry& Registry, IIoPoller& Poller);
    ~CIoThread();
    CIoThread(const CIoThread&) = delete;
    CIoThread& operator=(const CIoThread&) = delete;

    // Binds the ZAP handler (before any listening socket exists) and starts the thread.
    bool Start(std::string& strError);
    // Closes every node and stops the thread: no callback runs afterwards.
    void Stop();
    bool IsCurrent() const { return std::this_thread::get_id() == m_ThreadId.load(); }
    bool IsRunning() const { return m_bRunning.load(); }

    // On this thread only, for the commands and for a receive callback: no trip
    // through the queue, and no socket in use further up the stack goes away.
    bool OpenNode(std::unique_ptr<tagNode> pNode, std::string& strError);
    // pRequest is answered once the node is closed; without one the interface is deleted too.
    void CloseNodeLater(uint32_t nNodeId, std::shared_ptr<tagNodeRequest> pRequest = {});
    void SendLater(tagCommand&& Command);

private:
    enum class ETarget
    {
        Commands,
        Zap,
        Router,
        RouterMonitor,
        Dealer,
        DealerMonitor,
    };
    struct tagPollTarget
    {
        ETarget nTarget;
        tagNode* pNode;
        tagDealerLink* pLink;
    };

    void Run();
    void RunLoop();
    void BuildPollItems(std::vector<zmq_pollitem_t>& Items, std::vector<tagPollTarget>& Targets);
    long NextTimeout(Clock::time_point tNow) const;
    void HandleCommands();
    void HandleSend(tagCommand& Command);
    void HandleLocalSends();
    void RunTimers();
    void Deliver(tagNode& Node, const std::string& strSender,
                 const zmq::message_t& Payload) override;
    void ClientChanged(tagNode& Node, const std::string& strClient, bool bConnected) override;
    // bDeleteInterface: released from inside a callback, where nobody waits to delete it.
    void CloseNode(uint32_t nNodeId, bool bDeleteInterface);
    void BeginFarewell(uint32_t nNodeId, std::shared_ptr<tagNodeRequest> pRequest,
                       bool bDeleteInterface);
    // Closes the nodes whose goodbye was taken by every peer, or whose time is up.
    void EndFarewells(Clock::time_point tNow);
    void CloseSockets(tagNode& Node);
    tagNode* FindNode(uint32_t nNodeId);

    const tagNetBlockSettings& m_Settings;
    CIoCommandQueue& m_Commands;
    CInterfaceRegistry& m_Registry;
    IIoPoller& m_Poller;
    zmq::context_t m_Context;
    CSocketMaker m_Sockets;
    CZapHandler m_Zap;
    CListeningSide m_Listening;
    CConnectingSide m_Connecting;
    std::thread m_Thread;
    std::atomic<std::thread::id> m_ThreadId{};
    std::atomic<bool> m_bRunning{false};

    // This thread only.
    bool m_bStopRequested = false;
    NodeMap m_Nodes;
    // Closing nodes waiting for their goodbye to be taken.
    struct tagFarewell
    {
        uint32_t nNodeId;
        std::shared_ptr<tagNodeRequest> pRequest; // answered once the node is closed
        bool bDeleteInterface; // released from a callback: nobody else deletes it
        Clock::time_point tUntil;
    };
    std::vector<tagFarewell> m_Farewells;
    std::deque<tagCommand> m_LocalSends;
};
} // namespace quillmoor::netblock
