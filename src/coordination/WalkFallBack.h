// When a server that the start walk has already passed no longer runs while
// the stage is still Starting. The walk never looks back: the stage cannot
// reach StartOK, and the walk may well go on to its end and stop there
// without a stall, so this is a mark of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "coordination/WalkStall.h"
#include "flows/ServerState.h"

// None, WaitToStart and Closed: the server does not run and nothing it does
// by itself brings it back. Closing is on its way to Closed and is marked then.
bool IsFallBackState(int32_t nState);

// The first entry before nCurrentOrder (the start walk has passed it: it was
// StartOK) that now reports a fall-back state; only at Starting. ByOrder holds
// the start flow's entries by order number. The mark's flow is the start's.
std::optional<tagWalkStall>
FindWalkFallBack(int32_t nStage, int32_t nCurrentOrder,
                 const std::vector<const tagServerFlowStateInfo*>& ByOrder);
