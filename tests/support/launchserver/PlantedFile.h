// Files put where the launch server keeps its own, the way another user or a
// mistake could leave them: writable by others, a symbolic link, or owned by
// someone else. The launch server must not act on any of them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor::launchserver::test
{
enum class EPlanting
{
    WritableByOthers, // mode 0666
    SymbolicLink,     // a link to a file with the same text
    OtherOwner,       // owned by an unprivileged user (needs root)
};

// An unprivileged user that is not this process's: "nobody" where it exists,
// else one made for the tests. -1 when there is none and none can be made.
inline uid_t FindOtherUser()
{
    for (int nTry = 0; nTry < 2; ++nTry)
    {
        for (const char* szName : {"nobody", "quillmoor-other"})
            if (const passwd* pEntry = ::getpwnam(szName);
                pEntry != nullptr && pEntry->pw_uid != ::geteuid() && pEntry->pw_uid != 0)
                return pEntry->pw_uid;
        if (::geteuid() != 0 ||
            std::system("useradd --system --no-create-home --shell /usr/sbin/nologin "
                        "quillmoor-other >/dev/null 2>&1") != 0)
            break;
    }
    return static_cast<uid_t>(-1);
}

// Why planting cannot be done here, or empty once the file is in place.
inline std::string PlantFile(const std::string& strPath, const std::string& strText,
                             EPlanting nPlanting)
{
    const std::string strWritten =
        nPlanting == EPlanting::SymbolicLink ? strPath + ".real" : strPath;
    {
        std::ofstream file(strWritten, std::ios::binary | std::ios::trunc);
        file << strText;
        if (!file)
            return "cannot write " + strWritten;
    }
    switch (nPlanting)
    {
    case EPlanting::WritableByOthers:
        return ::chmod(strPath.c_str(), 0666) == 0 ? "" : "chmod failed";
    case EPlanting::SymbolicLink:
        return ::symlink(strWritten.c_str(), strPath.c_str()) == 0 ? "" : "symlink failed";
    case EPlanting::OtherOwner:
    {
        if (::geteuid() != 0)
            return "only root can give a file to another user";
        const uid_t nOther = FindOtherUser();
        if (nOther == static_cast<uid_t>(-1))
            return "no other user on this machine";
        return ::chmod(strPath.c_str(), 0644) == 0 &&
                       ::chown(strPath.c_str(), nOther, static_cast<gid_t>(-1)) == 0
                   ? ""
                   : "chown failed";
    }
    }
    return "unknown planting";
}

// The piece of the refusal that names what was wrong.
inline const char* GetPlantingComplaint(EPlanting nPlanting)
{
    switch (nPlanting)
    {
    case EPlanting::WritableByOthers:
        return "is writable by others (mode 0666)";
    case EPlanting::SymbolicLink:
        return "is a symbolic link";
    case EPlanting::OtherOwner:
        return "is owned by ";
    }
    return "";
}
} // namespace quillmoor::launchserver::test
