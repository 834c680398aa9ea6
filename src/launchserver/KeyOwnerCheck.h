// --check-config run as root: the network settings are judged as the owner of
// the node's secret key would use them. The key must belong to the user the
// launch server runs as (the unit's User=), so root, checking the setup before
// it enables the unit, would otherwise be refused that key as another user's.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "launchserver/LaunchServerConfig.h"

namespace quillmoor::launchserver
{
// While it lives, the process's effective user, group and supplementary
// groups are those of another user; the destructor gives root's back.
class CActingAsUser
{
public:
    CActingAsUser() = default;
    ~CActingAsUser();
    CActingAsUser(const CActingAsUser&) = delete;
    CActingAsUser& operator=(const CActingAsUser&) = delete;

    // False, with the reason, when the ids could not be changed (nothing is changed then).
    bool Become(uid_t nUid, std::string& strError);

private:
    bool m_bActing = false;
    gid_t m_nSavedGid = 0;
    std::vector<gid_t> m_SavedGroups;
};

// The owner of the node's secret key when root runs the check and another
// user owns it; -1 otherwise (not root, no CURVE, no key, or root's own key).
// strUserName: that user's name, or the uid as text when it has none.
int FindKeyOwnerToActAs(const tagLaunchServerConfig& config, std::string& strUserName);
} // namespace quillmoor::launchserver
