/*
 * Finds the entry on which the current stage's walk stands with no way forward: the stage picks
 * the flow, then the flow's entries are scanned from the current order on.
 */
#include "coordination/WalkStall.h"

#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

uint32_t GetWalkedFlow(int32_t nStage)
{
    if (nStage == LaunchStage::Starting)
        return PROGRESS_FLOW_START;
    if (nStage == LaunchStage::Closing)
        return PROGRESS_FLOW_CLOSE;
    return PROGRESS_FLOW_NONE;
}

bool IsStallingState(int32_t nStage, int32_t nState)
{
    switch (GetWalkedFlow(nStage))
    {
    case PROGRESS_FLOW_START:
        return nState == ServerState::None || nState == ServerState::Closing ||
               nState == ServerState::Closed;
    case PROGRESS_FLOW_CLOSE:
        return nState == ServerState::None || nState == ServerState::WaitToStart ||
               nState == ServerState::Starting;
    default:
        return false;
    }
}

std::optional<tagWalkStall> FindWalkStall(int32_t nStage, int32_t nCurrentOrder,
                                          const std::vector<const tagServerFlowStateInfo*>& ByOrder)
{
    const uint32_t nFlow = GetWalkedFlow(nStage);
    if (nFlow == PROGRESS_FLOW_NONE || nCurrentOrder < 0)
        return std::nullopt;
    const int32_t nDone = nFlow == PROGRESS_FLOW_START ? ServerState::StartOK : ServerState::Closed;
    // Example at Starting with current order 2: entry 2 at StartOK is passed, and entry 3 at
    // Closed is returned as the stall at order 3. A null entry or one in a state that can still
    // move ends the scan with no stall, and so does an order past the list.
    for (std::size_t i = static_cast<std::size_t>(nCurrentOrder); i < ByOrder.size(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = ByOrder[i];
        if (pInfo == nullptr)
            return std::nullopt;
        if (pInfo->nState == nDone)
            continue;
        if (!IsStallingState(nStage, pInfo->nState))
            return std::nullopt;
        return tagWalkStall{nFlow, static_cast<int32_t>(i), pInfo->nState, pInfo->strServerName};
    }
    return std::nullopt;
}
