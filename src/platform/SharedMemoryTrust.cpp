/*
 * Decides whether a named shared memory object may be believed, from its owner's user id and its
 * permission bits, and words the reasons for the debug output. GetSharedMemoryOwner looks at the
 * object's path under /dev/shm without opening it. GetSharedMemoryTrust first refuses an owner
 * that is neither the given user nor root, then any group or other write bit.
 * ChooseSharedMemoryToRead combines these checks with ProbeSharedMemory to pick between the fixed
 * name and this user's ".uid<N>" name beside it.
 */
#include "platform/SharedMemoryTrust.h"

#include <cstdio>

#include <sys/stat.h>

#include "platform/SharedMemory.h"
#include "platform/UserAccount.h"

namespace
{
// Where shm_open keeps its objects on Linux.
constexpr char kObjectFolder[] = "/dev/shm";

// True only when the object exists, can be looked at, and passes GetSharedMemoryTrust for this
// user; a missing object counts as untrusted.
bool IsTrusted(const std::string& strName)
{
    tagSharedMemoryOwner Owner;
    return GetSharedMemoryOwner(strName, Owner) &&
           GetSharedMemoryTrust(Owner) == ESharedMemoryTrust::Trusted;
}
} // namespace

std::string FormatSharedMemoryMode(uint32_t nMode)
{
    char szMode[16];
    std::snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(nMode & 07777));
    return szMode;
}

ESharedMemoryTrust GetSharedMemoryTrust(const tagSharedMemoryOwner& Owner, uint32_t nUserId)
{
    // The owner is checked before the mode, so a stranger's block with mode 0666 reports
    // OtherOwner. Examples: owner 1001 for user 1000 gives OtherOwner; owner 0 with mode 0666
    // gives WritableByOthers; owner 1000 with mode 0644 gives Trusted.
    if (Owner.nUserId != nUserId && Owner.nUserId != 0)
        return ESharedMemoryTrust::OtherOwner;
    if ((Owner.nMode & (S_IWGRP | S_IWOTH)) != 0)
        return ESharedMemoryTrust::WritableByOthers;
    return ESharedMemoryTrust::Trusted;
}

ESharedMemoryTrust GetSharedMemoryTrust(const tagSharedMemoryOwner& Owner)
{
    return GetSharedMemoryTrust(Owner, GetCurrentUserId());
}

bool GetSharedMemoryOwner(const std::string& strName, tagSharedMemoryOwner& Owner)
{
    const std::string strPosixName = SharedMemoryPosixName(strName);
    if (strPosixName.empty())
        return false;
    // lstat: a link planted under the name is judged by its own owner.
    struct stat Info;
    // The path is "/dev/shm" followed by the POSIX name, which already starts with "/".
    if (::lstat((kObjectFolder + strPosixName).c_str(), &Info) != 0)
        return false;
    Owner.nUserId = static_cast<uint32_t>(Info.st_uid);
    Owner.nMode = static_cast<uint32_t>(Info.st_mode & 07777);
    return true;
}

std::string DescribeSharedMemoryOwner(const tagSharedMemoryOwner& Owner)
{
    return DescribeUser(Owner.nUserId) + ", mode " + FormatSharedMemoryMode(Owner.nMode);
}

std::string DescribeSharedMemoryDistrust(const tagSharedMemoryOwner& Owner,
                                         ESharedMemoryTrust eTrust)
{
    switch (eTrust)
    {
    // A trusted block has no distrust to describe, so it falls through to the empty string.
    case ESharedMemoryTrust::Trusted:
        break;
    case ESharedMemoryTrust::OtherOwner:
        return "is owned by " + DescribeUser(Owner.nUserId) + ", not by this user or root";
    case ESharedMemoryTrust::WritableByOthers:
        return "can be written by other users (mode " + FormatSharedMemoryMode(Owner.nMode) + ")";
    }
    return std::string();
}

std::string PerUserSharedMemoryName(const std::string& strName, uint32_t nUserId)
{
    return strName + ".uid" + std::to_string(nUserId);
}

std::string ChooseSharedMemoryToRead(const std::string& strName)
{
    const std::string strOwn = PerUserSharedMemoryName(strName, GetCurrentUserId());
    // An own name that is unusable or untrusted is never chosen, whatever its state.
    if (SharedMemoryPosixName(strOwn).empty() || !IsTrusted(strOwn))
        return strName;
    switch (ProbeSharedMemory(strOwn))
    {
    case ESharedMemoryPresence::Held:
        return strOwn;
    case ESharedMemoryPresence::Abandoned:
        // An abandoned own block wins only over a fixed name that is missing or untrusted.
        return IsTrusted(strName) ? strName : strOwn;
    case ESharedMemoryPresence::Missing:
    case ESharedMemoryPresence::Unreadable:
        break;
    }
    return strName;
}
