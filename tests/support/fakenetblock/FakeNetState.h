// Everything the fake network library remembers, and its delivery thread.
// One instance per loaded library; every member is guarded by m_csState, and
// the registered callback is always called with that mutex released, so the
// callback may take locks that a SendData caller holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeLaunchServers.h"
#include "FakeNetControlApi.h"
#include "FakeNetLog.h"
#include "network/NetworkInterface.h"

class CFakeNetState
{
public:
    static CFakeNetState& Get();

    CFakeNetState() = default;
    ~CFakeNetState();
    CFakeNetState(const CFakeNetState&) = delete;
    CFakeNetState& operator=(const CFakeNetState&) = delete;

    // The library's side, as the launcher reaches it.
    bool OnInitialize();
    void OnDeinitialize();
    void* OnQueryInterface(const char* szName, void* pGenerator);
    INetworkInterface* OnCreateNetworkInterface(const char* szName, INetworkInterface* pInterface);
    bool OnReleaseNetworkInterface(INetworkInterface* pInterface, INetworkInterface* pOwnInterface);
    bool OnSendData(const char* szPeerName, const unsigned char* pData, int32_t nLength);
    bool OnSetRecvCallback(NetworkRecvFunc pfnCallback, void* pContext);

    // The tests' side.
    void Reset();
    void SetFailMode(int32_t nMode);
    int32_t GetCounter(int32_t nCounter);
    bool IsInitialized();
    bool IsDelivering();
    bool IsCallbackRegistered();
    bool IsInterfaceReleased();
    void* GetCallbackContext();
    bool GetInterfaceName(std::string& strName);
    bool GetLastQueryName(std::string& strName);
    int32_t GetSentCount();
    bool PopSent(FakeNetMessageFunc pfnVisit, void* pContext);
    uint64_t Deliver(const char* szSender, const unsigned char* pData, int32_t nCount);
    bool WaitDelivered(uint64_t nTicket, int32_t nTimeoutMs);
    bool LoadScript(const std::string& strPath, std::string& strError);
    bool GetServerState(const std::string& strName, int32_t& nState);
    int32_t GetServerCommandCount(const std::string& strName, int32_t nCommand);
    void SetLogFile(const std::string& strPath);

private:
    struct tagPacket
    {
        uint64_t nTicket = 0;
        std::string strSender;
        // Exactly count bytes on the heap, so a reader that runs past the end is caught.
        std::unique_ptr<unsigned char[]> pData;
        int32_t nCount = 0;
    };
    struct tagSent
    {
        std::string strPeer;
        std::string Data;
    };

    uint64_t QueueLocked(const std::string& strSender, const unsigned char* pData, int32_t nCount);
    void StartDelivery();
    void StopDelivery();
    void DeliveryLoop();
    void ReadFailModeFromEnvironmentLocked();

    std::mutex m_csState;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDelivered;
    std::thread m_DeliveryThread;
    bool m_bDelivering = false;
    bool m_bStopDelivery = false;

    int32_t m_nFailMode = FAKENET_FAIL_NONE;
    int32_t m_nCounters[FAKENET_COUNTER_COUNT] = {};
    bool m_bInitialized = false;
    bool m_bInterfaceCreated = false;
    bool m_bInterfaceReleased = false;
    std::string m_strInterfaceName;
    bool m_bQueried = false;
    std::string m_strLastQueryName;
    NetworkRecvFunc m_pfnCallback = nullptr;
    void* m_pCallbackContext = nullptr;

    std::deque<tagSent> m_Sent;
    std::deque<tagPacket> m_Pending;
    uint64_t m_nNextTicket = 1;
    uint64_t m_nLastHandledTicket = 0;

    bool m_bScriptLoaded = false;
    CFakeLaunchServers m_Servers;
    CFakeNetLog m_Log;
    bool m_bLogSetByTest = false;
};
