// When a walk stands still for good: at Starting the start flow's walk, at
// Closing the close flow's, waits on an entry whose state no command of the
// launcher changes and that the launcher no longer asks about. Only a report
// that nobody asked for, or help from outside, would move it on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flows/ServerState.h"

struct tagWalkStall
{
    uint32_t nFlow = 0; // EProgressFlow
    int32_t nOrder = 0;
    int32_t nState = 0;
    std::string strServerName;

    bool IsSameEntry(const tagWalkStall& Other) const
    {
        return nFlow == Other.nFlow && nOrder == Other.nOrder;
    }
};

// The flow that the stage walks (EProgressFlow); PROGRESS_FLOW_NONE when it walks none.
uint32_t GetWalkedFlow(int32_t nStage);

// At Starting: None, Closing, Closed. At Closing: None, WaitToStart, Starting.
// Codes outside the names hold the walk too, but a later report may still
// bring a known one: they are not counted.
bool IsStallingState(int32_t nStage, int32_t nState);

// The entry on which the walk of the stage stands, found as the next pass
// finds it: from nCurrentOrder on, past the entries that are done. ByOrder
// holds the walked flow's entries by order number.
std::optional<tagWalkStall>
FindWalkStall(int32_t nStage, int32_t nCurrentOrder,
              const std::vector<const tagServerFlowStateInfo*>& ByOrder);
