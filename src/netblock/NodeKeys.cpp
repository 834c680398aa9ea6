/*
 * Loads a node's key pair from its key folder and compares it with the NAME.pub file beside it.
 * LoadSecretKey is the step they all share: it reads NAME.key and derives the public key from it,
 * so every caller compares against the derived key rather than trusting NAME.pub. LoadNodeKeys
 * treats an unreadable NAME.pub as absent, CheckKeyPair requires it, and FindPublicKey prefers it
 * and falls back to deriving from the secret file.
 */
#include "netblock/NodeKeys.h"

#include "netblock/CurveKeys.h"

namespace quillmoor::netblock
{
namespace
{
bool LoadSecretKey(const std::string& strSecretFile, tagNodeKeys& Keys, std::string& strError)
{
    strError.clear();
    if (ReadSecretKeyFile(strSecretFile, Keys.strSecretKey, strError) &&
        DerivePublicKey(Keys.strSecretKey, Keys.strPublicKey))
        return true;
    // The reader's own error is kept when it set one; otherwise, for example when reading
    // succeeded but DerivePublicKey failed, the message names the file.
    if (strError.empty())
        strError = strSecretFile + " holds no usable key";
    return false;
}
} // namespace

bool LoadNodeKeys(const std::string& strKeyDir, const std::string& strName, tagNodeKeys& Keys,
                  std::string& strError)
{
    const std::string strSecretFile = SecretKeyFileName(strKeyDir, strName);
    // On failure strError already names the secret file, so it is passed up as it is.
    if (!LoadSecretKey(strSecretFile, Keys, strError))
        return false;
    std::string strPublic;
    std::string strIgnored;
    const std::string strPublicFile = PublicKeyFileName(strKeyDir, strName);
    // strIgnored swallows the read error: a missing or unreadable NAME.pub does not stop the node,
    // only one that reads and differs.
    if (ReadPublicKeyFile(strPublicFile, strPublic, strIgnored) && strPublic != Keys.strPublicKey)
    {
        strError = strPublicFile + " does not belong to " + strSecretFile;
        return false;
    }
    return true;
}

EKeyPairCheck CheckKeyPair(const std::string& strKeyDir, const std::string& strName,
                           std::string& strMessage)
{
    const std::string strSecretFile = SecretKeyFileName(strKeyDir, strName);
    const std::string strPublicFile = PublicKeyFileName(strKeyDir, strName);
    tagNodeKeys Keys;
    std::string strPublic;
    // If loading the secret key fails, the public file is not read and strMessage keeps the secret
    // file's error; otherwise a failing ReadPublicKeyFile writes its own.
    if (!LoadSecretKey(strSecretFile, Keys, strMessage) ||
        !ReadPublicKeyFile(strPublicFile, strPublic, strMessage))
        return EKeyPairCheck::Unreadable;
    if (strPublic != Keys.strPublicKey)
    {
        strMessage = strPublicFile + " does not belong to " + strSecretFile;
        return EKeyPairCheck::Mismatch;
    }
    strMessage = strSecretFile + " and " + strPublicFile + " belong together";
    return EKeyPairCheck::Match;
}

bool FindPublicKey(const std::string& strKeyDir, const std::string& strName, std::string& strKey,
                   std::string& strError)
{
    std::string strPublicError;
    // Each file's error goes to its own string so that, when neither yields a key, strError
    // reports both, the public one first, joined by "; ".
    if (ReadPublicKeyFile(PublicKeyFileName(strKeyDir, strName), strKey, strPublicError))
        return true;
    tagNodeKeys Keys;
    std::string strSecretError;
    if (LoadSecretKey(SecretKeyFileName(strKeyDir, strName), Keys, strSecretError))
    {
        strKey = Keys.strPublicKey;
        return true;
    }
    strError = strPublicError + "; " + strSecretError;
    return false;
}
} // namespace quillmoor::netblock
