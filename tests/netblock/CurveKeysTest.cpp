// CURVE key files: their text, the secret file's permissions, and quillmoor-keygen.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"
#include "netblock/KeyFiles.h"
#include "netblock/NetBlockFixture.h"

using namespace quillmoor::netblock;
using namespace netblocktest;

namespace
{
// Short names for the known pair from the shared fixture; they are references, not copies.
const std::string& kPublicText = kKnownPublicKeyText;
const std::string& kSecretText = kKnownSecretKeyText;

// Gives the permission bits with setuid, setgid and sticky, without the file type; the stat result
// is not checked, so a missing path reads as mode 0 from the zeroed struct.
mode_t ModeOf(const std::string& strFile)
{
    struct stat Info
    {
    };
    ::stat(strFile.c_str(), &Info);
    return Info.st_mode & 07777;
}

// Comment lines, blank lines, surrounding spaces and a CR are skipped; Z85 turns each 5 characters
// into 4 bytes, so the 40-character line decodes to 32 bytes and encodes back to the same text.
TEST(CurveKeys, TextRoundTripsAndSkipsComments)
{
    std::string strKey;
    std::string strError;
    ASSERT_TRUE(
        ParseCurveKeyText("# comment\n\n  " + kPublicText + "  \r\n# trailing\n", strKey, strError))
        << strError;
    EXPECT_EQ(strKey.size(), kCurveKeyBytes);
    EXPECT_EQ(EncodeCurveKey(strKey), kPublicText);
}

// The public key derived from the known secret must equal the known public key, byte for byte.
TEST(CurveKeys, SecretGivesItsPublicKey)
{
    std::string strSecret, strPublic, strExpected, strError;
    ASSERT_TRUE(ParseCurveKeyText(kSecretText, strSecret, strError));
    ASSERT_TRUE(ParseCurveKeyText(kPublicText, strExpected, strError));
    ASSERT_TRUE(DerivePublicKey(strSecret, strPublic));
    EXPECT_EQ(strPublic, strExpected);
}

// A text that must be refused and a part of the reason it must give.
struct tagBadKeyText
{
    std::string strText;
    const char* szExpected;
};

TEST(CurveKeys, RefusesTextThatIsNotOneKey)
{
    // The last three texts are 40 characters long, so only the character check can refuse them;
    // '~' and ';' are printable but outside the Z85 alphabet.
    const tagBadKeyText kCases[] = {
        {"", "no key line"},
        {"# only a comment\n", "no key line"},
        {kPublicText + "\n" + kPublicText + "\n", "more than one key line"},
        {kPublicText.substr(1), "39 characters instead of 40"},
        {kPublicText + "A", "41 characters"},
        {std::string(39, 'a') + "~", "a character that Z85 does not use"},
        {std::string(39, 'a') + ";", "a character that Z85 does not use"},
        {std::string(39, 'a') + "\x01", "a character that Z85 does not use"},
    };
    for (const auto& Case : kCases)
    {
        std::string strKey, strError;
        EXPECT_FALSE(ParseCurveKeyText(Case.strText, strKey, strError)) << Case.strText;
        EXPECT_NE(strError.find(Case.szExpected), std::string::npos) << strError;
    }
}

// Only 0600 and 0400 pass: any bit for group or others, even read or execute alone, is refused.
TEST(CurveKeys, SecretFileMustBeReadableByItsOwnerOnly)
{
    CTempDir Dir;
    const std::string strFile = Dir.Path() + "/Node.key";
    struct tagModeCase
    {
        mode_t nMode;
        bool bAccepted;
    };
    // WriteKeyFile sets each mode with chmod, so the cases can reuse one file.
    for (const tagModeCase Case : {tagModeCase{0600, true},
                                   {0400, true},
                                   {0640, false},
                                   {0604, false},
                                   {0644, false},
                                   {0660, false},
                                   {0610, false}})
    {
        WriteKeyFile(strFile, "# secret\n" + kSecretText + "\n", Case.nMode);
        std::string strKey, strError;
        EXPECT_EQ(ReadSecretKeyFile(strFile, strKey, strError), Case.bAccepted)
            << std::oct << Case.nMode;
        if (!Case.bAccepted)
        {
            EXPECT_NE(strError.find(strFile), std::string::npos) << strError;
            EXPECT_NE(strError.find("chmod 600"), std::string::npos) << strError;
        }
    }
}

// Three refusals: a folder, a path that does not exist, and a 5000-byte file.
TEST(CurveKeys, KeyFilesMustBeRegularFiles)
{
    CTempDir Dir;
    std::string strKey, strError;
    EXPECT_FALSE(ReadPublicKeyFile(Dir.Path(), strKey, strError));
    EXPECT_NE(strError.find("not a regular file"), std::string::npos) << strError;
    EXPECT_FALSE(ReadPublicKeyFile(Dir.Path() + "/missing.pub", strKey, strError));
    EXPECT_NE(strError.find("missing.pub"), std::string::npos) << strError;
    // The file holds only comment characters, so parsed it would give "no key line"; the expected
    // "too large" shows the size limit lies below 5000 bytes.
    WriteKeyFile(Dir.Path() + "/big.pub", std::string(5000, '#'), 0644);
    EXPECT_FALSE(ReadPublicKeyFile(Dir.Path() + "/big.pub", strKey, strError));
    EXPECT_NE(strError.find("too large"), std::string::npos) << strError;
}

// Runs the built tool as its own process; a node name with '@' is used as is in the file names.
TEST(Keygen, WritesAMatchingPairWithTheRightModes)
{
    CTempDir Dir;
    std::string strErr;
    ASSERT_EQ(
        RunProgram({BinDir() + "/quillmoor-keygen", "--dir", Dir.Path(), "Store@Zone1"}, &strErr),
        0)
        << strErr;
    const std::string strSecretFile = Dir.Path() + "/Store@Zone1.key";
    const std::string strPublicFile = Dir.Path() + "/Store@Zone1.pub";
    EXPECT_EQ(ModeOf(strSecretFile), 0600u);
    EXPECT_EQ(ModeOf(strPublicFile), 0644u);
    std::string strSecret, strPublic, strDerived, strError;
    ASSERT_TRUE(ReadSecretKeyFile(strSecretFile, strSecret, strError)) << strError;
    ASSERT_TRUE(ReadPublicKeyFile(strPublicFile, strPublic, strError)) << strError;
    ASSERT_TRUE(DerivePublicKey(strSecret, strDerived));
    EXPECT_EQ(strDerived, strPublic);
}

// Both missing levels of the folder are made with mode 0700, not only the last.
TEST(Keygen, MakesAMissingKeyFolderPrivate)
{
    CTempDir Dir;
    const std::string strKeyDir = Dir.Path() + "/keys/launcher";
    std::string strErr;
    ASSERT_EQ(RunProgram({BinDir() + "/quillmoor-keygen", "--dir", strKeyDir, "A"}, &strErr), 0)
        << strErr;
    EXPECT_EQ(ModeOf(Dir.Path() + "/keys"), 0700u);
    EXPECT_EQ(ModeOf(strKeyDir), 0700u);
    EXPECT_EQ(ModeOf(strKeyDir + "/A.key"), 0600u);
}

// Exit codes seen here: 0 for help and success, 1 for usage errors, 2 when a pair exists, 3 for a
// path that cannot be used.
TEST(Keygen, ExitCodes)
{
    CTempDir Dir;
    const std::string strTool = BinDir() + "/quillmoor-keygen";
    std::string strErr;
    EXPECT_EQ(RunProgram({strTool, "--help"}), 0);
    EXPECT_EQ(RunProgram({strTool}, &strErr), 1);
    EXPECT_EQ(RunProgram({strTool, "--bogus", "A"}, &strErr), 1);
    EXPECT_EQ(RunProgram({strTool, "--dir"}, &strErr), 1);
    EXPECT_EQ(RunProgram({strTool, "A", "B"}, &strErr), 1);
    // A name with ".." is refused before anything is written outside --dir.
    EXPECT_EQ(RunProgram({strTool, "--dir", Dir.Path(), "../escape"}, &strErr), 1);
    EXPECT_NE(strErr.find("not a usable node name"), std::string::npos) << strErr;
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "/../escape.key"));
    const std::string strKeyFile = Dir.Path() + "/key-as-folder";
    std::ofstream(strKeyFile) << "not a folder\n";
    // A regular file given as --dir is a path problem, not a usage error.
    EXPECT_EQ(RunProgram({strTool, "--dir", strKeyFile, "A"}, &strErr), 3);
    EXPECT_NE(strErr.find("is not a folder"), std::string::npos) << strErr;

    ASSERT_EQ(RunProgram({strTool, "--dir", Dir.Path(), "A"}, &strErr), 0) << strErr;
    std::string strFirst, strSecond, strError;
    ASSERT_TRUE(ReadPublicKeyFile(Dir.Path() + "/A.pub", strFirst, strError));
    // A second run without --force leaves the existing pair, as the unchanged public key shows.
    EXPECT_EQ(RunProgram({strTool, "--dir", Dir.Path(), "A"}, &strErr), 2);
    EXPECT_NE(strErr.find("--force"), std::string::npos) << strErr;
    ASSERT_TRUE(ReadPublicKeyFile(Dir.Path() + "/A.pub", strSecond, strError));
    EXPECT_EQ(strFirst, strSecond) << "an existing pair must be kept";

    ::chmod((Dir.Path() + "/A.key").c_str(), 0644);
    // With --force the pair is replaced, and the secret file, loosened to 0644 beforehand, comes
    // back as 0600.
    ASSERT_EQ(RunProgram({strTool, "--force", "--dir", Dir.Path(), "A"}, &strErr), 0) << strErr;
    ASSERT_TRUE(ReadPublicKeyFile(Dir.Path() + "/A.pub", strSecond, strError));
    EXPECT_NE(strFirst, strSecond);
    EXPECT_EQ(ModeOf(Dir.Path() + "/A.key"), 0600u)
        << "a replaced secret file must be private again";
}
// The steps share one folder and run in order, each starting from what the last left.
TEST(Keygen, PrintsThePublicKeyAndChecksThePair)
{
    CTempDir Dir;
    const std::string strTool = BinDir() + "/quillmoor-keygen";
    const std::string strSecretFile = Dir.Path() + "/A.key";
    const std::string strPublicFile = Dir.Path() + "/A.pub";
    std::string strErr, strOut;
    ASSERT_EQ(RunProgram({strTool, "--dir", Dir.Path(), "A"}, &strErr), 0) << strErr;
    std::ifstream File(strPublicFile);
    const std::string strPublic((std::istreambuf_iterator<char>(File)),
                                std::istreambuf_iterator<char>());

    struct tagStep
    {
        const char* szWhat;
        std::function<void()> Change; // to the key folder, before the run
        std::vector<std::string> Args;
        int nExit;
        const char* szStdout; // exactly
        const char* szStderr; // a part of it
    };
    // The expected output of the sixth step is this formatted text, not the bare line written in
    // the step before, so --print-public prints the key in the tool's own layout.
    const std::string strOther = PublicKeyFileText("A", kOtherPublicKeyText);
    // Trace: the third step removes A.pub, so --check in the fourth exits 3; the fifth writes
    // another key, giving 4; the seventh restores A.pub but opens A.key to others, giving 3 again.
    const tagStep kSteps[] = {
        {"the pair as written", [] {}, {"--check"}, 0, "", "A.key and "},
        {"NAME.pub as it is", [] {}, {"--print-public"}, 0, strPublic.c_str(), ""},
        {"no NAME.pub: derived from NAME.key",
         [&] { std::filesystem::remove(strPublicFile); },
         {"--print-public"},
         0,
         strPublic.c_str(),
         ""},
        {"no NAME.pub to check", [] {}, {"--check"}, 3, "", "A.pub"},
        {"another key in NAME.pub",
         [&] { WriteKeyFile(strPublicFile, kOtherPublicKeyText + "\n", 0644); },
         {"--check"},
         4,
         "",
         "A.pub does not belong to "},
        {"NAME.pub wins over NAME.key", [] {}, {"--print-public"}, 0, strOther.c_str(), ""},
        {"a secret key others may read",
         [&] {
             WriteKeyFile(strPublicFile, strPublic, 0644);
             ::chmod(strSecretFile.c_str(), 0644);
         },
         {"--check"},
         3,
         "",
         "run chmod 600"},
        {"neither file",
         [&] {
             std::filesystem::remove(strSecretFile);
             std::filesystem::remove(strPublicFile);
         },
         {"--print-public"},
         3,
         "",
         "no public key of A"},
        {"both actions", [] {}, {"--check", "--print-public"}, 1, "", "not both"},
        {"--force with an action", [] {}, {"--force", "--check"}, 1, "", "--force"},
    };
    for (const auto& Step : kSteps)
    {
        Step.Change();
        std::vector<std::string> Args{strTool, "--dir", Dir.Path()};
        Args.insert(Args.end(), Step.Args.begin(), Step.Args.end());
        Args.push_back("A");
        // Stdout must match exactly; an empty expected stderr part is found in any text, so those
        // steps do not check stderr.
        EXPECT_EQ(RunProgram(Args, &strErr, &strOut), Step.nExit) << Step.szWhat << ": " << strErr;
        EXPECT_EQ(strOut, Step.szStdout) << Step.szWhat;
        EXPECT_NE(strErr.find(Step.szStderr), std::string::npos) << Step.szWhat << ": " << strErr;
    }
    // The public file written by the tool carries a comment line naming the node.
    EXPECT_NE(strPublic.find("# CURVE public key of node A\n"), std::string::npos) << strPublic;
}
} // namespace
