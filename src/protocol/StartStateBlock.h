// The start-state block: a 1032-byte named shared-memory block in which the
// launcher publishes its stage and one flow's server states for any other
// process on the machine. Only the launcher writes it, never under a lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

inline constexpr const char* kStartStateBlockName = "Global\\_Quillmoor_StartState";
// What the block is called in /dev/shm.
inline constexpr const char* kStartStatePosixName = "/_Quillmoor_StartState";

// Stage (signed 32-bit), text length (unsigned 32-bit, 0 to 1024), the text
// without a terminator; every byte after the text is zero. The text is one
// "FullName:code" line per flow entry, each ended by CR LF.
inline constexpr uint32_t kStartStateStageOffset = 0;
inline constexpr uint32_t kStartStateLengthOffset = 4;
inline constexpr uint32_t kStartStateTextOffset = 8;
inline constexpr uint32_t kStartStateTextCapacity = 1024;
inline constexpr uint32_t kStartStateBlockSize = kStartStateTextOffset + kStartStateTextCapacity;
static_assert(kStartStateBlockSize == 1032);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the block's numbers are stored as the host lays them out");

// Replaces all kStartStateBlockSize bytes at pBlock. A text longer than the
// text area is stored cut; no text (null or length 0) leaves the length 0.
inline void FillStartStateBlock(unsigned char* pBlock, int32_t nStage, const char* pText,
                                uint32_t nLength)
{
    std::memset(pBlock, 0, kStartStateBlockSize);
    std::memcpy(pBlock + kStartStateStageOffset, &nStage, sizeof(nStage));
    if (nLength != 0 && pText != nullptr)
    {
        const uint32_t nStored = std::min(nLength, kStartStateTextCapacity);
        std::memcpy(pBlock + kStartStateLengthOffset, &nStored, sizeof(nStored));
        std::memcpy(pBlock + kStartStateTextOffset, pText, nStored);
    }
}
