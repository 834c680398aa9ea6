#include "netblock/NodeKeys.h"

#include "netblock/CurveKeys.h"

namespace quillmoor::netblock
{
bool LoadNodeKeys(const std::string& strKeyDir, const std::string& strName, tagNodeKeys& Keys,
                  std::string& strError)
{
    strError.clear();
    const std::string strSecretFile = SecretKeyFileName(strKeyDir, strName);
    if (!ReadSecretKeyFile(strSecretFile, Keys.strSecretKey, strError) ||
        !DerivePublicKey(Keys.strSecretKey, Keys.strPublicKey))
    {
        if (strError.empty())
            strError = strSecretFile + " holds no usable key";
        return false;
    }
    std::string strPublic;
    std::string strIgnored;
    const std::string strPublicFile = PublicKeyFileName(strKeyDir, strName);
    if (ReadPublicKeyFile(strPublicFile, strPublic, strIgnored) && strPublic != Keys.strPublicKey)
    {
        strError = strPublicFile + " does not belong to " + strSecretFile;
        return false;
    }
    return true;
}
} // namespace quillmoor::netblock
