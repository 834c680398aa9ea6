// The single-instance block: 4 bytes of named shared memory holding the first
// copy's process id (32 bits, little-endian); 0 means that no copy claimed it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SharedMemory.h"

inline constexpr const char* kInstanceBlockName = "Global\\_Quillmoor";
inline constexpr uint32_t kInstanceBlockSize = 4;

// Creates or opens the block named strName, stores its handle in hMapping and
// writes nWindow into it when the block is new or holds 0. Returns the value
// the block holds afterwards, or 0 when the block cannot be created or mapped
// (hMapping may then still be set). The view stays mapped until the process
// ends, so the block outlives a closed handle.
//
// Where the name is not this user's to hold, the block is this user's own
// beside it (platform/SharedMemory.h). When that is because the fixed block
// is root's (or this user's) and cannot be written, and a live holder there
// names a copy, that copy's id comes back and ours is left unclaimed.
uint32_t RegisterInstanceWindow(const std::string& strName, uint32_t nWindow,
                                HSHAREDMEMORY& hMapping);

// Replaces nStale by nWindow in the block that RegisterInstanceWindow mapped,
// only if it still holds nStale, or holds 0 (unclaimed). Returns the value it
// holds afterwards (0 when no block is mapped), so a racing claimant wins once.
uint32_t ClaimInstanceWindow(uint32_t nStale, uint32_t nWindow);

// What the block holds without opening it for writing, for a copy that may not
// write it (another user's block): 0 when it cannot be read or is too short.
uint32_t PeekInstanceWindow(const std::string& strName);

// The same, only from a block of this user or root that no one else may write
// and that a live process holds: 0 otherwise. What another user could have
// written never names a copy to defer to.
uint32_t PeekTrustedInstanceWindow(const std::string& strName);
