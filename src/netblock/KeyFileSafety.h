// Whether another user of the machine could swap a key: a key folder or a
// public key file that group or others may write, or that belongs to a user
// other than the one running the node or root, could be given their own key.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::netblock
{
enum class EKeyPathKind
{
    Folder,
    PublicKeyFile,
};

// Empty when the path is safe; else the reason and what to do, naming strPath.
// nMode holds the permission bits; nOurUid is the user running the node.
std::string FindKeyPathRisk(EKeyPathKind nKind, const std::string& strPath, uint32_t nOwner,
                            uint32_t nMode, uint32_t nOurUid);

// The key folder exists, is a folder (symbolic links followed) and is safe.
bool CheckKeyFolder(const std::string& strKeyDir, std::string& strError);
} // namespace quillmoor::netblock
