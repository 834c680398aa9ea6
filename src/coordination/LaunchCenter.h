// The one object that coordinates the launcher: configuration, the two flows,
// the network library, the received-packet queue, the stage machine and the
// start-state block that publishes the stage to other processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "coordination/LaunchCenterObserver.h"
#include "coordination/RecvQueue.h"
#include "coordination/RecvQueueLimit.h"
#include "flows/CloseFlowControl.h"
#include "flows/StartFlowControl.h"
#include "network/NetworkInterface.h"
#include "platform/SharedMemory.h"
#include "protocol/LaunchStage.h"

class CNetworkInterfaceProxy;

inline constexpr const char* kLauncherIniFileName = "Quillmoor.ini";

class CLaunchCenter
{
public:
    CLaunchCenter();
    virtual ~CLaunchCenter();
    CLaunchCenter(const CLaunchCenter&) = delete;
    CLaunchCenter& operator=(const CLaunchCenter&) = delete;

    virtual int32_t GetLaunchStage();
    virtual CStartFlowControl* GetStartFlowControl();
    virtual CCloseFlowControl* GetCloseFlowControl();
    virtual bool IsInitialized();
    virtual bool Initialize();
    virtual bool Uninitialize();
    virtual bool StartServers();
    virtual bool CloseServers();
    virtual void OnRecvData(const char* szSenderName, const unsigned char* pData, int32_t nCount);
    virtual void UpdateLaunchFlow();
    virtual void ProcessRecvData();
    virtual bool UpdateStartState(int32_t nStage, const char* pText, uint32_t nLength);
    virtual void SetAutoExit(bool bAutoExit);

    bool ProcessServerStateNotify(const std::string& strSenderName, const std::string& strData);

    // Where Initialize publishes the stage; kStartStateBlockName unless a
    // launcher with an instance name sets its own before Initialize.
    void SetStartStateBlockName(const std::string& strName) { m_strStartStateBlockName = strName; }
    const std::string& GetStartStateBlockName() const { return m_strStartStateBlockName; }

    // Not owned; null (the default) for none. Called on the window's thread only.
    void SetObserver(ILaunchCenterObserver* pObserver) { m_pObserver = pObserver; }
    ILaunchCenterObserver* GetObserver() const { return m_pObserver; }

    // For those who follow the center from outside: the network library's
    // optional interface szName (NetworkDiagnostics.h), null without one or
    // while the library is not initialised, and the launcher's own node.
    void* QueryNetworkLibrary(const char* szName);
    INetworkInterface* GetNetworkInterface() const { return m_pNetworkInterface; }

private:
    bool OpenNetworkInterface();
    bool CloseNetworkInterface();
    void AdvanceStartFlow();
    void AdvanceCloseFlow();
    void QueryUnknownServers();
    void SendLaunchCommand(const std::string& strServerName, uint8_t nCommand);
    void PublishStage(int32_t nStage, const std::string& strStateCodeText);

    CNetworkInterfaceProxy* m_pNetworkProxy;
    std::atomic<bool> m_bInitialized; // read by the library's thread without a lock
    std::string m_strBlockDllName;
    std::string m_strServerName;
    std::string m_strGroupName;
    int32_t m_nLaunchStage;
    CStartFlowControl m_StartFlowControl;
    CCloseFlowControl m_CloseFlowControl;
    INetworkInterfaceGenerator* m_pGenerator;
    INetworkInterface* m_pNetworkInterface;
    HSHAREDMEMORY m_hStartStateMapping;
    std::string m_strStartStateBlockName;
    bool m_bAutoExit;
    AThreadQueue<tagRecvData> m_RecvQueue;
    CRecvQueueLimit m_RecvQueueLimit; // under m_csRecvLock, like the queue's pushes and pops
    TCriticalSection m_csRecvLock;
    ILaunchCenterObserver* m_pObserver;
};

// The one center of the process; null until the first GetLaunchCenter.
extern CLaunchCenter* g_pLaunchCenter;
CLaunchCenter* GetLaunchCenter();

// Registered with the network library; runs on the library's thread.
void NetworkRecvCallback(const char* szSenderName, const unsigned char* pData, int32_t nCount,
                         void* pContext);
