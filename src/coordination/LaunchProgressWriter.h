// Keeps the progress block up to date with what the launch center does: it
// follows the center as its observer and writes, under the block's sequence
// number, only the fields that an event changed, so that a drain of many
// reports costs a few stores per report and readers never see half a change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "coordination/DegradedServers.h"
#include "coordination/LaunchCenterObserver.h"
#include "coordination/WalkStall.h"
#include "platform/SharedMemory.h"

class CLaunchCenter;

class CLaunchProgressWriter : public ILaunchCenterObserver
{
public:
    // Milliseconds since 1970-01-01 UTC.
    using FClock = std::function<int64_t()>;
    // The stall mark was set, moved to another entry (pNow set), or cleared
    // (pNow null; pBefore then holds the entry's state now).
    using FStallChange =
        std::function<void(const tagWalkStall* pNow, const tagWalkStall* pBefore, int32_t nStage)>;

    // Nothing happens before Open. fnClock defaults to the system's wall clock.
    CLaunchProgressWriter(CLaunchCenter& Center, std::string strBlockName,
                          FStallChange fnStallChange = {}, FClock fnClock = {});
    ~CLaunchProgressWriter();
    CLaunchProgressWriter(const CLaunchProgressWriter&) = delete;
    CLaunchProgressWriter& operator=(const CLaunchProgressWriter&) = delete;

    // Creates the block (or takes over the one a live process holds), writes
    // what the center holds now and follows the center from then on. Call it
    // after the center is initialised. False when the block cannot be had.
    bool Open();
    bool IsOpen() const { return m_pView != nullptr; }

    // The fall-back mark was set, moved or cleared, as with FStallChange.
    using FFallBackChange =
        std::function<void(const tagWalkStall* pNow, const tagWalkStall* pBefore)>;
    // A server's degraded mark was set, changed or cleared.
    using FDegradedChange = std::function<void(const tagDegradedChange& Change)>;
    void SetFallBackChange(FFallBackChange fnFallBackChange);
    void SetDegradedChange(FDegradedChange fnDegradedChange);
    // How the writer learns that a launch server's link is gone, and how long it
    // may stay gone at StartOK before its server is marked. Without it, only the
    // reports mark servers.
    void SetLinkWatch(CDegradedServers::FLinkGone fnLinkGone, int64_t nTimeoutMs);

    void OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                             const tagServerFlowStateInfo* pCloseInfo) override;
    void OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand) override;
    void OnLaunchStageSet(int32_t nStage) override;
    void OnLaunchPassDone() override;

private:
    // A server's record in each flow: -1 when not in it, or past the block's capacity.
    struct tagSlots
    {
        int32_t nRecord[2] = {-1, -1};
    };

    unsigned char* Edit();
    void StoreState(int nFlowIndex, const tagServerFlowStateInfo* pInfo);
    // The time of the event being written.
    int64_t Now();
    // Brings the walks' order numbers and the stall mark up to date and ends the write.
    void Finish(bool bWalksMayHaveMoved = true);
    void UpdateWalk(bool bWalksMayHaveMoved);
    void WriteStall(int64_t nNow);
    // The last road's times of one record: a report's new state, a command sent.
    void StoreRoadState(int nFlowIndex, uint32_t nOrder, int32_t nState);
    void StoreRoadCommand(int nFlowIndex, uint32_t nOrder, uint8_t nCommand);
    const tagSlots* FindSlots(const std::string& strServerName);
    // The fall-back mark, brought up to date with the start walk.
    void UpdateFallBack();
    void WriteFallBack(int64_t nSince);
    void WriteMark(uint32_t nFlowOffset, const std::optional<tagWalkStall>& Mark, int64_t nSince);
    // The degraded marks: every server's state now, the marks' records, the links.
    std::map<std::string, int32_t> CollectStates() const;
    void ApplyDegraded(const std::vector<tagDegradedChange>& Changes);
    void CheckLinks();
    int32_t GetCurrentOrder(int nFlowIndex) const;

    CLaunchCenter& m_Center;
    std::string m_strBlockName;
    FStallChange m_fnStallChange;
    FClock m_fnClock;
    HSHAREDMEMORY m_hBlock = nullptr;
    unsigned char* m_pView = nullptr;
    bool m_bWriting = false;
    bool m_bHasEventTime = false;
    int64_t m_nEventTime = 0;
    std::unordered_map<std::string, tagSlots> m_Slots;
    std::string m_strLastName;
    const tagSlots* m_pLastSlots = nullptr;
    std::vector<const tagServerFlowStateInfo*> m_ByOrder[2];
    int32_t m_nOrder[2] = {0, 0};
    int32_t m_nStage = 0;
    std::optional<tagWalkStall> m_Stall;
    // A state, the stage or a walk has moved since the stall was last looked for.
    bool m_bWalkMoved = true;
    FFallBackChange m_fnFallBackChange;
    std::optional<tagWalkStall> m_FallBack;
    CDegradedServers m_Degraded;
    FDegradedChange m_fnDegradedChange;
    CDegradedServers::FLinkGone m_fnLinkGone;
    int64_t m_nLinkTimeoutMs = 0;
    bool m_bLinkChecked = false;
    int64_t m_nLastLinkCheck = 0;
    // Per flow and record: the state has changed since the road's start command
    // (bit 0) or close command (bit 1), so the next such command begins anew.
    std::vector<uint8_t> m_RoadMoved[2];
};
