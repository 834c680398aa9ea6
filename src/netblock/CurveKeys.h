// CURVE key files. NAME.pub holds the public key and NAME.key the secret one,
// each as one line of 40 Z85 characters; lines starting with # are comments.
// A secret key file must be readable by its owner only.
#pragma once

#include <cstddef>
#include <string>

namespace quillmoor::netblock
{
inline constexpr std::size_t kCurveKeyBytes = 32;
inline constexpr std::size_t kCurveKeyTextLength = 40;
inline constexpr const char* kPublicKeySuffix = ".pub";
inline constexpr const char* kSecretKeySuffix = ".key";

// The key line of a key file's text, decoded to 32 bytes.
bool ParseCurveKeyText(const std::string& strText, std::string& strKey, std::string& strError);
std::string EncodeCurveKey(const std::string& strKey);

std::string PublicKeyFileName(const std::string& strKeyDir, const std::string& strNode);
// What NAME.pub holds: a comment naming the node, then the key line (Z85 text).
std::string PublicKeyFileText(const std::string& strNode, const std::string& strKeyText);
std::string SecretKeyFileName(const std::string& strKeyDir, const std::string& strNode);

bool ReadPublicKeyFile(const std::string& strFileName, std::string& strKey, std::string& strError);
// Refuses a file that is not a regular file of ours or that group or others may read.
bool ReadSecretKeyFile(const std::string& strFileName, std::string& strKey, std::string& strError);
bool DerivePublicKey(const std::string& strSecret, std::string& strPublic);

// Writes a fresh pair for strNode into strKeyDir: the secret file with mode 0600,
// the public one with 0644. Existing files are kept unless bReplace.
enum class EKeyWriteResult
{
    Written,
    Exists,
    Failed,
};
EKeyWriteResult WriteCurveKeyPair(const std::string& strKeyDir, const std::string& strNode,
                                  bool bReplace, std::string& strMessage);
} // namespace quillmoor::netblock
