// What a copy does when the single-instance block does not name it: it brings
// the copy that holds the block to the front, passes the close switch on, and
// ends; or, when nothing stands behind the block, takes it over or runs
// without the single-instance check.
#pragma once

#include <cstdint>
#include <string>

#include "platform/InstanceHandover.h"

// How long a second copy waits in all for the first copy's answers.
inline constexpr int kHandOverTimeoutMs = 5000;

// nWindow is what RegisterInstanceWindow returned for strBlockName (0: the
// block could not be used). True when another copy runs and this one must end.
// strSocketStem names the hand-over sockets of the same instance as the block:
// a copy in the block that serves no such socket is none of ours.
bool HandOverToFirstCopy(const std::string& strBlockName, uint32_t nSelf, uint32_t nWindow,
                         bool bAutoLaunchClose,
                         const std::string& strSocketStem = kHandOverSocketStem);
