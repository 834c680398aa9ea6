/*
 * Looks for a server that the start walk has already passed but that has since fallen back to a
 * state in which it does not run.
 */
#include "coordination/WalkFallBack.h"

#include <algorithm>

#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

bool IsFallBackState(int32_t nState)
{
    return nState == ServerState::None || nState == ServerState::WaitToStart ||
           nState == ServerState::Closed;
}

std::optional<tagWalkStall>
FindWalkFallBack(int32_t nStage, int32_t nCurrentOrder,
                 const std::vector<const tagServerFlowStateInfo*>& ByOrder)
{
    if (nStage != LaunchStage::Starting || nCurrentOrder <= 0)
        return std::nullopt;
    // Example: current order 3 looks at entries 0 to 2, and the min keeps an order past the list's
    // end inside the list. Null entries are passed over.
    const std::size_t nPassed = std::min(static_cast<std::size_t>(nCurrentOrder), ByOrder.size());
    for (std::size_t i = 0; i < nPassed; ++i)
    {
        const tagServerFlowStateInfo* pInfo = ByOrder[i];
        if (pInfo != nullptr && IsFallBackState(pInfo->nState))
            return tagWalkStall{PROGRESS_FLOW_START, static_cast<int32_t>(i), pInfo->nState,
                                pInfo->strServerName};
    }
    return std::nullopt;
}
