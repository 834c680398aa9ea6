// Reading the progress block from outside the launcher, without holding it
// and without a lock: the sequence number is read before and after the copy,
// and the copy counts only when both are the same even number.
#pragma once

#include <chrono>
#include <string>

#include "platform/SharedMemory.h"
#include "status/StartStateReader.h"

namespace quillmoor::status
{
// At most nMaxTries tries, Pause between two; fnRead as for the start-state
// block. Stable: taken between two writes (or too short to carry a sequence
// number: the decoder says what is wrong with it); NeverStill: every try met
// a write; nReads counts the tries.
tagStableRead ReadProgressConsistent(const FReadBlock& fnRead, int nMaxTries,
                                     std::chrono::microseconds Pause);

// Whether a launcher holds the progress block, its content when there is one,
// and whose it is; bOwnBeside as for the start-state block.
tagStartStateSample SampleProgress(const std::string& strBlockName, bool bOwnBeside = false);
} // namespace quillmoor::status
