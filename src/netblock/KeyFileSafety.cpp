/*
 * Decides whether another local user could swap a key by owning or writing the key folder or a
 * public key file. FindKeyPathRisk judges only the owner, mode and uid it is given, so it needs no
 * file system. CheckKeyFolder stats the folder, reports a missing path or a non-folder itself,
 * then passes the stat result and the effective uid to FindKeyPathRisk.
 */
#include "netblock/KeyFileSafety.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor::netblock
{
namespace
{
// Masks to the permission bits with setuid, setgid and sticky, then prints four octal digits:
// st_mode 040755 becomes "0755"; eight bytes fit the digits and the terminator.
std::string ModeText(uint32_t nMode)
{
    char szMode[8];
    std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(nMode & 07777));
    return szMode;
}
} // namespace

std::string FindKeyPathRisk(EKeyPathKind nKind, const std::string& strPath, uint32_t nOwner,
                            uint32_t nMode, uint32_t nOurUid)
{
    const std::string strWhat =
        nKind == EKeyPathKind::Folder ? "the key folder " : "the public key file ";
    const std::string strHarm = nKind == EKeyPathKind::Folder
                                    ? ", who could put keys of their own in it"
                                    : ", who could put a key of their own in it";
    // Root may own keys that a service reads; anybody else could swap them at will.
    if (nOwner != nOurUid && nOwner != 0)
        return strWhat + strPath + " belongs to another user (uid " + std::to_string(nOwner) + ")" +
               strHarm + "; refusing to use it: give it to uid " + std::to_string(nOurUid) +
               " or root (chown)";
    // 022 selects group-write and other-write: mode 0775 & 022 is 020, so it is refused, while
    // 0755 & 022 is 0 and passes.
    if ((nMode & 022) != 0)
        return strWhat + strPath + " may be changed by other users (mode " + ModeText(nMode) + ")" +
               strHarm + "; refusing to use it: run chmod go-w " + strPath;
    return {};
}

bool CheckKeyFolder(const std::string& strKeyDir, std::string& strError)
{
    struct stat Info
    {
    };
    // stat follows symbolic links, so a link is judged by the folder it points to.
    if (::stat(strKeyDir.c_str(), &Info) != 0)
    {
        strError = "cannot use the key folder " + strKeyDir + ": " + std::strerror(errno) +
                   " (quillmoor-keygen --dir " + strKeyDir + " NAME makes it)";
        return false;
    }
    if (!S_ISDIR(Info.st_mode))
    {
        strError = "the key folder " + strKeyDir + " is not a folder";
        return false;
    }
    // The effective uid is the one whose rights apply to the process; an empty result means no
    // risk, so the function returns true.
    strError =
        FindKeyPathRisk(EKeyPathKind::Folder, strKeyDir, Info.st_uid, Info.st_mode, ::geteuid());
    return strError.empty();
}
} // namespace quillmoor::netblock
