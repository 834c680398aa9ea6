// A node's own CURVE key pair, read before any socket exists: the secret key
// from KeyDir/NAME.key, and the public key derived from it.
#pragma once

#include <string>

namespace quillmoor::netblock
{
struct tagNodeKeys
{
    std::string strPublicKey; // 32 bytes
    std::string strSecretKey; // 32 bytes
};

// A NAME.pub beside the secret file must hold the derived key; one that cannot be
// read is not looked at. strError says why the node cannot open.
bool LoadNodeKeys(const std::string& strKeyDir, const std::string& strName, tagNodeKeys& Keys,
                  std::string& strError);
} // namespace quillmoor::netblock
