/*
 * Carries out what callers' threads ask: opening and closing nodes, setting client callbacks and
 * posting sends. Socket work belongs to the I/O thread. When the caller already is that thread,
 * the work is handed over directly. Otherwise it is pushed as a command on m_Commands, and
 * OpenNode and CloseNode wait on a shared tagNodeRequest until it finishes or the thread stops. A
 * node gets its registry entry before the I/O thread sees it, and loses it when opening fails.
 * Sends take a token from m_Budget before they are queued.
 */
#include "netblock/NetBlockCore.h"

#include <cerrno>
#include <cstring>

#include "netblock/AllowedClients.h"
#include "netblock/NodeRequest.h"

namespace quillmoor::netblock
{
// m_IoThread gets references to m_Settings, m_Commands and m_Registry, all declared before it, so
// they are built first; it sees the member copy of the settings, not the argument.
CNetBlockCore::CNetBlockCore(const tagNetBlockSettings& Settings, IIoPoller& Poller)
    : m_Settings(Settings), m_Budget(static_cast<std::size_t>(Settings.nSendQueueLimit),
                                     static_cast<std::size_t>(Settings.nPeerQueueLimit)),
      m_IoThread(m_Settings, m_Commands, m_Registry, Poller)
{
}

CNetBlockCore::~CNetBlockCore()
{
    // Stops the thread and empties the registry before any member is destroyed.
    Stop();
}

bool CNetBlockCore::Start(std::string& strError)
{
    // The command queue's event is created with the queue; errno still holds why that failed.
    if (!m_Commands.IsValid())
    {
        strError = std::string("cannot create the I/O thread's event: ") + std::strerror(errno);
        return false;
    }
    return m_IoThread.Start(strError);
}

void CNetBlockCore::Stop()
{
    m_IoThread.Stop();
    // Interfaces are removed only after the thread that reads them has stopped.
    m_Registry.RemoveAll();
}

std::unique_ptr<tagNode> CNetBlockCore::PrepareNode(const std::string& strName)
{
    auto pNode = std::make_unique<tagNode>();
    pNode->strName = strName;
    const auto itEndpoint = m_Settings.Endpoints.find(strName);
    if (itEndpoint != m_Settings.Endpoints.end())
        pNode->strEndpoint = itEndpoint->second;
    pNode->EagerPeers = ListenersAllowing(m_Settings, strName);
    // Without CURVE a node needs no keys at all.
    if (!m_Settings.bCurve)
        return pNode;
    std::string strError;
    if (!LoadNodeKeys(m_Settings.strKeyDir, strName, pNode->Keys, strError))
    {
        NetBlockLog(ENetBlockLogLevel::Error, "cannot open node " + strName + ": " + strError);
        return nullptr;
    }
    // Only a node with an endpoint listens, so only it needs the list of allowed client keys;
    // warnings are logged even when loading succeeds.
    if (!pNode->strEndpoint.empty())
    {
        std::string strWarning;
        const bool bOk =
            LoadAllowedKeys(m_Settings, strName, pNode->AllowedKeys, strWarning, strError);
        if (!strWarning.empty())
            NetBlockLog(ENetBlockLogLevel::Warning, strWarning);
        if (!bOk)
        {
            NetBlockLog(ENetBlockLogLevel::Error, "cannot open node " + strName + ": " + strError);
            return nullptr;
        }
    }
    return pNode;
}

CNetBlockInterface* CNetBlockCore::OpenNode(const std::string& strName)
{
    if (!IsValidNodeName(strName))
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    "cannot open node " + QuoteForLog(strName) + ": not a usable node name");
        return nullptr;
    }
    std::unique_ptr<tagNode> pNode = PrepareNode(strName);
    if (!pNode)
        return nullptr;
    // Null when the name is open already; the interface's id becomes the node's id.
    CNetBlockInterface* pInterface = m_Registry.Add(*this, strName);
    if (pInterface == nullptr)
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    "cannot open node " + strName + ": it is open already");
        return nullptr;
    }
    pNode->nId = pInterface->GetNodeId();
    pNode->pInterface = pInterface;
    // Kept because pNode is moved away below.
    const uint32_t nNodeId = pNode->nId;

    bool bOk = false;
    std::string strError;
    // On the I/O thread a pushed command would wait for the very thread that is waiting, so the
    // node is opened directly.
    if (m_IoThread.IsCurrent())
        bOk = m_IoThread.OpenNode(std::move(pNode), strError);
    else
    {
        auto pRequest = std::make_shared<tagNodeRequest>();
        pRequest->pNode = std::move(pNode);
        tagCommand Command;
        Command.nKind = tagCommand::EKind::OpenNode;
        Command.pRequest = pRequest;
        m_Commands.Push(std::move(Command));
        // Returns the outcome once the thread has handled the request, or gives up when the thread
        // is no longer running.
        bOk = pRequest->Wait([this] { return m_IoThread.IsRunning(); });
        strError = pRequest->strError;
    }
    if (!bOk)
    {
        NetBlockLog(ENetBlockLogLevel::Error, "cannot open node " + strName + ": " + strError);
        // Frees the name so a later OpenNode can try again.
        m_Registry.Remove(nNodeId);
        return nullptr;
    }
    return pInterface;
}

bool CNetBlockCore::SetClientCallback(INetworkInterface* pInterface, NetworkClientFunc pfnCallback,
                                      void* pContext)
{
    CNetBlockInterface* pOurs = m_Registry.Find(pInterface);
    if (pOurs == nullptr)
        return false;
    pOurs->SetClientCallback(pfnCallback, pContext);
    return true;
}

bool CNetBlockCore::CloseNode(INetworkInterface* pInterface)
{
    CNetBlockInterface* pOurs = m_Registry.Find(pInterface);
    if (pOurs == nullptr)
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    "ReleaseNetworkInterface: not an interface of this library");
        return false;
    }
    // No callback for this node may start once the release is under way.
    pOurs->SetRecvCallback(nullptr, nullptr);
    pOurs->SetClientCallback(nullptr, nullptr);
    const uint32_t nNodeId = pOurs->GetNodeId();
    if (m_IoThread.IsCurrent())
    {
        // Called from a callback: the node's sockets are in use further up this stack.
        m_IoThread.CloseNodeLater(nNodeId);
        return true;
    }
    auto pRequest = std::make_shared<tagNodeRequest>();
    tagCommand Command;
    Command.nKind = tagCommand::EKind::CloseNode;
    Command.nNodeId = nNodeId;
    Command.pRequest = pRequest;
    m_Commands.Push(std::move(Command));
    pRequest->Wait([this] { return m_IoThread.IsRunning(); });
    // A stopped thread may not have handled the close; the registry entry is left for Stop's
    // RemoveAll.
    if (!m_IoThread.IsRunning())
        return true; // Stop closes the rest
    // Removed only after the I/O thread is done with the node, since that destroys the interface
    // the caller held.
    m_Registry.Remove(nNodeId);
    return true;
}

bool CNetBlockCore::PostSend(CNetBlockInterface& Interface, const char* szPeer,
                             const unsigned char* pData, int32_t nLength)
{
    const std::string strNode = Interface.GetName();
    if (szPeer == nullptr || szPeer[0] == '\0')
    {
        // Keys combine the kind of problem with the node, so each kind is rate-limited per node.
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
    // Nobody would take it: the I/O thread said why when it stopped.
    if (!m_IoThread.IsRunning())
        return false;
    tagCommand Command;
    // On Taken the token is stored in Command.Message.Token and travels with the message.
    switch (m_Budget.Take(strNode, szPeer, Command.Message.Token))
    {
    case EBudgetResult::Taken:
        break;
    case EBudgetResult::LibraryFull:
        ++Interface.m_nRefused;
        LogCallerProblem("queuefull", "node " + strNode + ": the library holds SendQueueLimit (" +
                                          std::to_string(m_Settings.nSendQueueLimit) +
                                          ") messages that have not left yet; message refused");
        return false;
    case EBudgetResult::PeerFull:
        ++Interface.m_nRefusedForPeer; // the budget says so, once for the whole while
        return false;
    }
    Command.nKind = tagCommand::EKind::Send;
    Command.nNodeId = Interface.GetNodeId();
    Command.strPeer = szPeer;
    // cppzmq copies the bytes here, so the caller may reuse its buffer once SendData returns.
    Command.Message.Payload = zmq::message_t(pData, static_cast<std::size_t>(nLength));
    if (m_IoThread.IsCurrent())
        m_IoThread.SendLater(std::move(Command)); // from a callback: handled as soon as it returns
    else
        m_Commands.Push(std::move(Command));
    return true;
}

void CNetBlockCore::LogCallerProblem(const std::string& strKey, const std::string& strText)
{
    // Callers on several threads share one CLogLimiter, whose map has no lock of its own.
    std::lock_guard<std::mutex> Guard(m_csCallerLog);
    m_CallerLog.Log(ENetBlockLogLevel::Warning, strKey, strText);
}
} // namespace quillmoor::netblock
