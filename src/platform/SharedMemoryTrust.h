// Whose a named block is, and whether this process may believe it.
//
// Block names are machine-wide: another local user can create one first, leave
// one behind when their launcher ends, or make one that every user may write.
// A block is this process's to hold and to believe only when it belongs to this
// user or to root and neither its group nor other users may write it. A holder
// that finds the name unfit for that (or finds a block of root's that it may
// not write) holds a block of its own beside it instead: the same name with
// ".uid<N>" appended, N being its user id. Readers find that one by the same rule.
#pragma once

#include <cstdint>
#include <string>

struct tagSharedMemoryOwner
{
    uint32_t nUserId = 0;
    uint32_t nMode = 0; // the permission bits, 0644 and the like
};

enum class ESharedMemoryTrust
{
    Trusted,
    OtherOwner,       // it belongs to neither this user nor root
    WritableByOthers, // its group or every user may write it
};

ESharedMemoryTrust GetSharedMemoryTrust(const tagSharedMemoryOwner& Owner, uint32_t nUserId);
// For the user this process runs as.
ESharedMemoryTrust GetSharedMemoryTrust(const tagSharedMemoryOwner& Owner);

// Whose the object of that name is, without opening it: false when there is
// none (or it cannot be looked at).
bool GetSharedMemoryOwner(const std::string& strName, tagSharedMemoryOwner& Owner);

// "0644".
std::string FormatSharedMemoryMode(uint32_t nMode);
// "alice (uid 1000), mode 0644".
std::string DescribeSharedMemoryOwner(const tagSharedMemoryOwner& Owner);
// Why a block is not believed: "is owned by bob (uid 1001), not by this user
// or root", "can be written by other users (mode 0666)"; empty when trusted.
std::string DescribeSharedMemoryDistrust(const tagSharedMemoryOwner& Owner,
                                         ESharedMemoryTrust eTrust);

// "Global\_Quillmoor", 1000 -> "Global\_Quillmoor.uid1000".
std::string PerUserSharedMemoryName(const std::string& strName, uint32_t nUserId);

// For readers of a fixed name: this user's own block beside it while that one
// is held, or when it is there and the fixed one is missing or not to be
// believed; otherwise the fixed name. Takes no hold.
std::string ChooseSharedMemoryToRead(const std::string& strName);
