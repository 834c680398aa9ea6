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
enum class EProgressRead
{
    Consistent, // taken between two writes (or too short to carry a sequence number)
    NeverStill, // every try met a write
    Failed,     // the block could not be read at all
};

struct tagProgressRead
{
    EProgressRead eResult = EProgressRead::Failed;
    std::string strBytes;
    int nTries = 0;
};

// At most nMaxTries tries, Pause between two; fnRead as for the start-state block.
tagProgressRead ReadProgressConsistent(const FReadBlock& fnRead, int nMaxTries,
                                       std::chrono::microseconds Pause);

struct tagProgressSample
{
    ESharedMemoryPresence ePresence = ESharedMemoryPresence::Missing;
    EProgressRead eRead = EProgressRead::Failed; // meaningful for Held and Abandoned
    std::string strBytes;
};

tagProgressSample SampleProgress(const std::string& strBlockName);
} // namespace quillmoor::status
