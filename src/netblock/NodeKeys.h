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

// Whether NAME.key and NAME.pub make a pair that the running user's node would
// open with: the secret file read as LoadNodeKeys reads it, and a NAME.pub that
// must be there. strMessage says what was found, naming the files.
enum class EKeyPairCheck
{
    Match,
    Mismatch,   // both are keys, but NAME.pub is not the secret key's
    Unreadable, // a file is missing, is no key file, or the secret one is not ours alone
};
EKeyPairCheck CheckKeyPair(const std::string& strKeyDir, const std::string& strName,
                           std::string& strMessage);

// NAME's public key (32 bytes) to hand out: from NAME.pub when it holds a key,
// else derived from NAME.key as LoadNodeKeys reads it.
bool FindPublicKey(const std::string& strKeyDir, const std::string& strName, std::string& strKey,
                   std::string& strError);
} // namespace quillmoor::netblock
