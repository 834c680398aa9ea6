// The library's engine: one ZeroMQ context and one I/O thread that owns every
// socket of every node opened through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "netblock/IoCommandQueue.h"
#include "netblock/NetBlockInterface.h"
#include "netblock/NetBlockLog.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/ZapPolicy.h"

class CNetBlockCore
{
public:
    explicit CNetBlockCore(const tagNetBlockSettings& Settings);
    ~CNetBlockCore();
    CNetBlockCore(const CNetBlockCore&) = delete;
    CNetBlockCore& operator=(const CNetBlockCore&) = delete;

    // Binds the ZAP handler (before any listening socket exists) and starts the I/O thread.
    bool Start(std::string& strError);
    // Closes every node and stops the I/O thread: no callback runs afterwards.
    void Stop();
    bool IsIoThread() const { return std::this_thread::get_id() == m_IoThreadId.load(); }

    // Null, with the reason on standard error, when the node cannot be opened.
    CNetBlockInterface* OpenNode(const std::string& strName);
    bool CloseNode(INetworkInterface* pInterface);
    bool PostSend(CNetBlockInterface& Interface, const char* szPeer, const unsigned char* pData,
                  int32_t nLength);

private:
    using Clock = std::chrono::steady_clock;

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
    };
    // A peer that connected to our listening socket and proved its name.
    struct tagRoute
    {
        int nFd = -1;
        std::deque<tagOutgoing> Backlog;
    };
    struct tagCounters
    {
        uint64_t nSent = 0;
        uint64_t nReceived = 0;
        uint64_t nDroppedUnreachable = 0;
        uint64_t nDroppedUnknown = 0;
        uint64_t nDroppedInbound = 0;
        uint64_t nDroppedNoCallback = 0;
    };
    struct tagNode
    {
        uint32_t nId = 0;
        std::string strName;
        CNetBlockInterface* pInterface = nullptr;
        bool bClosing = false;
        std::string strPublicKey;
        std::string strSecretKey;
        AllowedKeyMap AllowedKeys;
        std::string strEndpoint; // empty when the node does not listen
        std::vector<std::string> EagerPeers;
        std::map<std::string, std::string> PeerKeys; // loaded server keys
        std::unique_ptr<zmq::socket_t> pRouter;
        std::unique_ptr<zmq::socket_t> pRouterMonitor;
        std::map<std::string, tagRoute> Routes;
        std::map<std::string, std::unique_ptr<tagDealerLink>> Dealers;
        CLogLimiter Log;
        tagCounters Counters;
    };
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

    friend struct tagNodeRequest;

    void Run();
    void RunLoop();
    void BuildPollItems(std::vector<zmq_pollitem_t>& Items, std::vector<tagPollTarget>& Targets);
    long NextTimeout(Clock::time_point tNow) const;
    void HandleCommands();
    // Sends that callbacks made on this thread, handled without a trip through the queue.
    void HandleLocalSends();
    void HandleSend(tagCommand& Command);
    void HandleZap();
    void HandleRouter(tagNode& Node);
    void HandleRouterMonitor(tagNode& Node);
    void HandleDealer(tagNode& Node, tagDealerLink& Link);
    void HandleDealerMonitor(tagNode& Node, tagDealerLink& Link);
    void RunTimers();
    void Deliver(tagNode& Node, const std::string& strSender, const zmq::message_t& Payload);

    bool OpenNodeOnIoThread(std::unique_ptr<tagNode> pNode, std::string& strError);
    // bDeleteInterface: released from inside a callback, where nobody waits to delete it.
    void CloseNodeOnIoThread(uint32_t nNodeId, bool bDeleteInterface);
    void CloseSockets(tagNode& Node);
    tagNode* FindNode(uint32_t nNodeId);

    tagDealerLink* GetDealer(tagNode& Node, const std::string& strPeer);
    bool CreateDealerSocket(tagNode& Node, tagDealerLink& Link);
    void CloseDealerSocket(tagDealerLink& Link);
    void FlushDealer(tagNode& Node, tagDealerLink& Link);
    void FlushRoute(tagNode& Node, const std::string& strPeer);
    void DropBacklog(tagNode& Node, std::deque<tagOutgoing>& Backlog, const std::string& strPeer,
                     const char* szWhy);
    void ApplyCommonOptions(zmq::socket_t& Socket, const std::string& strEndpoint);
    std::unique_ptr<zmq::socket_t> AttachMonitor(zmq::socket_t& Socket, int nEvents);
    bool WaitForRequest(tagNodeRequest& Request);
    void LogCallerProblem(const std::string& strKey, const std::string& strText);

    tagNetBlockSettings m_Settings;
    zmq::context_t m_Context;
    std::unique_ptr<zmq::socket_t> m_pZap;
    CIoCommandQueue m_Commands;
    std::thread m_Thread;
    std::atomic<std::thread::id> m_IoThreadId{};
    std::atomic<bool> m_bRunning{false};
    bool m_bStopRequested = false;                        // I/O thread only
    std::map<uint32_t, std::unique_ptr<tagNode>> m_Nodes; // I/O thread only
    std::vector<std::pair<uint32_t, std::shared_ptr<tagNodeRequest>>>
        m_DeferredClose;                 // I/O thread only
    std::deque<tagCommand> m_LocalSends; // I/O thread only
    uint32_t m_nMonitorCount = 0;        // I/O thread only
    CLogLimiter m_IoLog;                 // I/O thread only

    // What callers' threads share.
    std::mutex m_csRegistry;
    std::map<uint32_t, CNetBlockInterface*> m_Interfaces;
    uint32_t m_nNextNodeId = 1;
    std::mutex m_csCallerLog;
    CLogLimiter m_CallerLog;
};
