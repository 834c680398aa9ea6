// A node's own key pair as it is read when the node opens: what makes it
// refuse to open, and what it lets pass.
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"
#include "netblock/KeyFiles.h"
#include "netblock/NetBlockFixture.h"
#include "netblock/NodeKeys.h"

using namespace quillmoor::netblock;
using namespace netblocktest;

namespace
{
// Node name for every case; strNamed below is the folder, a slash, this name and a dot, the prefix
// both key file names share.
const std::string kNode = "Store@Zone1";

// Where FindPublicKey takes the key from.
enum class EFoundIn
{
    // FindPublicKey must give what ReadPublicKeyFile reads from the public file.
    PublicFile,
    // FindPublicKey must give the public key LoadNodeKeys derives from the secret file.
    SecretFile,
    // FindPublicKey must fail.
    Nowhere,
};

// One row: how the folder is filled, and what each of the three readers must make of it.
struct tagNodeKeysCase
{
    const char* szName;
    // Writes the node's key files into the folder.
    std::function<void(const std::string& strSecret, const std::string& strPublic)> Prepare;
    // Matched as a substring of LoadNodeKeys's reason.
    const char* szError; // part of the reason; null when the node opens
    EKeyPairCheck eCheck;
    EFoundIn eFound;
};

constexpr auto kMatch = EKeyPairCheck::Match;
constexpr auto kMismatch = EKeyPairCheck::Mismatch;
constexpr auto kUnreadable = EKeyPairCheck::Unreadable;

// Each file opens with a comment line, which reading must skip; the known secret key yields the
// known public key.
const std::string kSecretFile = "# secret\n" + kKnownSecretKeyText + "\n";
const std::string kPublicFile = "# public\n" + kKnownPublicKeyText + "\n";

const tagNodeKeysCase kCases[] = {
    {"pair with mode 0600 and 0644",
     [](const std::string& strSecret, const std::string& strPublic) {
         // Owner-only secret, world-readable public: a matching pair.
         WriteKeyFile(strSecret, kSecretFile, 0600);
         WriteKeyFile(strPublic, kPublicFile, 0644);
     },
     nullptr, kMatch, EFoundIn::PublicFile},
    {"secret alone, read-only",
     [](const std::string& strSecret, const std::string&) {
         // Mode 0400 is accepted like 0600; with no public file there is nothing to compare, so
         // CheckKeyPair says Unreadable while the node still opens.
         WriteKeyFile(strSecret, kSecretFile, 0400);
     },
     nullptr, kUnreadable, EFoundIn::SecretFile},
    {"garbled public file is not looked at",
     [](const std::string& strSecret, const std::string& strPublic) {
         WriteKeyFile(strSecret, kSecretFile, 0600);
         // Dropping the first character leaves a 39-character line; the node still opens and
         // FindPublicKey falls back to the secret file.
         WriteKeyFile(strPublic, kKnownPublicKeyText.substr(1), 0644);
     },
     nullptr, kUnreadable, EFoundIn::SecretFile},
    {"public path that is a folder is not looked at",
     [](const std::string& strSecret, const std::string& strPublic) {
         WriteKeyFile(strSecret, kSecretFile, 0600);
         std::filesystem::create_directory(strPublic);
     },
     nullptr, kUnreadable, EFoundIn::SecretFile},
    {"public file of another key",
     [](const std::string& strSecret, const std::string& strPublic) {
         WriteKeyFile(strSecret, kSecretFile, 0600);
         // Unlike a garbled or missing public file, a well-formed one of another key stops the
         // node from opening.
         WriteKeyFile(strPublic, kOtherPublicKeyText + "\n", 0644);
     },
     ".pub does not belong to ", kMismatch, EFoundIn::PublicFile},
    // Any 32 bytes make a secret key: only a NAME.pub beside it shows a mix-up.
    {"public key text in the secret file, no public file",
     [](const std::string& strSecret, const std::string&) {
         WriteKeyFile(strSecret, kPublicFile, 0600);
     },
     nullptr, kUnreadable, EFoundIn::SecretFile},
    {"no secret file", [](const std::string&, const std::string&) {}, "cannot open the key file ",
     kUnreadable, EFoundIn::Nowhere},
    {"secret path is a folder",
     [](const std::string& strSecret, const std::string&) {
         std::filesystem::create_directory(strSecret);
     },
     ".key is not a regular file", kUnreadable, EFoundIn::Nowhere},
    {"secret readable by the group",
     [](const std::string& strSecret, const std::string&) {
         // The reason quotes the mode in octal and the chmod command to run.
         WriteKeyFile(strSecret, kSecretFile, 0640);
     },
     "may be read by other users (mode 0640); refusing to use it: run chmod 600 ", kUnreadable,
     EFoundIn::Nowhere},
    {"secret readable by everybody",
     [](const std::string& strSecret, const std::string&) {
         WriteKeyFile(strSecret, kSecretFile, 0604);
     },
     "may be read by other users (mode 0604)", kUnreadable, EFoundIn::Nowhere},
    {"empty secret file",
     [](const std::string& strSecret, const std::string&) { WriteKeyFile(strSecret, "", 0600); },
     ".key: no key line", kUnreadable, EFoundIn::Nowhere},
    {"secret file of comments only",
     [](const std::string& strSecret, const std::string&) {
         WriteKeyFile(strSecret, "# nothing here\n", 0600);
     },
     ".key: no key line", kUnreadable, EFoundIn::Nowhere},
    {"short secret key",
     [](const std::string& strSecret, const std::string&) {
         // Z85 turns 4 bytes into 5 characters, so a 32-byte key takes 40; this line has 39.
         WriteKeyFile(strSecret, kKnownSecretKeyText.substr(0, 39) + "\n", 0600);
     },
     ".key: the key line has 39 characters instead of 40", kUnreadable, EFoundIn::Nowhere},
    {"garbled secret key",
     [](const std::string& strSecret, const std::string&) {
         // Right length, but a tilde lies outside the Z85 alphabet.
         WriteKeyFile(strSecret, kKnownSecretKeyText.substr(0, 39) + "~\n", 0600);
     },
     ".key: the key line holds a character that Z85 does not use", kUnreadable, EFoundIn::Nowhere},
    {"two secret keys",
     [](const std::string& strSecret, const std::string&) {
         WriteKeyFile(strSecret, kSecretFile + kSecretFile, 0600);
     },
     ".key: more than one key line", kUnreadable, EFoundIn::Nowhere},
    {"huge secret file",
     [](const std::string& strSecret, const std::string&) {
         // All comment characters, which would otherwise parse as no key line; the size reason is
         // expected instead, so size is checked first.
         WriteKeyFile(strSecret, std::string(5000, '#'), 0600);
     },
     ".key is too large to be a key file", kUnreadable, EFoundIn::Nowhere},
};

// Each folder is read the three ways: as a node opens, as quillmoor-keygen --check
// looks at the pair, and as --print-public finds the key to hand out.
TEST(NodeKeys, Table)
{
    for (const auto& Case : kCases)
    {
        CTempDir Dir("netblock");
        const std::string strSecret = SecretKeyFileName(Dir.Path(), kNode);
        const std::string strPublic = PublicKeyFileName(Dir.Path(), kNode);
        // Every message and reason must contain this prefix, so the reader can tell which file is
        // meant.
        const std::string strNamed = Dir.Path() + "/" + kNode + ".";
        Case.Prepare(strSecret, strPublic);

        std::string strMessage;
        // The message must name the file whatever the verdict, Match included.
        EXPECT_EQ(CheckKeyPair(Dir.Path(), kNode, strMessage), Case.eCheck) << Case.szName;
        EXPECT_NE(strMessage.find(strNamed), std::string::npos)
            << Case.szName << ": the message names the file: " << strMessage;

        std::string strFound, strExpected, strError;
        const bool bFound = FindPublicKey(Dir.Path(), kNode, strFound, strError);
        // Expected key: read straight from the public file for PublicFile rows, taken from Keys
        // after loading for SecretFile rows.
        if (Case.eFound == EFoundIn::PublicFile)
            ReadPublicKeyFile(strPublic, strExpected, strError);
        EXPECT_EQ(bFound, Case.eFound != EFoundIn::Nowhere) << Case.szName << ": " << strError;

        tagNodeKeys Keys;
        const bool bOk = LoadNodeKeys(Dir.Path(), kNode, Keys, strError);
        if (Case.eFound == EFoundIn::SecretFile)
            strExpected = Keys.strPublicKey;
        if (bFound)
        {
            EXPECT_EQ(strFound, strExpected) << Case.szName;
        }
        // An opened node must hold a public key that a fresh derivation from its secret key
        // reproduces.
        if (Case.szError == nullptr)
        {
            EXPECT_TRUE(bOk) << Case.szName << ": " << strError;
            std::string strDerived;
            EXPECT_TRUE(DerivePublicKey(Keys.strSecretKey, strDerived)) << Case.szName;
            EXPECT_EQ(Keys.strPublicKey, strDerived) << Case.szName;
            continue;
        }
        // Refusal rows: the reason must hold the expected text and name the file.
        EXPECT_FALSE(bOk) << Case.szName;
        EXPECT_NE(strError.find(Case.szError), std::string::npos)
            << Case.szName << ": " << strError;
        EXPECT_NE(strError.find(strNamed), std::string::npos)
            << Case.szName << ": the reason names the file: " << strError;
    }
}

// The secret file alone must yield both keys as raw bytes.
TEST(NodeKeys, KnownSecretGivesItsPublicKey)
{
    CTempDir Dir("netblock");
    WriteKeyFile(SecretKeyFileName(Dir.Path(), kNode), kSecretFile, 0600);
    tagNodeKeys Keys;
    std::string strError;
    ASSERT_TRUE(LoadNodeKeys(Dir.Path(), kNode, Keys, strError)) << strError;
    EXPECT_EQ(Keys.strSecretKey, KeyBytes(kKnownSecretKeyText));
    EXPECT_EQ(Keys.strPublicKey, KeyBytes(kKnownPublicKeyText));
}

TEST(NodeKeys, SecretOfAnotherUserIsRefused)
{
    // Only root can give a file to another owner, so other users skip this test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    CTempDir Dir("netblock");
    const std::string strSecret = SecretKeyFileName(Dir.Path(), kNode);
    WriteKeyFile(strSecret, kSecretFile, 0600);
    // Mode 0600 would pass on its own, so the refusal rests on the owner, uid 65534.
    ASSERT_EQ(::chown(strSecret.c_str(), 65534, 65534), 0);
    tagNodeKeys Keys;
    std::string strError;
    EXPECT_FALSE(LoadNodeKeys(Dir.Path(), kNode, Keys, strError));
    EXPECT_NE(strError.find("the secret key file " + strSecret +
                            " belongs to another user (uid 65534); refusing to use it"),
              std::string::npos)
        << strError;
}
} // namespace
