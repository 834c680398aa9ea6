// Reading the start-state block from outside the launcher, without holding it.
// The launcher rewrites the block without any lock, so a copy counts only once
// two consecutive copies agree; a half-written block is never handed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/SharedMemory.h"
#include "platform/SharedMemoryTrust.h"

namespace quillmoor::status
{
enum class EStableRead
{
    Stable,     // two consecutive copies agreed
    NeverStill, // every copy differed from the one before
    Failed,     // the block could not be read at all
};

struct tagStableRead
{
    EStableRead eResult = EStableRead::NeverStill;
    std::string strBytes; // the agreed copy, when stable
    int nReads = 0;
};

// Copies up to nSize bytes into the buffer; returns the count, or -1 on failure.
using FReadBlock = std::function<int64_t(unsigned char* pBuffer, uint32_t nSize)>;

tagStableRead ReadUntilStable(const FReadBlock& fnRead, uint32_t nSize, int nMaxReads,
                              std::chrono::microseconds Pause);

struct tagStartStateSample
{
    std::string strPosixName; // the block looked at
    ESharedMemoryPresence ePresence = ESharedMemoryPresence::Missing;
    EStableRead eRead = EStableRead::Failed; // meaningful for Held and Abandoned
    std::string strBytes;
    bool bOwnerKnown = false;
    tagSharedMemoryOwner Owner;

    // Only this user or root can have written it.
    bool IsTrusted() const
    {
        return bOwnerKnown && GetSharedMemoryTrust(Owner) == ESharedMemoryTrust::Trusted;
    }
};

// Whether a launcher holds the block, its content when there is a block, and
// whose it is. bOwnBeside: where this user's launcher holds its own block
// beside the name instead (another user had the name), that one is read.
tagStartStateSample SampleStartState(const std::string& strBlockName, bool bOwnBeside = false);

// The same for any block, its content copied by fnReadCopy from the given reader.
using FReadCopy = std::function<tagStableRead(const FReadBlock& fnRead)>;
tagStartStateSample SampleBlock(const std::string& strBlockName, bool bOwnBeside,
                                const FReadCopy& fnReadCopy);
} // namespace quillmoor::status
