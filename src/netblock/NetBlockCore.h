// The library behind the entry points: what callers' threads ask of it. The
// sockets belong to the I/O thread; callers reach it through the command queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "netblock/InterfaceRegistry.h"
#include "netblock/IoCommandQueue.h"
#include "netblock/IoThread.h"
#include "netblock/NetBlockInterface.h"
#include "netblock/NetBlockLog.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/SendBudget.h"

namespace quillmoor::netblock
{
class CNetBlockCore
{
public:
    // Poller is the I/O thread's wait; tests give one that counts or fails.
    explicit CNetBlockCore(const tagNetBlockSettings& Settings,
                           IIoPoller& Poller = SystemIoPoller());
    ~CNetBlockCore();
    CNetBlockCore(const CNetBlockCore&) = delete;
    CNetBlockCore& operator=(const CNetBlockCore&) = delete;

    bool Start(std::string& strError);
    // Closes every node and stops the I/O thread: no callback runs afterwards.
    void Stop();
    bool IsIoThread() const { return m_IoThread.IsCurrent(); }

    // Null, with the reason on standard error, when the node cannot be opened.
    CNetBlockInterface* OpenNode(const std::string& strName);
    bool CloseNode(INetworkInterface* pInterface);
    bool PostSend(CNetBlockInterface& Interface, const char* szPeer, const unsigned char* pData,
                  int32_t nLength);
    int32_t GetLinkEvent(const INetworkInterface* pInterface, const std::string& strPeer)
    {
        return m_Registry.GetLinkEvent(pInterface, strPeer);
    }
    bool SetClientCallback(INetworkInterface* pInterface, NetworkClientFunc pfnCallback,
                           void* pContext);

private:
    // The node as the I/O thread will keep it, keys read; null when it cannot open.
    std::unique_ptr<tagNode> PrepareNode(const std::string& strName);
    void LogCallerProblem(const std::string& strKey, const std::string& strText);

    tagNetBlockSettings m_Settings;
    CSendBudget m_Budget; // outlives every message that holds a token of it
    CIoCommandQueue m_Commands;
    CInterfaceRegistry m_Registry;
    CIoThread m_IoThread;
    std::mutex m_csCallerLog;
    CLogLimiter m_CallerLog;
};
} // namespace quillmoor::netblock
