/*
 * Mirrors the launch center's progress into a named shared-memory block that other processes can
 * read: the stage, each flow's current order, one record per entry with its state, last command
 * and the times along its road, plus stall, fall-back and degraded marks. Open fills the block
 * from the center's two flows and then installs the writer as the center's observer, so every
 * later change arrives through the four observer methods. Each event edits the block between one
 * Edit and one Finish: Edit opens the write on the first field touched, Now reads the clock once,
 * and Finish recomputes walk orders and marks, bumps the change count and closes the write.
 * Records are found by entry order number, or by server name through the slots built in Open.
 */
#include "coordination/LaunchProgressWriter.h"

#include <chrono>
#include <utility>

#include "coordination/LaunchCenter.h"
#include "coordination/WalkFallBack.h"
#include "flows/ServerState.h"
#include "platform/DebugOutput.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ProgressBlock.h"

namespace
{
// The default clock is milliseconds since the system clock's epoch. It is used when the
// constructor is given no clock.
int64_t WallClockMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The launcher's passes run every 1.5 s; reports may run many more.
constexpr int64_t kLinkCheckIntervalMs = 500;
// These are bits of m_RoadMoved. Any state change of a record sets both, and a command that
// restarts its road clears them, so a repeated command can tell whether the server moved since.
constexpr uint8_t kRoadMovedSinceStart = 1;
constexpr uint8_t kRoadMovedSinceClose = 2;

// Maps the block's flow code to the array index used throughout: 1 for close and 0 for anything
// else. Callers must therefore rule out PROGRESS_FLOW_NONE first.
int FlowIndex(uint32_t nFlow)
{
    return nFlow == PROGRESS_FLOW_CLOSE ? 1 : 0;
}

// The flow's entries by order number; a gap stays null.
template <typename TFlow>
std::vector<const tagServerFlowStateInfo*> EntriesByOrder(const TFlow& Flow)
{
    // A negative count gives an empty vector. An entry whose order is negative or not below the
    // count is dropped, and two entries with one order keep the later one. For example, three
    // entries with orders 0, 2 and 2 give [first, null, third].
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

// An empty fnClock falls back to the wall clock, so a caller may pass its own clock or none.
CLaunchProgressWriter::CLaunchProgressWriter(CLaunchCenter& Center, std::string strBlockName,
                                             FStallChange fnStallChange, FClock fnClock)
    : m_Center(Center), m_strBlockName(std::move(strBlockName)),
      m_fnStallChange(std::move(fnStallChange)),
      m_fnClock(fnClock ? std::move(fnClock) : FClock(WallClockMilliseconds))
{
}

CLaunchProgressWriter::~CLaunchProgressWriter()
{
    // Only a writer whose view was mapped can have registered itself as the center's observer.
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
    // Opening twice is harmless: once the view is mapped, the block is not initialised again.
    if (m_pView != nullptr)
        return true;
    bool bAlreadyExisted = false;
    // A handle kept from an earlier call whose mapping failed is reused rather than created again.
    if (m_hBlock == nullptr)
        m_hBlock = CreateSharedMemory(m_strBlockName, kProgressBlockSize, bAlreadyExisted);
    if (m_hBlock == nullptr)
        return false;
    // A block that another process holds may be of an older, smaller layout.
    m_pView = static_cast<unsigned char*>(MapSharedMemoryView(m_hBlock, kProgressBlockSize));
    if (m_pView == nullptr)
        return false;

    // The writer keeps pointers to the flows' own entries, so later reads of nState through
    // m_ByOrder see the flows' current states.
    m_ByOrder[0] = EntriesByOrder(*m_Center.GetStartFlowControl());
    m_ByOrder[1] = EntriesByOrder(*m_Center.GetCloseFlowControl());
    m_nStage = m_Center.GetLaunchStage();
    const int64_t nNow = Now();

    // Readers that meet the block now see an odd number until it is all there.
    InitialiseProgressBlock(Edit());
    // Every record starts as not moved. m_RoadMoved is indexed by order number; every index used
    // is kept below kProgressServerCapacity, by the check in StoreState and by the capacity break
    // below.
    for (auto& Moved : m_RoadMoved)
        Moved.assign(kProgressServerCapacity, 0);
    PutProgressField<int32_t>(m_pView, kProgressStageOffset, m_nStage);
    PutProgressField<int64_t>(m_pView, kProgressStageTimeOffset, nNow);
    for (int nFlow = 0; nFlow < 2; ++nFlow)
    {
        const auto& ByOrder = m_ByOrder[nFlow];
        // The count covers every order of the flow, even past the block's capacity, so it can
        // exceed the number of records written.
        PutProgressField<uint32_t>(m_pView, ProgressFlowOffset(nFlow) + kProgressFlowCountOffset,
                                   static_cast<uint32_t>(ByOrder.size()));
        m_nOrder[nFlow] = GetCurrentOrder(nFlow);
        PutProgressField<int32_t>(m_pView, ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset,
                                  m_nOrder[nFlow]);
        for (std::size_t i = 0; i < ByOrder.size(); ++i)
        {
            if (ByOrder[i] == nullptr)
                continue;
            // Orders past the block's capacity get no record and no slot, so commands and degraded
            // changes for those servers are not written.
            if (i >= kProgressServerCapacity)
                break;
            // A server in both flows shares one slot entry holding its record index in each flow.
            // The loops that use slots skip a flow whose index is negative.
            m_Slots[ByOrder[i]->strServerName].nRecord[nFlow] = static_cast<int32_t>(i);
            const uint32_t nRecord = ProgressRecordOffset(nFlow, static_cast<uint32_t>(i));
            PutProgressName(m_pView, nRecord + kProgressRecordNameOffset,
                            ByOrder[i]->strServerName);
            PutProgressField<int32_t>(m_pView, nRecord + kProgressRecordStateOffset,
                                      ByOrder[i]->nState);
            PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordStateTimeOffset, nNow);
        }
    }
    // The degraded tracker learns the starting stage and every server's state at one time, and its
    // first changes land in the same write.
    ApplyDegraded(m_Degraded.SetStage(m_nStage, CollectStates(), nNow));
    Finish();
    // Registering happens last, so no event reaches a half-filled block. It replaces any observer
    // the center had.
    m_Center.SetObserver(this);
    return true;
}

unsigned char* CLaunchProgressWriter::Edit()
{
    // The write opens at the first field an event touches and stays open until Finish. An event's
    // fields therefore appear together, and an event that writes nothing opens no write.
    if (!m_bWriting)
    {
        BeginProgressWrite(m_pView);
        m_bWriting = true;
    }
    return m_pView;
}

const CLaunchProgressWriter::tagSlots*
CLaunchProgressWriter::FindSlots(const std::string& strServerName)
{
    // Most commands go again to the server that the last one went to.
    if (m_pLastSlots != nullptr && strServerName == m_strLastName)
        return m_pLastSlots;
    const auto It = m_Slots.find(strServerName);
    // A miss leaves the cache as it was, so an unknown name costs a full lookup every time.
    if (It == m_Slots.end())
        return nullptr;
    m_strLastName = strServerName;
    m_pLastSlots = &It->second;
    return m_pLastSlots;
}

int32_t CLaunchProgressWriter::GetCurrentOrder(int nFlowIndex) const
{
    // Index 0 is the start flow and 1 the close flow, the same split used by m_ByOrder and by the
    // block's flow areas.
    return nFlowIndex == 0 ? m_Center.GetStartFlowControl()->GetCurrentOrder()
                           : m_Center.GetCloseFlowControl()->GetCurrentOrder();
}

void CLaunchProgressWriter::OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                                                const tagServerFlowStateInfo* pCloseInfo)
{
    // Until Open succeeds, every event is ignored.
    if (m_pView == nullptr)
        return;
    StoreState(0, pStartInfo);
    StoreState(1, pCloseInfo);
    // The degraded tracker gets one report per event: from the start entry when the server has
    // one, else from the close entry.
    if (const tagServerFlowStateInfo* pInfo = pStartInfo != nullptr ? pStartInfo : pCloseInfo)
        // Only at StartOK can a report mark a server: the clock is read only then.
        ApplyDegraded(m_Degraded.OnReport(pInfo->strServerName, pInfo->nState,
                                          m_Degraded.IsWatching() ? Now() : 0));
    // Before its pass: no walk has moved yet.
    Finish(false);
}

void CLaunchProgressWriter::StoreState(int nFlowIndex, const tagServerFlowStateInfo* pInfo)
{
    // The entry's order number is its record's place: no name to look up.
    if (pInfo == nullptr || pInfo->nOrder < 0)
        return;
    // An entry beyond the block has no record, but its walk may still have moved, so the stall is
    // still recomputed.
    if (static_cast<uint32_t>(pInfo->nOrder) >= kProgressServerCapacity)
    {
        m_bWalkMoved = true;
        return;
    }
    const uint32_t nRecord = ProgressRecordOffset(nFlowIndex, static_cast<uint32_t>(pInfo->nOrder));
    // A repeated report keeps the time the server first got there.
    if (GetProgressField<int32_t>(m_pView, nRecord + kProgressRecordStateOffset) == pInfo->nState)
        return;
    // Only a real change marks the walk as moved. A repeated report changes neither the record nor
    // the stall.
    m_bWalkMoved = true;
    PutProgressField<int32_t>(Edit(), nRecord + kProgressRecordStateOffset, pInfo->nState);
    PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordStateTimeOffset, Now());
    StoreRoadState(nFlowIndex, static_cast<uint32_t>(pInfo->nOrder), pInfo->nState);
}

void CLaunchProgressWriter::StoreRoadState(int nFlowIndex, uint32_t nOrder, int32_t nState)
{
    // Any state change marks both roads as moved, so the next start or close command begins its
    // part of the road anew.
    m_RoadMoved[nFlowIndex][nOrder] = kRoadMovedSinceStart | kRoadMovedSinceClose;
    const uint32_t nRecord = ProgressRecordOffset(nFlowIndex, nOrder);
    // Each point of the road is the first report of it after the command that began it.
    const auto Mark = [&](uint32_t nCommandField, uint32_t nField) {
        // Example: a start command at 1000 and a Starting report at 1200 write 1200. A later
        // Starting after StartOK keeps 1200, and a report before any command writes nothing.
        if (GetProgressField<int64_t>(m_pView, nRecord + nCommandField) != 0 &&
            GetProgressField<int64_t>(m_pView, nRecord + nField) == 0)
            PutProgressField<int64_t>(Edit(), nRecord + nField, Now());
    };
    if (nState == ServerState::Starting)
        Mark(kProgressRecordStartCommandTimeOffset, kProgressRecordStartingTimeOffset);
    else if (nState == ServerState::StartOK)
        Mark(kProgressRecordStartCommandTimeOffset, kProgressRecordStartOkTimeOffset);
    else if (nState == ServerState::Closed)
        Mark(kProgressRecordCloseCommandTimeOffset, kProgressRecordClosedTimeOffset);
}

void CLaunchProgressWriter::StoreRoadCommand(int nFlowIndex, uint32_t nOrder, uint8_t nCommand)
{
    // A command sent again to a server that has not moved since keeps the first
    // one's time; once it has moved (it failed, or came back), the next one
    // begins that part of its road anew.
    uint8_t& nMoved = m_RoadMoved[nFlowIndex][nOrder];
    const uint32_t nRecord = ProgressRecordOffset(nFlowIndex, nOrder);
    if (nCommand == LAUNCH_COMMAND_START)
    {
        if (GetProgressField<int64_t>(m_pView, nRecord + kProgressRecordStartCommandTimeOffset) !=
                0 &&
            (nMoved & kRoadMovedSinceStart) == 0)
            return;
        // A start begins the whole road again by zeroing every time from the start command through
        // Closed. This loop relies on those being consecutive int64 fields in that order.
        for (uint32_t nField = kProgressRecordStartCommandTimeOffset;
             nField <= kProgressRecordClosedTimeOffset; nField += sizeof(int64_t))
            PutProgressField<int64_t>(Edit(), nRecord + nField, 0);
        PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordStartCommandTimeOffset, Now());
        // Both bits are cleared, so a repeated start keeps its time until the server reports a new
        // state.
        nMoved = 0;
    }
    else if (nCommand == LAUNCH_COMMAND_CLOSE)
    {
        if (GetProgressField<int64_t>(m_pView, nRecord + kProgressRecordCloseCommandTimeOffset) !=
                0 &&
            (nMoved & kRoadMovedSinceClose) == 0)
            return;
        PutProgressField<int64_t>(Edit(), nRecord + kProgressRecordCloseCommandTimeOffset, Now());
        PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordClosedTimeOffset, 0);
        // Only the close bit clears. Example: start, Starting, close, close again; the second
        // close keeps its time, while a following start still resets the road because the start
        // bit stayed set.
        nMoved &= static_cast<uint8_t>(~kRoadMovedSinceClose);
    }
}

void CLaunchProgressWriter::OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand)
{
    if (m_pView == nullptr)
        return;
    if (const tagSlots* pSlots = FindSlots(strServerName))
        for (int nFlow = 0; nFlow < 2; ++nFlow)
        {
            if (pSlots->nRecord[nFlow] < 0)
                continue;
            const uint32_t nRecord =
                ProgressRecordOffset(nFlow, static_cast<uint32_t>(pSlots->nRecord[nFlow]));
            // The count runs over consecutive identical commands: start, start, close gives 1, 2,
            // then 1.
            const uint32_t nCount =
                GetProgressField<uint32_t>(m_pView, nRecord + kProgressRecordCommandOffset) ==
                        nCommand
                    ? GetProgressField<uint32_t>(m_pView,
                                                 nRecord + kProgressRecordCommandCountOffset) +
                          1
                    : 1;
            PutProgressField<uint32_t>(Edit(), nRecord + kProgressRecordCommandOffset, nCommand);
            PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordCommandTimeOffset, Now());
            PutProgressField<uint32_t>(m_pView, nRecord + kProgressRecordCommandCountOffset,
                                       nCount);
            StoreRoadCommand(nFlow, static_cast<uint32_t>(pSlots->nRecord[nFlow]), nCommand);
        }
    Finish();
}

void CLaunchProgressWriter::OnLaunchStageSet(int32_t nStage)
{
    if (m_pView == nullptr)
        return;
    // Only a new stage is written and recomputes the degraded marks. The walked flow depends on
    // the stage, so the stall is flagged for recomputing too.
    if (nStage != m_nStage)
    {
        m_nStage = nStage;
        m_bWalkMoved = true;
        PutProgressField<int32_t>(Edit(), kProgressStageOffset, nStage);
        PutProgressField<int64_t>(m_pView, kProgressStageTimeOffset, Now());
        ApplyDegraded(m_Degraded.SetStage(nStage, CollectStates(), Now()));
    }
    Finish();
}

void CLaunchProgressWriter::OnLaunchPassDone()
{
    if (m_pView == nullptr)
        return;
    // Links are checked at the end of each pass, so their writes share the pass's event and its
    // single Finish.
    CheckLinks();
    Finish();
}

int64_t CLaunchProgressWriter::Now()
{
    // Once per event, and only for one that writes: a drain runs many events.
    if (!m_bHasEventTime)
    {
        // Every field written in one event therefore carries the same time; Finish forgets it.
        m_nEventTime = m_fnClock();
        m_bHasEventTime = true;
    }
    return m_nEventTime;
}

void CLaunchProgressWriter::Finish(bool bWalksMayHaveMoved)
{
    UpdateWalk(bWalksMayHaveMoved);
    if (m_bWriting)
    {
        // The change count and time move only when the event wrote something, so a reader can
        // compare the count to see whether anything changed.
        PutProgressField<uint64_t>(m_pView, kProgressChangeCountOffset,
                                   GetProgressField<uint64_t>(m_pView, kProgressChangeCountOffset) +
                                       1);
        PutProgressField<int64_t>(m_pView, kProgressChangeTimeOffset, Now());
        EndProgressWrite(m_pView);
        m_bWriting = false;
    }
    // This is reset even when nothing was written, so the next event reads a fresh time.
    m_bHasEventTime = false;
}

void CLaunchProgressWriter::UpdateWalk(bool bWalksMayHaveMoved)
{
    // With bWalksMayHaveMoved false, the loop does nothing, and only flags set during the event
    // decide whether the marks are recomputed.
    for (int nFlow = 0; nFlow < 2 && bWalksMayHaveMoved; ++nFlow)
    {
        const int32_t nOrder = GetCurrentOrder(nFlow);
        if (nOrder == m_nOrder[nFlow])
            continue;
        m_nOrder[nFlow] = nOrder;
        m_bWalkMoved = true;
        PutProgressField<int32_t>(Edit(), ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset,
                                  nOrder);
    }
    // Commands and repeated reports leave the stall as it was.
    if (!m_bWalkMoved)
        return;
    m_bWalkMoved = false;
    // The fall-back mark is recomputed on the same trigger as the stall, and before it.
    UpdateFallBack();

    // The stage picks which flow's walk can stall. With none, any earlier stall is cleared.
    const uint32_t nWalked = GetWalkedFlow(m_nStage);
    std::optional<tagWalkStall> Stall;
    if (nWalked != PROGRESS_FLOW_NONE)
    {
        const int nFlow = FlowIndex(nWalked);
        Stall = FindWalkStall(m_nStage, m_nOrder[nFlow], m_ByOrder[nFlow]);
    }
    // The same entry with a new state rewrites the mark but keeps its since time and calls no
    // callback. A different entry, a new stall or a cleared one takes the current time and reports
    // the change.
    const bool bSameEntry = Stall && m_Stall && Stall->IsSameEntry(*m_Stall);
    if (bSameEntry && Stall->nState == m_Stall->nState)
        return;
    if (!Stall && !m_Stall)
        return;

    std::optional<tagWalkStall> Before = std::move(m_Stall);
    m_Stall = std::move(Stall);
    WriteStall(bSameEntry ? GetProgressField<int64_t>(m_pView, kProgressStallSinceOffset) : Now());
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
    WriteMark(kProgressStallFlowOffset, m_Stall, nSince);
}

// A mark's fields from nFlowOffset on; all zero without one.
void CLaunchProgressWriter::WriteMark(uint32_t nFlowOffset, const std::optional<tagWalkStall>& Mark,
                                      int64_t nSince)
{
    unsigned char* pBlock = Edit();
    const tagWalkStall Empty;
    const tagWalkStall& Fields = Mark ? *Mark : Empty;
    PutProgressField<uint32_t>(pBlock, nFlowOffset, Fields.nFlow);
    PutProgressField<int32_t>(pBlock, nFlowOffset + kProgressMarkOrderOffset, Fields.nOrder);
    PutProgressField<int32_t>(pBlock, nFlowOffset + kProgressMarkStateOffset, Fields.nState);
    // The stage comes from the writer's current stage, not from the mark.
    PutProgressField<int32_t>(pBlock, nFlowOffset + kProgressMarkStageOffset, Mark ? m_nStage : 0);
    PutProgressField<int64_t>(pBlock, nFlowOffset + kProgressMarkSinceOffset, Mark ? nSince : 0);
    PutProgressName(pBlock, nFlowOffset + kProgressMarkNameOffset, Fields.strServerName);
}

// ---- the fall-back mark ------------------------------------------------------

void CLaunchProgressWriter::SetFallBackChange(FFallBackChange fnFallBackChange)
{
    m_fnFallBackChange = std::move(fnFallBackChange);
}

void CLaunchProgressWriter::UpdateFallBack()
{
    // Only the start flow is searched, whatever the stage. The same-entry and clearing rules match
    // those of the stall in UpdateWalk.
    std::optional<tagWalkStall> FallBack = FindWalkFallBack(m_nStage, m_nOrder[0], m_ByOrder[0]);
    const bool bSameEntry = FallBack && m_FallBack && FallBack->IsSameEntry(*m_FallBack);
    if (bSameEntry && FallBack->nState == m_FallBack->nState)
        return;
    if (!FallBack && !m_FallBack)
        return;

    std::optional<tagWalkStall> Before = std::move(m_FallBack);
    m_FallBack = std::move(FallBack);
    // Between two fall-back states the entry is still down: it keeps its time.
    WriteFallBack(bSameEntry ? GetProgressField<int64_t>(m_pView, kProgressFallSinceOffset)
                             : Now());
    if (!m_fnFallBackChange || bSameEntry)
        return;
    if (!m_FallBack && Before)
    {
        const auto nOrder = static_cast<std::size_t>(Before->nOrder);
        if (nOrder < m_ByOrder[0].size() && m_ByOrder[0][nOrder] != nullptr)
            Before->nState = m_ByOrder[0][nOrder]->nState;
    }
    m_fnFallBackChange(m_FallBack ? &*m_FallBack : nullptr, Before ? &*Before : nullptr);
}

void CLaunchProgressWriter::WriteFallBack(int64_t nSince)
{
    WriteMark(kProgressFallFlowOffset, m_FallBack, nSince);
}

// ---- the degraded marks ------------------------------------------------------

void CLaunchProgressWriter::SetDegradedChange(FDegradedChange fnDegradedChange)
{
    m_fnDegradedChange = std::move(fnDegradedChange);
}

void CLaunchProgressWriter::SetLinkWatch(CDegradedServers::FLinkGone fnLinkGone, int64_t nTimeoutMs)
{
    m_fnLinkGone = std::move(fnLinkGone);
    // CheckLinks does nothing until a callback is set here.
    m_nLinkTimeoutMs = nTimeoutMs;
}

std::map<std::string, int32_t> CLaunchProgressWriter::CollectStates() const
{
    std::map<std::string, int32_t> States;
    // emplace keeps the first state seen, so a server in both flows reports its start-flow state,
    // because the start flow is read first.
    for (const auto& ByOrder : m_ByOrder)
        for (const tagServerFlowStateInfo* pInfo : ByOrder)
            if (pInfo != nullptr)
                States.emplace(pInfo->strServerName, pInfo->nState);
    return States;
}

void CLaunchProgressWriter::ApplyDegraded(const std::vector<tagDegradedChange>& Changes)
{
    for (const tagDegradedChange& Change : Changes)
    {
        // A server without a slot still reaches the callback; only its records go unwritten.
        if (const tagSlots* pSlots = FindSlots(Change.strServerName))
            for (int nFlow = 0; nFlow < 2; ++nFlow)
            {
                if (pSlots->nRecord[nFlow] < 0)
                    continue;
                const uint32_t nRecord =
                    ProgressRecordOffset(nFlow, static_cast<uint32_t>(pSlots->nRecord[nFlow]));
                // The kind is always written. State and since are zeroed when the change clears
                // the mark.
                const bool bSet = Change.Now.IsSet();
                PutProgressField<uint32_t>(Edit(), nRecord + kProgressRecordDegradedOffset,
                                           Change.Now.nKind);
                PutProgressField<int32_t>(m_pView, nRecord + kProgressRecordDegradedStateOffset,
                                          bSet ? Change.Now.nState : 0);
                PutProgressField<int64_t>(m_pView, nRecord + kProgressRecordDegradedSinceOffset,
                                          bSet ? Change.Now.nSince : 0);
            }
        if (m_fnDegradedChange)
            m_fnDegradedChange(Change);
    }
}

void CLaunchProgressWriter::CheckLinks()
{
    if (!m_fnLinkGone || !m_Degraded.IsWatching())
        return;
    // Once per pass is often enough; a drain of many reports runs many passes.
    const int64_t nNow = Now();
    // The check is skipped only when links were checked before, less than 500 ms ago, and the
    // clock has not gone back. Example: with the last check at 10000, a time of 10300 skips, 10600
    // checks, and 9000 checks because the clock went back.
    if (m_bLinkChecked && nNow - m_nLastLinkCheck < kLinkCheckIntervalMs &&
        nNow >= m_nLastLinkCheck)
        return;
    m_bLinkChecked = true;
    m_nLastLinkCheck = nNow;
    ApplyDegraded(m_Degraded.CheckLinks(m_fnLinkGone, m_nLinkTimeoutMs, nNow));
}
