// Named shared memory with Windows-like lifetime on POSIX.
//
// A block lives while some process holds it: every holder keeps a shared
// open-file-description lock on the object, and a mapped view keeps its own
// duplicate of the descriptor (and so the lock) until it is unmapped. An object
// that nobody holds any more is treated as new by the next creator.
//
// Every failure returns null (or -1) and leaves one line on the debug output
// that names the object and the reason.
//
// A holder uses only a block of its own user or root that no one else may
// write (platform/SharedMemoryTrust.h); for any other it holds a block of its
// own beside the name, under the same name with ".uid<N>" appended, and says
// so in one line that names the other block's owner.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SharedMemoryTrust.h"

struct tagSharedMemoryBlock; // opaque
using HSHAREDMEMORY = tagSharedMemoryBlock*;

// "Global\_Quillmoor" -> "/_Quillmoor"; a name without the prefix gets a leading "/".
// Empty for a name that cannot be a POSIX object name: nothing after the prefix,
// a "/" or a NUL in it, "." or "..", or longer than 255 bytes.
std::string SharedMemoryPosixName(const std::string& strName);

// Creates the block, or opens it when a live process holds it already (then
// bAlreadyExisted is true and its size and content are left as they are). A new
// or abandoned object is zero-filled to nSize bytes, mode 0644. An object of
// that name that is not this process's to hold is left alone, and the block
// comes from this user's own name beside it. Null on failure (nSize 0, a bad
// name, no usable object under either name).
HSHAREDMEMORY CreateSharedMemory(const std::string& strName, uint32_t nSize, bool& bAlreadyExisted);

enum class ESharedMemoryFailure
{
    None,
    Error,      // the system refused or the object is unfit
    NotTrusted, // other users own (or may write) both the name and this user's own beside it
};
// Why the last CreateSharedMemory of this thread gave null.
ESharedMemoryFailure GetLastSharedMemoryFailure();

// "/_Quillmoor" or "/_Quillmoor.uid1000": the object the handle holds.
std::string GetSharedMemoryPosixName(HSHAREDMEMORY hBlock);

// Maps nSize bytes read-write from offset 0. Null, never a later SIGBUS, when
// the object is smaller than nSize or nSize is 0.
void* MapSharedMemoryView(HSHAREDMEMORY hBlock, uint32_t nSize);
// Unmaps a view of MapSharedMemoryView and gives up its hold; the size used is
// the one it was mapped with. A pointer that is no such view is ignored.
void UnmapSharedMemoryView(void* pView, uint32_t nSize);

// Gives up this handle's hold. Views mapped from it keep the block alive.
void CloseSharedMemory(HSHAREDMEMORY hBlock);

enum class ESharedMemoryPresence
{
    Missing,    // no object of that name
    Abandoned,  // an object is left but no live process holds it
    Held,       // a live process holds it
    Unreadable, // something of that name is there that this process cannot open as a block
};

// For readers: asks without taking a hold of its own.
ESharedMemoryPresence ProbeSharedMemory(const std::string& strName);

// For readers: copies up to nSize bytes of the block without holding it.
// Returns the number of bytes copied (less when the object is smaller), or -1
// when it cannot be opened. pOwner: whose the object read is, taken from the
// very object the bytes came from.
int64_t ReadSharedMemory(const std::string& strName, void* pBuffer, uint32_t nSize,
                         tagSharedMemoryOwner* pOwner = nullptr);
