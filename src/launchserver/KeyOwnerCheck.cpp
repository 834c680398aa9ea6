/*
 * Lets a root-run configuration check take on, for a while, the user, group and supplementary
 * groups of the owner of the node's secret key, and finds that owner. FindKeyOwnerToActAs picks
 * the uid, and CActingAsUser::Become switches to it. The object's destructor switches back, so the
 * check runs inside that object's lifetime. The saved group id and group list are shared between
 * Become and the destructor, and they are only meaningful once Become has got past its save step.
 */
#include "launchserver/KeyOwnerCheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/LaunchServerCheck.h"
#include "netblock/CurveKeys.h"
#include "netblock/NetBlockSettings.h"

namespace quillmoor::launchserver
{
CActingAsUser::~CActingAsUser()
{
    // Nothing to undo when Become was never called, or when it failed before the group switch
    // (that path restores everything itself).
    if (!m_bActing)
        return;
    // Back to root first: only root may set the group and the groups.
    if (::seteuid(0) != 0 || ::setegid(m_nSavedGid) != 0 ||
        ::setgroups(m_SavedGroups.size(), m_SavedGroups.data()) != 0)
        std::abort(); // a check must never go on under ids it did not mean to hold
}

bool CActingAsUser::Become(uid_t nUid, std::string& strError)
{
    const passwd* pAccount = ::getpwuid(nUid);
    // Without an account entry the user's primary group is taken to be the number equal to its
    // uid, and the supplementary list is just that one group.
    const gid_t nGid = pAccount != nullptr ? pAccount->pw_gid : static_cast<gid_t>(nUid);
    std::vector<gid_t> groups(1, nGid);
    if (pAccount != nullptr)
    {
        int nCount = 64;
        groups.resize(nCount);
        // getgrouplist fails when the buffer is too small and then writes the needed count to
        // nCount, so a second call with a buffer of that size gets the whole list.
        if (::getgrouplist(pAccount->pw_name, nGid, groups.data(), &nCount) < 0)
        {
            groups.resize(nCount);
            ::getgrouplist(pAccount->pw_name, nGid, groups.data(), &nCount);
        }
        groups.resize(nCount);
    }
    // Root's current supplementary groups are saved for the destructor. If they cannot be read in
    // full, an empty list is restored instead.
    const int nSaved = ::getgroups(0, nullptr);
    m_SavedGroups.resize(nSaved > 0 ? nSaved : 0);
    if (nSaved > 0 && ::getgroups(nSaved, m_SavedGroups.data()) != nSaved)
        m_SavedGroups.clear();
    m_nSavedGid = ::getegid();
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setegid(nGid) != 0)
    {
        strError = std::string("cannot take on the groups of uid ") + std::to_string(nUid) + ": " +
                   std::strerror(errno);
        ::setgroups(m_SavedGroups.size(), m_SavedGroups.data());
        ::setegid(m_nSavedGid);
        return false;
    }
    // Set before seteuid, so that a failure from here on still has the destructor restore root's
    // groups.
    m_bActing = true;
    if (::seteuid(nUid) != 0)
    {
        strError =
            std::string("cannot act as uid ") + std::to_string(nUid) + ": " + std::strerror(errno);
        return false; // the destructor gives root's groups back
    }
    return true;
}

int FindKeyOwnerToActAs(const tagLaunchServerConfig& config, std::string& strUserName)
{
    if (::geteuid() != 0)
        return -1;
    netblock::tagNetBlockSettings settings;
    std::string strError;
    if (!netblock::LoadNetBlockSettings(GetNetworkSettingsFile(config), settings, strError) ||
        !settings.bCurve)
        return -1;
    struct stat info
    {
    };
    const std::string strKey = netblock::SecretKeyFileName(settings.strKeyDir, config.strFullName);
    // lstat does not follow a symlink, so a link, like a directory or a missing file, is not
    // S_ISREG and yields -1. A key owned by root (uid 0) needs no switch.
    if (::lstat(strKey.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid == 0)
        return -1;
    const passwd* pAccount = ::getpwuid(info.st_uid);
    strUserName = pAccount != nullptr ? pAccount->pw_name : std::to_string(info.st_uid);
    return static_cast<int>(info.st_uid);
}
} // namespace quillmoor::launchserver
