/*
 * Holds the fake library's shared state and runs its delivery thread. The launcher-facing On*
 * calls count themselves, log, and record what they were given; OnInitialize starts the thread and
 * OnDeinitialize stops it. Packets enter m_Pending from test Deliver calls and from simulated
 * servers, which react to SendData or to their own deadlines. DeliveryLoop hands the packets out
 * one at a time in ticket order, either to the callback or to the drop counter, and WaitDelivered
 * blocks a test until a given ticket has been handled. Reset stops the thread and clears
 * everything except the ticket counter.
 */
#include "FakeNetState.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A function-local static, so each loaded copy of the library has its own state, built on first
// use.
CFakeNetState& CFakeNetState::Get()
{
    // Destroyed when the library is unloaded, which stops the delivery thread.
    static CFakeNetState state;
    return state;
}

CFakeNetState::~CFakeNetState()
{
    StopDelivery();
}

void CFakeNetState::ReadFailModeFromEnvironmentLocked()
{
    // Runs on every Initialize but only ever sets the mode, so an unset or unknown value keeps
    // whatever SetFailMode chose.
    const char* szFail = std::getenv(kFakeNetFailEnv);
    if (szFail == nullptr || szFail[0] == '\0')
        return;
    if (std::strcmp(szFail, "initialize") == 0)
        m_nFailMode = FAKENET_FAIL_INITIALIZE;
    else if (std::strcmp(szFail, "generator") == 0)
        m_nFailMode = FAKENET_FAIL_NO_GENERATOR;
    else if (std::strcmp(szFail, "interface") == 0)
        m_nFailMode = FAKENET_FAIL_NO_INTERFACE;
    else
        std::fprintf(
            stderr, "fakenetblock: %s=%s is not one of initialize, generator, interface; ignored\n",
            kFakeNetFailEnv, szFail);
}

bool CFakeNetState::OnInitialize()
{
    {
        std::lock_guard<std::mutex> lock(m_csState);
        ++m_nCounters[FAKENET_COUNT_INITIALIZE];
        ReadFailModeFromEnvironmentLocked();
        const char* szLog = std::getenv(kFakeNetLogEnv);
        // A path set by SetLogFile wins over the environment, and an unchanged path is not
        // reopened, so the trace keeps its descriptor across repeated Initialize calls.
        if (!m_bLogSetByTest && szLog != nullptr && szLog[0] != '\0' && m_Log.GetPath() != szLog)
            m_Log.SetPath(szLog);
        if (m_nFailMode == FAKENET_FAIL_INITIALIZE)
        {
            m_Log.Write("INIT", "fail");
            return false;
        }
        const char* szScript = std::getenv(kFakeNetScriptEnv);
        // The script is read at most once after each Reset, and not at all after LoadScript, so
        // repeated Initialize calls keep the servers' states and command counts; a parse failure
        // starts no thread.
        if (!m_bScriptLoaded && szScript != nullptr && szScript[0] != '\0')
        {
            std::vector<tagFakeServerScript> servers;
            std::string strError;
            if (!LoadFakeLaunchScript(szScript, servers, strError))
            {
                std::fprintf(stderr, "fakenetblock: %s\n", strError.c_str());
                m_Log.Write("INIT", "fail");
                return false;
            }
            m_Servers.Assign(servers);
            m_bScriptLoaded = true;
        }
        m_bInitialized = true;
        m_Log.Write("INIT", "ok");
    }
    // Called outside the lock because StartDelivery takes m_csState itself.
    StartDelivery();
    return true;
}

void CFakeNetState::OnDeinitialize()
{
    {
        std::lock_guard<std::mutex> lock(m_csState);
        ++m_nCounters[FAKENET_COUNT_DEINITIALIZE];
        m_bInitialized = false;
    }
    // No callback may run once Deinitialize has returned: the library is unloaded next.
    StopDelivery();
    // The lock is taken again only after StopDelivery has joined the loop; holding it across the
    // join would keep the loop from waking up to exit.
    std::lock_guard<std::mutex> lock(m_csState);
    m_Log.Write("DEINIT");
}

void* CFakeNetState::OnQueryInterface(const char* szName, void* pGenerator)
{
    std::lock_guard<std::mutex> lock(m_csState);
    ++m_nCounters[FAKENET_COUNT_QUERY_INTERFACE];
    m_bQueried = true;
    // The name is recorded even when the request is refused, so tests can see what was asked for.
    m_strLastQueryName = szName != nullptr ? szName : "";
    const bool bGive = m_bInitialized && m_nFailMode != FAKENET_FAIL_NO_GENERATOR &&
                       szName != nullptr &&
                       std::strcmp(szName, kNetworkInterfaceGeneratorName) == 0;
    m_Log.Write("QUERY", m_strLastQueryName + (bGive ? " ok" : " none"));
    return bGive ? pGenerator : nullptr;
}

INetworkInterface* CFakeNetState::OnCreateNetworkInterface(const char* szName,
                                                           INetworkInterface* pInterface)
{
    std::lock_guard<std::mutex> lock(m_csState);
    ++m_nCounters[FAKENET_COUNT_CREATE_INTERFACE];
    m_strInterfaceName = szName != nullptr ? szName : "";
    const bool bGive =
        m_bInitialized && m_nFailMode != FAKENET_FAIL_NO_INTERFACE && szName != nullptr;
    m_Log.Write("CREATE", m_strInterfaceName + (bGive ? " ok" : " none"));
    if (!bGive)
        return nullptr;
    // A fresh interface starts unreleased and with no callback, so packets that arrive before
    // SetRecvCallback are dropped instead of reaching the previous interface's callback.
    m_bInterfaceCreated = true;
    m_bInterfaceReleased = false;
    m_pfnCallback = nullptr;
    m_pCallbackContext = nullptr;
    return pInterface;
}

bool CFakeNetState::OnReleaseNetworkInterface(INetworkInterface* pInterface,
                                              INetworkInterface* pOwnInterface)
{
    std::lock_guard<std::mutex> lock(m_csState);
    ++m_nCounters[FAKENET_COUNT_RELEASE_INTERFACE];
    // The counter above already includes refused calls. Only the interface this library handed
    // out, created and not yet released, is accepted, so a second release returns false.
    if (pInterface != pOwnInterface || !m_bInterfaceCreated || m_bInterfaceReleased)
        return false;
    m_bInterfaceReleased = true;
    m_Log.Write("RELEASE");
    return true;
}

bool CFakeNetState::OnSetRecvCallback(NetworkRecvFunc pfnCallback, void* pContext)
{
    std::lock_guard<std::mutex> lock(m_csState);
    ++m_nCounters[FAKENET_COUNT_SET_RECV_CALLBACK];
    m_pfnCallback = pfnCallback;
    m_pCallbackContext = pContext;
    m_Log.Write("CALLBACK");
    return true;
}

bool CFakeNetState::OnSendData(const char* szPeerName, const unsigned char* pData, int32_t nLength)
{
    std::lock_guard<std::mutex> lock(m_csState);
    ++m_nCounters[FAKENET_COUNT_SEND_DATA];
    // Zero bytes with a null pointer is allowed; a missing peer or a negative length is refused
    // and not recorded.
    if (szPeerName == nullptr || nLength < 0 || (pData == nullptr && nLength > 0))
    {
        m_Log.Write("SENDBAD", szPeerName != nullptr ? szPeerName : "");
        return false;
    }
    m_Sent.push_back({szPeerName, std::string(reinterpret_cast<const char*>(pData),
                                              static_cast<std::size_t>(nLength))});
    m_Log.Write("SEND", szPeerName, pData, nLength);
    if (!m_Servers.IsEmpty())
    {
        std::vector<tagFakeReport> reports;
        // Server replies go through QueueLocked like test packets, so they are discarded while the
        // delivery thread is not running.
        m_Servers.OnCommand(szPeerName, pData, nLength, CFakeLaunchServers::Clock::now(), reports);
        for (const auto& report : reports)
            QueueLocked(report.strSender,
                        reinterpret_cast<const unsigned char*>(report.Data.data()),
                        static_cast<int32_t>(report.Data.size()));
        // A new state change may be due sooner than the one the thread waits for.
        m_cvWork.notify_all();
    }
    // Never waits for the delivery thread: the caller may hold a lock the callback needs.
    return true;
}

uint64_t CFakeNetState::QueueLocked(const std::string& strSender, const unsigned char* pData,
                                    int32_t nCount)
{
    // Ticket 0 means refused: tickets start at 1 and count up, so 0 names no packet. Queuing is
    // refused while the thread is absent or stopping.
    if (!m_bDelivering || m_bStopDelivery || nCount < 0)
        return 0;
    tagPacket packet;
    packet.nTicket = m_nNextTicket++;
    packet.strSender = strSender;
    packet.nCount = nCount;
    packet.pData = std::make_unique<unsigned char[]>(static_cast<std::size_t>(nCount));
    if (nCount > 0)
        std::memcpy(packet.pData.get(), pData, static_cast<std::size_t>(nCount));
    m_Pending.push_back(std::move(packet));
    m_cvWork.notify_all();
    return m_Pending.back().nTicket;
}

void CFakeNetState::StartDelivery()
{
    std::lock_guard<std::mutex> lock(m_csState);
    // A joinable thread means delivery is already running, so a repeated Initialize starts no
    // second loop.
    if (m_DeliveryThread.joinable())
        return;
    m_bStopDelivery = false;
    m_bDelivering = true;
    m_DeliveryThread = std::thread(&CFakeNetState::DeliveryLoop, this);
}

void CFakeNetState::StopDelivery()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_csState);
        if (!m_DeliveryThread.joinable())
            return;
        m_bStopDelivery = true;
        m_cvWork.notify_all();
        m_cvDelivered.notify_all();
        // The thread object is moved out under the lock and joined without it, because the loop
        // must take m_csState again to see m_bStopDelivery and return.
        thread = std::move(m_DeliveryThread);
    }
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // Deinitialize from inside a callback: the loop ends on return
    else
        thread.join();
    // Packets still pending are discarded. Waiters are woken again so that WaitDelivered sees
    // delivery has ended and returns false for their tickets.
    std::lock_guard<std::mutex> lock(m_csState);
    m_bDelivering = false;
    m_Pending.clear();
    m_cvDelivered.notify_all();
}

void CFakeNetState::DeliveryLoop()
{
    std::unique_lock<std::mutex> lock(m_csState);
    // Each pass first fires any server deadlines that are due, then handles at most one packet, so
    // stop requests and new deadlines are checked between packets.
    while (!m_bStopDelivery)
    {
        std::vector<tagFakeReport> reports;
        m_Servers.FireDue(CFakeLaunchServers::Clock::now(), reports);
        for (const auto& report : reports)
            QueueLocked(report.strSender,
                        reinterpret_cast<const unsigned char*>(report.Data.data()),
                        static_cast<int32_t>(report.Data.size()));
        if (!m_Pending.empty())
        {
            tagPacket packet = std::move(m_Pending.front());
            m_Pending.pop_front();
            // A released interface gets no more packets even while its callback is still set.
            // Callback and context are copied under the lock, so the unlocked call uses one
            // matching pair.
            const NetworkRecvFunc pfnCallback = m_bInterfaceReleased ? nullptr : m_pfnCallback;
            void* const pContext = m_pCallbackContext;
            if (pfnCallback != nullptr)
            {
                m_Log.Write("RECV", packet.strSender, packet.pData.get(), packet.nCount);
                // Unlocked so the callback may call SendData or Deinitialize on this same state
                // without deadlocking.
                lock.unlock();
                pfnCallback(packet.strSender.c_str(), packet.pData.get(), packet.nCount, pContext);
                lock.lock();
                ++m_nCounters[FAKENET_COUNT_CALLBACK];
            }
            else
            {
                m_Log.Write("DROP", packet.strSender, packet.pData.get(), packet.nCount);
                ++m_nCounters[FAKENET_COUNT_DROPPED];
            }
            // Tickets are handled in queue order: with 3 then 4 queued, setting 3 here releases a
            // waiter on 3 but not one on 4.
            m_nLastHandledTicket = packet.nTicket;
            m_cvDelivered.notify_all();
            continue;
        }
        // With nothing pending, the loop sleeps until the next server deadline, or until notified
        // when there is none; the while loop rechecks the stop flag on every wake-up.
        const auto next = m_Servers.NextDeadline();
        if (next)
            m_cvWork.wait_until(lock, *next);
        else
            m_cvWork.wait(lock);
    }
}

void CFakeNetState::Reset()
{
    // Stops delivery first and without holding the lock, since StopDelivery takes the lock itself;
    // the thread is not restarted until the next Initialize.
    StopDelivery();
    std::lock_guard<std::mutex> lock(m_csState);
    m_nFailMode = FAKENET_FAIL_NONE;
    for (auto& nCounter : m_nCounters)
        nCounter = 0;
    m_bInitialized = false;
    m_bInterfaceCreated = false;
    m_bInterfaceReleased = false;
    m_strInterfaceName.clear();
    m_bQueried = false;
    m_strLastQueryName.clear();
    m_pfnCallback = nullptr;
    m_pCallbackContext = nullptr;
    m_Sent.clear();
    m_Pending.clear();
    m_bScriptLoaded = false;
    m_Servers.Clear();
    m_Log.SetPath(std::string());
    m_bLogSetByTest = false;
    // Tickets keep counting up so that a stale ticket never matches a new packet.
}

void CFakeNetState::SetFailMode(int32_t nMode)
{
    std::lock_guard<std::mutex> lock(m_csState);
    m_nFailMode = nMode;
}

int32_t CFakeNetState::GetCounter(int32_t nCounter)
{
    std::lock_guard<std::mutex> lock(m_csState);
    if (nCounter < 0 || nCounter >= FAKENET_COUNTER_COUNT)
        return -1;
    return m_nCounters[nCounter];
}

bool CFakeNetState::IsInitialized()
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_bInitialized;
}

bool CFakeNetState::IsDelivering()
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_bDelivering && !m_bStopDelivery;
}

bool CFakeNetState::IsCallbackRegistered()
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_pfnCallback != nullptr;
}

bool CFakeNetState::IsInterfaceReleased()
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_bInterfaceReleased;
}

void* CFakeNetState::GetCallbackContext()
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_pCallbackContext;
}

bool CFakeNetState::GetInterfaceName(std::string& strName)
{
    std::lock_guard<std::mutex> lock(m_csState);
    strName = m_strInterfaceName;
    // True once CreateNetworkInterface was called since the last Reset, even if that call was
    // refused.
    return m_nCounters[FAKENET_COUNT_CREATE_INTERFACE] > 0;
}

bool CFakeNetState::GetLastQueryName(std::string& strName)
{
    std::lock_guard<std::mutex> lock(m_csState);
    strName = m_strLastQueryName;
    return m_bQueried;
}

int32_t CFakeNetState::GetSentCount()
{
    std::lock_guard<std::mutex> lock(m_csState);
    return static_cast<int32_t>(m_Sent.size());
}

bool CFakeNetState::PopSent(FakeNetMessageFunc pfnVisit, void* pContext)
{
    tagSent sent;
    {
        std::lock_guard<std::mutex> lock(m_csState);
        if (m_Sent.empty())
            return false;
        sent = std::move(m_Sent.front());
        m_Sent.pop_front();
    }
    // The visitor runs after the lock is released, so it may call back into this state.
    if (pfnVisit != nullptr)
        pfnVisit(sent.strPeer.c_str(), reinterpret_cast<const unsigned char*>(sent.Data.data()),
                 static_cast<int32_t>(sent.Data.size()), pContext);
    return true;
}

uint64_t CFakeNetState::Deliver(const char* szSender, const unsigned char* pData, int32_t nCount)
{
    if (szSender == nullptr || nCount < 0 || (pData == nullptr && nCount > 0))
        return 0;
    std::lock_guard<std::mutex> lock(m_csState);
    return QueueLocked(szSender, pData, nCount);
}

bool CFakeNetState::WaitDelivered(uint64_t nTicket, int32_t nTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_csState);
    if (nTicket == 0)
        return false;
    // Also gives up when delivery stops, since StopDelivery discards pending packets whose tickets
    // would then never be reached.
    m_cvDelivered.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        return m_nLastHandledTicket >= nTicket || !m_bDelivering || m_bStopDelivery;
    });
    return m_nLastHandledTicket >= nTicket;
}

bool CFakeNetState::LoadScript(const std::string& strPath, std::string& strError)
{
    std::vector<tagFakeServerScript> servers;
    // The file is parsed before the lock is taken; on failure the current servers are kept.
    if (!LoadFakeLaunchScript(strPath, servers, strError))
        return false;
    std::lock_guard<std::mutex> lock(m_csState);
    m_Servers.Assign(servers);
    m_bScriptLoaded = true;
    // Wakes the loop so it recomputes its wait from the new servers' deadlines. m_bScriptLoaded
    // keeps a later Initialize from replacing them with the environment's script.
    m_cvWork.notify_all();
    return true;
}

bool CFakeNetState::GetServerState(const std::string& strName, int32_t& nState)
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_Servers.GetState(strName, nState);
}

int32_t CFakeNetState::GetServerCommandCount(const std::string& strName, int32_t nCommand)
{
    std::lock_guard<std::mutex> lock(m_csState);
    return m_Servers.GetCommandCount(strName, nCommand);
}

void CFakeNetState::SetLogFile(const std::string& strPath)
{
    std::lock_guard<std::mutex> lock(m_csState);
    m_Log.SetPath(strPath);
    // Marks the path as set by the test, so OnInitialize stops taking it from
    // QUILLMOOR_FAKE_NET_LOG until Reset.
    m_bLogSetByTest = true;
}
