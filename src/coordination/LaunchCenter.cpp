#include "coordination/LaunchCenter.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "coordination/LauncherIniCheck.h"
#include "network/NetworkInterfaceProxy.h"
#include "platform/DebugOutput.h"
#include "platform/FileExists.h"
#include "platform/IniFile.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerToLauncherProtocol.h"
#include "protocol/StartStateBlock.h"

CLaunchCenter* g_pLaunchCenter = nullptr;

CLaunchCenter* GetLaunchCenter()
{
    if (g_pLaunchCenter == nullptr)
        g_pLaunchCenter = new CLaunchCenter;
    return g_pLaunchCenter;
}

void NetworkRecvCallback(const char* szSenderName, const unsigned char* pData, int32_t nCount,
                         void* /*pContext*/)
{
    // Never creates the center: this runs on the library's thread.
    CLaunchCenter* pCenter = g_pLaunchCenter;
    if (pCenter == nullptr)
        return;
    if (!pCenter->IsInitialized())
        return;
    pCenter->OnRecvData(szSenderName, pData, nCount);
}

namespace
{
void ReportInitFailure(const std::string& strCause)
{
    OutputDebugLine("Quillmoor init failed: " + strCause);
}

// What a flow's walk does with a server: the state in which it is given the
// command, the one in which it is only asked how far it got, and the one that
// lets the walk go on to the next server.
struct tagFlowStep
{
    int32_t nToCommand;
    uint8_t nCommand;
    int32_t nBusy;
    int32_t nDone;
};

// Walks the flow from its current server past every one that is done, up to
// the first that needs the command or a question. Any other state stops the
// walk: queries for None go out only before the stage is known.
template <typename TFlow, typename TSend>
void AdvanceFlow(TFlow& flow, const tagFlowStep& step, TSend sendCommand)
{
    for (;;)
    {
        const int32_t nOrder = flow.GetCurrentOrder();
        const tagServerFlowStateInfo* pInfo = flow.GetServerInfoByOrder(nOrder);
        if (pInfo == nullptr)
            return;
        if (pInfo->nState != step.nDone)
        {
            if (pInfo->nState == step.nToCommand)
                sendCommand(pInfo->strServerName, step.nCommand);
            else if (pInfo->nState == step.nBusy)
                sendCommand(pInfo->strServerName, LAUNCH_COMMAND_QUERY_STATE);
            return;
        }
        flow.SetCurrentOrder(nOrder + 1);
    }
}
} // namespace

CLaunchCenter::CLaunchCenter()
    : m_pNetworkProxy(nullptr), m_bInitialized(false), m_nLaunchStage(LaunchStage::NotYetReady),
      m_pGenerator(nullptr), m_pNetworkInterface(nullptr), m_hStartStateMapping(nullptr),
      m_strStartStateBlockName(kStartStateBlockName), m_bAutoExit(false), m_pObserver(nullptr)
{
}

CLaunchCenter::~CLaunchCenter()
{
    if (m_hStartStateMapping != nullptr)
    {
        CloseSharedMemory(m_hStartStateMapping);
        m_hStartStateMapping = nullptr;
    }
    if (m_pNetworkProxy != nullptr)
    {
        delete m_pNetworkProxy;
        m_pNetworkProxy = nullptr;
    }
    m_bInitialized = false;
}

int32_t CLaunchCenter::GetLaunchStage()
{
    return m_nLaunchStage;
}

CStartFlowControl* CLaunchCenter::GetStartFlowControl()
{
    return &m_StartFlowControl;
}

CCloseFlowControl* CLaunchCenter::GetCloseFlowControl()
{
    return &m_CloseFlowControl;
}

void* CLaunchCenter::QueryNetworkLibrary(const char* szName)
{
    return m_pNetworkProxy != nullptr ? m_pNetworkProxy->QueryInterface(szName) : nullptr;
}

bool CLaunchCenter::IsInitialized()
{
    return m_bInitialized;
}

void CLaunchCenter::SetAutoExit(bool bAutoExit)
{
    m_bAutoExit = bAutoExit;
}

bool CLaunchCenter::Initialize()
{
    // A second call would otherwise open a second interface and a second block handle.
    if (m_bInitialized)
        return true;

    if (m_pNetworkProxy == nullptr)
    {
        if (!FileExists(kLauncherIniFileName))
        {
            ReportInitFailure(std::string(kLauncherIniFileName) +
                              " not found in the working directory");
            return false;
        }
        bool bReadable = false;
        {
            TMemIniFile IniFile(kLauncherIniFileName);
            bReadable = IniFile.IsLoaded();
            // Said before anything can fail, so a slip is named beside its consequence.
            for (const std::string& strWarning :
                 CheckLauncherIni(kLauncherIniFileName, IniFile.GetDocument()))
                OutputDebugLine(strWarning);
            m_strBlockDllName = IniFile.ReadString("Network", "BlockDllName", "");
            m_strServerName = IniFile.ReadString("Network", "ServerName", "");
            m_strGroupName = IniFile.ReadString("Network", "GroupName", "");
        }
        std::string strEmptyKeys;
        for (const auto& [szKey, pstrValue] :
             {std::pair{"BlockDllName", &m_strBlockDllName},
              std::pair{"ServerName", &m_strServerName}, std::pair{"GroupName", &m_strGroupName}})
        {
            if (!pstrValue->empty())
                continue;
            if (!strEmptyKeys.empty())
                strEmptyKeys += ", ";
            strEmptyKeys += szKey;
        }
        if (!strEmptyKeys.empty())
        {
            ReportInitFailure(bReadable ? std::string(kLauncherIniFileName) + ": [Network] " +
                                              strEmptyKeys + " missing or empty"
                                        : std::string(kLauncherIniFileName) + " cannot be read");
            return false;
        }
        m_pNetworkProxy = new CNetworkInterfaceProxy(m_strBlockDllName);
    }

    if (!m_pNetworkProxy->IsInitialized())
    {
        m_pNetworkProxy->Initialize();
        if (!m_pNetworkProxy->IsInitialized())
        {
            const std::string& strWhy = m_pNetworkProxy->GetLastError();
            ReportInitFailure(strWhy.empty() ? "the network library " + m_strBlockDllName +
                                                   " is not initialised"
                                             : strWhy);
            return false;
        }
    }

    // Left open by an earlier call that failed further on: opening again would leak it.
    if (m_pNetworkInterface == nullptr && !OpenNetworkInterface())
    {
        std::string strCause = m_pGenerator == nullptr
                                   ? "the network library " + m_strBlockDllName + " offers no " +
                                         kNetworkInterfaceGeneratorName
                                   : "the network library " + m_strBlockDllName +
                                         " created no network interface for " + m_strServerName;
        m_pNetworkProxy->Uninitialize();
        // The generator belonged to the library that is now unloaded.
        m_pGenerator = nullptr;
        ReportInitFailure(strCause);
        return false;
    }

    if (!m_StartFlowControl.LoadFlow(kLauncherIniFileName))
    {
        ReportInitFailure("start flow: " + m_StartFlowControl.GetLoadError());
        return false;
    }
    if (!m_CloseFlowControl.LoadFlow(kLauncherIniFileName))
    {
        ReportInitFailure("close flow: " + m_CloseFlowControl.GetLoadError());
        return false;
    }

    if (m_hStartStateMapping == nullptr)
    {
        // A block that another process holds already is used as it is.
        bool bAlreadyExisted = false;
        m_hStartStateMapping =
            CreateSharedMemory(m_strStartStateBlockName, kStartStateBlockSize, bAlreadyExisted);
        // Other users hold both this name and ours beside it: publishing is
        // lost, but a squatter must not keep the servers from starting.
        if (m_hStartStateMapping == nullptr &&
            GetLastSharedMemoryFailure() != ESharedMemoryFailure::NotTrusted)
        {
            OutputDebugLine("Create file mapping failed!");
            return false;
        }
    }

    // Readers learn nothing new from a failed write, but it does not stop the launcher.
    UpdateStartState(LaunchStage::NotYetReady, nullptr, 0);

    m_bInitialized = true;
    return true;
}

bool CLaunchCenter::OpenNetworkInterface()
{
    if (auto* pGenerator = static_cast<INetworkInterfaceGenerator*>(
            m_pNetworkProxy->QueryInterface(kNetworkInterfaceGeneratorName)))
        m_pGenerator = pGenerator;
    if (m_pGenerator != nullptr)
        m_pNetworkInterface = m_pGenerator->CreateNetworkInterface(m_strServerName.c_str());
    if (m_pNetworkInterface == nullptr)
        return false;
    m_pNetworkInterface->SetRecvCallback(NetworkRecvCallback, nullptr);
    return true;
}

bool CLaunchCenter::CloseNetworkInterface()
{
    if (m_pNetworkInterface != nullptr)
    {
        if (m_pGenerator != nullptr)
            m_pGenerator->ReleaseNetworkInterface(m_pNetworkInterface);
        m_pNetworkInterface = nullptr;
    }
    m_pGenerator = nullptr;
    return true;
}

bool CLaunchCenter::Uninitialize()
{
    if (!m_bInitialized)
        return true;
    if (m_pNetworkProxy != nullptr && m_pNetworkProxy->IsInitialized())
    {
        CloseNetworkInterface();
        // No callback runs once the library's Deinitialize has returned.
        m_pNetworkProxy->Uninitialize();
    }
    m_bInitialized = false;
    return true;
}

bool CLaunchCenter::UpdateStartState(int32_t nStage, const char* pText, uint32_t nLength)
{
    if (m_hStartStateMapping == nullptr)
        return false;
    auto* pView = static_cast<unsigned char*>(
        MapSharedMemoryView(m_hStartStateMapping, kStartStateBlockSize));
    if (pView == nullptr)
    {
        OutputDebugLine("MapViewOfFile failed!");
        return false;
    }
    FillStartStateBlock(pView, nStage, pText, nLength);
    UnmapSharedMemoryView(pView, kStartStateBlockSize);
    return true;
}

// ---- receiving end of the queue -------------------------------------------

namespace
{
// What a record made of these would hold, before it is made.
std::size_t RecordBytes(const char* szSenderName, const unsigned char* pData, int32_t nCount)
{
    return (szSenderName != nullptr ? std::strlen(szSenderName) : 0) +
           (pData != nullptr && nCount > 0 ? static_cast<std::size_t>(nCount) : 0);
}
} // namespace

void CLaunchCenter::OnRecvData(const char* szSenderName, const unsigned char* pData, int32_t nCount)
{
    TLockObj lock(m_csRecvLock);
    // While the window's thread is busy nothing drains the queue; a peer must
    // not grow it without end.
    if (!m_RecvQueueLimit.Admit(RecordBytes(szSenderName, pData, nCount)))
        return;
    m_RecvQueue.Push(new tagRecvData(szSenderName, pData, nCount));
}

// ---- stage machine ---------------------------------------------------------

bool CLaunchCenter::StartServers()
{
    if (!IsInitialized() || m_nLaunchStage != LaunchStage::WaitToStart)
        return false;
    m_nLaunchStage = LaunchStage::Starting;
    if (m_pObserver != nullptr)
        m_pObserver->OnLaunchStageSet(m_nLaunchStage);
    AdvanceStartFlow();
    if (m_pObserver != nullptr)
        m_pObserver->OnLaunchPassDone();
    return true;
}

bool CLaunchCenter::CloseServers()
{
    if (!IsInitialized() || m_nLaunchStage != LaunchStage::StartOK)
        return false;
    // The first close goes out on the next pass.
    m_nLaunchStage = LaunchStage::Closing;
    if (m_pObserver != nullptr)
        m_pObserver->OnLaunchStageSet(m_nLaunchStage);
    return true;
}

void CLaunchCenter::UpdateLaunchFlow()
{
    switch (m_nLaunchStage)
    {
    case LaunchStage::NotYetReady:
        if (m_StartFlowControl.GetServerCount() > 0 &&
            m_StartFlowControl.IsAllInState(ServerState::WaitToStart))
            PublishStage(LaunchStage::WaitToStart, m_StartFlowControl.GetStateCodeText());
        // An empty close flow passes: the servers are taken as already running.
        else if (m_CloseFlowControl.IsAllInState(ServerState::StartOK))
            PublishStage(LaunchStage::StartOK, m_CloseFlowControl.GetStateCodeText());
        else
            QueryUnknownServers();
        break;
    case LaunchStage::Starting:
        if (m_StartFlowControl.IsAllInState(ServerState::StartOK))
            PublishStage(LaunchStage::StartOK, m_StartFlowControl.GetStateCodeText());
        else
            AdvanceStartFlow();
        break;
    case LaunchStage::Closing:
        if (m_CloseFlowControl.IsAllInState(ServerState::Closed))
            PublishStage(LaunchStage::ClosedOK, m_CloseFlowControl.GetStateCodeText());
        else
            AdvanceCloseFlow();
        break;
    default:
        // WaitToStart and StartOK wait for the operator; ClosedOK is final.
        break;
    }
    if (m_pObserver != nullptr)
        m_pObserver->OnLaunchPassDone();
}

void CLaunchCenter::PublishStage(int32_t nStage, const std::string& strStateCodeText)
{
    m_nLaunchStage = nStage;
    const auto nLength =
        static_cast<uint32_t>(std::min<std::size_t>(strStateCodeText.size(), UINT32_MAX));
    UpdateStartState(nStage, strStateCodeText.data(), nLength);
    if (m_pObserver != nullptr)
        m_pObserver->OnLaunchStageSet(nStage);
}

void CLaunchCenter::AdvanceStartFlow()
{
    AdvanceFlow(m_StartFlowControl,
                {ServerState::WaitToStart, LAUNCH_COMMAND_START, ServerState::Starting,
                 ServerState::StartOK},
                [this](const std::string& strName, uint8_t nCommand) {
                    SendLaunchCommand(strName, nCommand);
                });
}

void CLaunchCenter::AdvanceCloseFlow()
{
    AdvanceFlow(
        m_CloseFlowControl,
        {ServerState::StartOK, LAUNCH_COMMAND_CLOSE, ServerState::Closing, ServerState::Closed},
        [this](const std::string& strName, uint8_t nCommand) {
            SendLaunchCommand(strName, nCommand);
        });
}

void CLaunchCenter::QueryUnknownServers()
{
    for (int32_t i = 0; i < m_StartFlowControl.GetServerCount(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = m_StartFlowControl.GetServerInfoAt(i);
        if (pInfo != nullptr && pInfo->nState == ServerState::None)
            SendLaunchCommand(pInfo->strServerName, LAUNCH_COMMAND_QUERY_STATE);
    }
    for (int32_t i = 0; i < m_CloseFlowControl.GetServerCount(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = m_CloseFlowControl.GetServerInfoAt(i);
        if (pInfo != nullptr && pInfo->nState == ServerState::None)
            SendLaunchCommand(pInfo->strServerName, LAUNCH_COMMAND_QUERY_STATE);
    }
}

void CLaunchCenter::SendLaunchCommand(const std::string& strServerName, uint8_t nCommand)
{
    const tagLaunchCommand Command = BuildLaunchCommand(nCommand);
    if (m_pNetworkInterface == nullptr)
        return;
    // A lost command is sent again on the next pass.
    m_pNetworkInterface->SendData(strServerName.c_str(),
                                  reinterpret_cast<const unsigned char*>(&Command),
                                  static_cast<int32_t>(kLaunchCommandSize));
    if (m_pObserver != nullptr)
        m_pObserver->OnLaunchCommandSent(strServerName, nCommand);
}

void CLaunchCenter::ProcessRecvData()
{
    // Held for the whole drain: the pass each report runs, and its commands, included.
    TLockObj lock(m_csRecvLock);
    while (m_RecvQueue.GetCount() > 0)
    {
        tagRecvData* pRecvData = m_RecvQueue.Pop();
        if (pRecvData == nullptr)
            continue;
        m_RecvQueueLimit.Release(pRecvData->SenderName.size() + pRecvData->Data.size());
        if (IsLaunchPacketHeader(pRecvData->Data))
            ProcessServerStateNotify(pRecvData->SenderName, pRecvData->Data);
        delete pRecvData;
    }
    m_RecvQueueLimit.Drained();
}

bool CLaunchCenter::ProcessServerStateNotify(const std::string& strSenderName,
                                             const std::string& strData)
{
    tagServerFlowStateInfo* pStartInfo = m_StartFlowControl.FindServerInfo(strSenderName);
    tagServerFlowStateInfo* pCloseInfo = m_CloseFlowControl.FindServerInfo(strSenderName);
    if (pStartInfo == nullptr && pCloseInfo == nullptr)
        return false;

    // A report cut short carries no whole state: guessing one could start or close a server.
    tagServerStateNotify Notify;
    if (!ReadServerStateNotify(strData, Notify))
        return false;
    const int32_t nState = Notify.State;

    if (pStartInfo != nullptr)
        pStartInfo->nState = nState;
    if (pCloseInfo != nullptr)
        pCloseInfo->nState = nState;
    if (m_pObserver != nullptr)
        m_pObserver->OnServerStateStored(pStartInfo, pCloseInfo);

    UpdateLaunchFlow();

    // After the pass, so the next server's close goes out before this one's exit.
    if (nState == ServerState::Closed && m_bAutoExit)
        SendLaunchCommand(strSenderName, LAUNCH_COMMAND_EXIT);
    return true;
}
