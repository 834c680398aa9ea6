#include "coordination/LaunchProgressWriter.h"

#include <chrono>
#include <utility>

#include "coordination/LaunchCenter.h"
#include "platform/DebugOutput.h"
#include "protocol/ProgressBlock.h"

namespace
{
int64_t WallClockMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int FlowIndex(uint32_t nFlow)
{
    return nFlow == PROGRESS_FLOW_CLOSE ? 1 : 0;
}

// The flow's entries by order number; a gap stays null.
template <typename TFlow>
std::vector<const tagServerFlowStateInfo*> EntriesByOrder(const TFlow& Flow)
{
    std::vector<const tagServerFlowStateInfo*> ByOrder(
        static_cast<std::size_t>(std::max(Flow.GetServerCount(), 0)), nullptr);
    for (int32_t i = 0; i < Flow.GetServerCount(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = Flow.GetServerInfoAt(i);
        if (pInfo != nullptr && pInfo->nOrder >= 0 &&
            static_cast<std::size_t>(pInfo->nOrder) < ByOrder.size())
            ByOrder[static_cast<std::size_t>(pInfo->nOrder)] = pInfo;
    }
    return ByOrder;
}
} // namespace

CLaunchProgressWriter::CLaunchProgressWriter(CLaunchCenter& Center, std::string strBlockName,
                                             FStallChange fnStallChange, FClock fnClock)
    : m_Center(Center), m_strBlockName(std::move(strBlockName)),
      m_fnStallChange(std::move(fnStallChange)),
      m_fnClock(fnClock ? std::move(fnClock) : FClock(WallClockMilliseconds))
{
}

CLaunchProgressWriter::~CLaunchProgressWriter()
{
    if (m_pView != nullptr)
    {
        // A writer opened after this one follows the center now.
        if (m_Center.GetObserver() == this)
            m_Center.SetObserver(nullptr);
        UnmapSharedMemoryView(m_pView, kProgressBlockSize);
    }
    CloseSharedMemory(m_hBlock);
}

bool CLaunchProgressWriter::Open()
{
    if (m_pView != nullptr)
        return true;
    bool bAlreadyExisted = false;
    if (m_hBlock == nullptr)
        m_hBlock = CreateSharedMemory(m_strBlockName, kProgressBlockSize, bAlreadyExisted);
    if (m_hBlock == nullptr)
        return false;
    // A block that another process holds may be of an older, smaller layout.
    m_pView = static_cast<unsigned char*>(MapSharedMemoryView(m_hBlock, kProgressBlockSize));
    if (m_pView == nullptr)
        return false;

    m_ByOrder[0] = EntriesByOrder(*m_Center.GetStartFlowControl());
    m_ByOrder[1] = EntriesByOrder(*m_Center.GetCloseFlowControl());
    m_nStage = m_Center.GetLaunchStage();
    const int64_t nNow = m_fnClock();

    // Readers that meet the block now see an odd number until it is all there.
    InitialiseProgressBlock(Edit());
    PutProgressField<int32_t>(m_pView, kProgressStageOffset, m_nStage);
    PutProgressField<int64_t>(m_pView, kProgressStageTimeOffset, nNow);
    for (int nFlow = 0; nFlow < 2; ++nFlow)
    {
        const auto& ByOrder = m_ByOrder[nFlow];
        PutProgressField<uint32_t>(m_pView, ProgressFlowOffset(nFlow) + kProgressFlowCountOffset,
                                   static_cast<uint32_t>(ByOrder.size()));
        m_nOrder[nFlow] = GetCurrentOrder(nFlow);
        PutProgressField<int32_t>(m_pView, ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset,
                                  m_nOrder[nFlow]);
        for (std::size_t i = 0; i < ByOrder.size() && i < kProgressServerCapacity; ++i)
        {
            if (ByOrder[i] == nullptr)
                continue;
            const uint32_t nRecord = ProgressRecordOffset(nFlow, static_cast<uint32_t>(i));
            PutProgressName(m_pView, nRecord + kProgressRecordNameOffset,
                            ByOrder[i]->strServerName);
            PutProgressField<int32_t>(m_pView, nRecord + kProgressRecordStateOffset,
                                      ByOrder[i]->nState);
            PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordStateTimeOffset, nNow);
            m_Slots[ByOrder[i]->strServerName].nRecord[nFlow] = static_cast<int32_t>(i);
        }
    }
    Finish(nNow);
    m_Center.SetObserver(this);
    return true;
}

unsigned char* CLaunchProgressWriter::Edit()
{
    if (!m_bWriting)
    {
        BeginProgressWrite(m_pView);
        m_bWriting = true;
    }
    return m_pView;
}

const CLaunchProgressWriter::tagSlots*
CLaunchProgressWriter::FindSlots(const std::string& strServerName) const
{
    const auto It = m_Slots.find(strServerName);
    return It == m_Slots.end() ? nullptr : &It->second;
}

int32_t CLaunchProgressWriter::GetCurrentOrder(int nFlowIndex) const
{
    return nFlowIndex == 0 ? m_Center.GetStartFlowControl()->GetCurrentOrder()
                           : m_Center.GetCloseFlowControl()->GetCurrentOrder();
}

void CLaunchProgressWriter::OnServerStateStored(const std::string& strServerName, int32_t nState)
{
    if (m_pView == nullptr)
        return;
    const int64_t nNow = m_fnClock();
    if (const tagSlots* pSlots = FindSlots(strServerName))
        for (int nFlow = 0; nFlow < 2; ++nFlow)
        {
            if (pSlots->nRecord[nFlow] < 0)
                continue;
            const uint32_t nRecord =
                ProgressRecordOffset(nFlow, static_cast<uint32_t>(pSlots->nRecord[nFlow]));
            // A repeated report keeps the time the server first got there.
            if (GetProgressField<int32_t>(m_pView, nRecord + kProgressRecordStateOffset) == nState)
                continue;
            PutProgressField<int32_t>(Edit(), nRecord + kProgressRecordStateOffset, nState);
            PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordStateTimeOffset, nNow);
        }
    Finish(nNow);
}

void CLaunchProgressWriter::OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand)
{
    if (m_pView == nullptr)
        return;
    const int64_t nNow = m_fnClock();
    if (const tagSlots* pSlots = FindSlots(strServerName))
        for (int nFlow = 0; nFlow < 2; ++nFlow)
        {
            if (pSlots->nRecord[nFlow] < 0)
                continue;
            const uint32_t nRecord =
                ProgressRecordOffset(nFlow, static_cast<uint32_t>(pSlots->nRecord[nFlow]));
            const uint32_t nCount =
                GetProgressField<uint32_t>(m_pView, nRecord + kProgressRecordCommandOffset) ==
                        nCommand
                    ? GetProgressField<uint32_t>(m_pView,
                                                 nRecord + kProgressRecordCommandCountOffset) +
                          1
                    : 1;
            PutProgressField<uint32_t>(Edit(), nRecord + kProgressRecordCommandOffset, nCommand);
            PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordCommandTimeOffset, nNow);
            PutProgressField<uint32_t>(m_pView, nRecord + kProgressRecordCommandCountOffset,
                                       nCount);
        }
    Finish(nNow);
}

void CLaunchProgressWriter::OnLaunchStageSet(int32_t nStage)
{
    if (m_pView == nullptr)
        return;
    const int64_t nNow = m_fnClock();
    if (nStage != m_nStage)
    {
        m_nStage = nStage;
        PutProgressField<int32_t>(Edit(), kProgressStageOffset, nStage);
        PutProgressField<int64_t>(m_pView, kProgressStageTimeOffset, nNow);
    }
    Finish(nNow);
}

void CLaunchProgressWriter::OnLaunchPassDone()
{
    if (m_pView == nullptr)
        return;
    Finish(m_fnClock());
}

void CLaunchProgressWriter::Finish(int64_t nNow)
{
    UpdateWalk(nNow);
    if (!m_bWriting)
        return;
    PutProgressField<uint64_t>(m_pView, kProgressChangeCountOffset,
                               GetProgressField<uint64_t>(m_pView, kProgressChangeCountOffset) + 1);
    PutProgressField<int64_t>(m_pView, kProgressChangeTimeOffset, nNow);
    EndProgressWrite(m_pView);
    m_bWriting = false;
}

void CLaunchProgressWriter::UpdateWalk(int64_t nNow)
{
    for (int nFlow = 0; nFlow < 2; ++nFlow)
    {
        const int32_t nOrder = GetCurrentOrder(nFlow);
        if (nOrder == m_nOrder[nFlow])
            continue;
        m_nOrder[nFlow] = nOrder;
        PutProgressField<int32_t>(Edit(), ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset,
                                  nOrder);
    }

    const uint32_t nWalked = GetWalkedFlow(m_nStage);
    std::optional<tagWalkStall> Stall;
    if (nWalked != PROGRESS_FLOW_NONE)
    {
        const int nFlow = FlowIndex(nWalked);
        Stall = FindWalkStall(m_nStage, m_nOrder[nFlow], m_ByOrder[nFlow]);
    }
    const bool bSameEntry = Stall && m_Stall && Stall->IsSameEntry(*m_Stall);
    if (bSameEntry && Stall->nState == m_Stall->nState)
        return;
    if (!Stall && !m_Stall)
        return;

    std::optional<tagWalkStall> Before = std::move(m_Stall);
    m_Stall = std::move(Stall);
    WriteStall(bSameEntry ? GetProgressField<int64_t>(m_pView, kProgressStallSinceOffset) : nNow);
    if (!m_fnStallChange || bSameEntry)
        return;
    if (!m_Stall && Before)
    {
        // Say what the entry reports now, the state that let the walk go on.
        const auto& ByOrder = m_ByOrder[FlowIndex(Before->nFlow)];
        const auto nOrder = static_cast<std::size_t>(Before->nOrder);
        if (nOrder < ByOrder.size() && ByOrder[nOrder] != nullptr)
            Before->nState = ByOrder[nOrder]->nState;
    }
    m_fnStallChange(m_Stall ? &*m_Stall : nullptr, Before ? &*Before : nullptr, m_nStage);
}

void CLaunchProgressWriter::WriteStall(int64_t nSince)
{
    unsigned char* pBlock = Edit();
    const tagWalkStall Empty;
    const tagWalkStall& Stall = m_Stall ? *m_Stall : Empty;
    PutProgressField<uint32_t>(pBlock, kProgressStallFlowOffset, Stall.nFlow);
    PutProgressField<int32_t>(pBlock, kProgressStallOrderOffset, Stall.nOrder);
    PutProgressField<int32_t>(pBlock, kProgressStallStateOffset, Stall.nState);
    PutProgressField<int32_t>(pBlock, kProgressStallStageOffset, m_Stall ? m_nStage : 0);
    PutProgressField<int64_t>(pBlock, kProgressStallSinceOffset, m_Stall ? nSince : 0);
    PutProgressName(pBlock, kProgressStallNameOffset, Stall.strServerName);
}
