// The settings check that quillmoor-launchserver --check-config and
// quillmoor-ctl check print: a table of broken settings and key folders, each
// with the lines it must give, and the answer to "would this node listen".
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"
#include "netblock/KeyFiles.h"
#include "netblock/NetBlockSettingsCheck.h"
#include "platform/NearestName.h"
#include "support/TempDir.h"

using namespace quillmoor::netblock;
using namespace netblocktest;

namespace
{
const std::string kSettings = "[NetBlock]\n"
                              "KeyDir = keys\n"
                              "[Endpoints]\n"
                              "Store@Zone1 = tcp://127.0.0.1:7101\n"
                              "Web@Zone1 = tcp://127.0.0.1:7102\n"
                              "[Allow]\n"
                              "Store@Zone1 = Launcher, Ops\n"
                              "Web@Zone1 = Launcher\n";
const uid_t kOtherUser = 65534;

struct tagCheckCase
{
    const char* szName;
    std::string strSettings;
    // Breaks the key folder of a good set-up: every node's pair, folder mode 0700.
    std::function<void(const std::string& strKeyDir)> Break;
    std::string strNode;
    EListening nListening;
    // Each line given, in order, as the parts it holds in order; empty: all well.
    std::vector<std::vector<std::string>> Expected;
    bool bNeedsRoot = false; // gives a file to another user
};

void Remove(const std::string& strFile)
{
    ASSERT_TRUE(std::filesystem::remove(strFile)) << strFile;
}

void Chmod(const std::string& strPath, mode_t nMode)
{
    ASSERT_EQ(::chmod(strPath.c_str(), nMode), 0) << strPath;
}

void GiveAway(const std::string& strPath)
{
    ASSERT_EQ(::chown(strPath.c_str(), kOtherUser, kOtherUser), 0) << strPath;
}

void Keep(const std::string&) {}

const tagCheckCase kCases[] = {
    {"LaunchServerAllWell", kSettings, Keep, "Store@Zone1", EListening::MustListen, {}},
    {"LauncherAllWell", kSettings, Keep, "Launcher", EListening::MayListen, {}},
    {"LauncherMayStayQuiet", kSettings, Keep, "Ops", EListening::MayListen, {}},
    {"NodeNotUnderEndpoints",
     kSettings,
     Keep,
     "Gate@Zone1",
     EListening::MustListen,
     {{"NetBlock.ini: [Endpoints] has no line for Gate@Zone1, so it would not listen and nobody "
       "could reach it: add Gate@Zone1 = tcp://HOST:PORT"}}},
    {"NodeListedInAnotherCase",
     kSettings,
     [](const std::string& strKeyDir) {
         std::string strMessage;
         WriteCurveKeyPair(strKeyDir, "store@zone1", false, strMessage);
     },
     "store@zone1",
     EListening::MustListen,
     {{"no line for store@zone1, so it would not listen and nobody could reach it (Store@Zone1 is "
       "listed: node names keep their case)"}}},
    {"NodeOfAnotherGroupIsNoCaseSlip",
     kSettings,
     [](const std::string& strKeyDir) {
         std::string strMessage;
         WriteCurveKeyPair(strKeyDir, "Store@Zone2", false, strMessage);
     },
     "Store@Zone2",
     EListening::MustListen,
     {{"NetBlock.ini: [Endpoints] has no line for Store@Zone2, so it would not listen and nobody "
       "could reach it (Store@Zone1 is listed): add Store@Zone2 = tcp://HOST:PORT"}}},
    {"ListenerForNobody",
     "[Endpoints]\nWeb@Zone1 = tcp://127.0.0.1:7102\n[Allow]\nWeb@Zone1 =\n",
     Keep,
     "Web@Zone1",
     EListening::MustListen,
     {{"NetBlock.ini: [Allow] names no client for Web@Zone1, so nobody could connect to it at "
       "tcp://127.0.0.1:7102: add Web@Zone1 = CLIENT, CLIENT..."}}},
    {"UnknownKeyWithTheNearestName",
     "[NetBlock]\nSecurty = none\nKeyDir = keys\n",
     Keep,
     "Launcher",
     EListening::MayListen,
     {{"NetBlock.ini: [NetBlock] unknown key Securty ignored; did you mean Security?"}}},
    {"UnknownKeyFarFromEveryName",
     "[NetBlock]\nColour = blue\nKeyDir = keys\n",
     Keep,
     "Launcher",
     EListening::MayListen,
     {{"unknown key Colour ignored; the known keys are Security, KeyDir, MaxMessageSize"}}},
    {"UnknownSectionAndStrayAllowLine",
     kSettings + "[Alow]\nWeb@Zone1 = Ops\n[Allow]\nGhost = Launcher\n",
     Keep,
     "Launcher",
     EListening::MayListen,
     {{"unknown section [Alow] ignored"}, {"[Allow] Ghost has no endpoint in [Endpoints]"}}},
    {"NotANodeName",
     kSettings,
     Keep,
     "bad name",
     EListening::MustListen,
     {{"NetBlock.ini: cannot check node \"bad name\": not a usable node name"}}},
    {"OwnSecretKeyMissing",
     kSettings,
     [](const std::string& strKeyDir) { Remove(strKeyDir + "/Store@Zone1.key"); },
     "Store@Zone1",
     EListening::MustListen,
     {{"node Store@Zone1: no secret key ",
       "/keys/Store@Zone1.key: make the pair there with quillmoor-keygen --dir ",
       "/keys Store@Zone1"}}},
    {"OwnSecretKeyReadableByTheGroup",
     kSettings,
     [](const std::string& strKeyDir) { Chmod(strKeyDir + "/Store@Zone1.key", 0640); },
     "Store@Zone1",
     EListening::MustListen,
     {{"node Store@Zone1: the secret key file ", "Store@Zone1.key may be read by other users (mode "
                                                 "0640); refusing to use it: run chmod 600 "}}},
    {"OwnSecretKeyOfAnotherUser",
     kSettings,
     [](const std::string& strKeyDir) { GiveAway(strKeyDir + "/Launcher.key"); },
     "Launcher",
     EListening::MayListen,
     {{"Launcher.key belongs to another user (uid 65534); refusing to use it"}},
     true},
    {"OwnPublicKeyOfAnotherPair",
     kSettings,
     [](const std::string& strKeyDir) {
         std::filesystem::copy_file(strKeyDir + "/Ops.pub", strKeyDir + "/Launcher.pub",
                                    std::filesystem::copy_options::overwrite_existing);
     },
     "Launcher",
     EListening::MayListen,
     {{"node Launcher: ", "Launcher.pub does not belong to "}}},
    {"ClientKeyMissing",
     kSettings,
     [](const std::string& strKeyDir) { Remove(strKeyDir + "/Ops.pub"); },
     "Store@Zone1",
     EListening::MustListen,
     {{"NetBlock.ini: [Allow] Store@Zone1: client Ops: no public key ",
       "Ops.pub for Ops: copy Ops.pub from the machine that holds Ops.key into "}}},
    {"ClientKeyGarbled",
     kSettings,
     [](const std::string& strKeyDir) {
         WriteKeyFile(strKeyDir + "/Ops.pub", "# nothing\n", 0644);
     },
     "Store@Zone1",
     EListening::MustListen,
     {{"[Allow] Store@Zone1: client Ops: ",
       "Ops.pub: no key line; copy Ops.pub from the machine that holds Ops.key into "}}},
    {"ClientKeysThatAreTwins",
     kSettings,
     [](const std::string& strKeyDir) {
         std::filesystem::copy_file(strKeyDir + "/Launcher.pub", strKeyDir + "/Ops.pub",
                                    std::filesystem::copy_options::overwrite_existing);
     },
     "Store@Zone1",
     EListening::MustListen,
     {{"[Allow] Store@Zone1: clients Launcher and Ops have the same public key"}}},
    {"ClientKeyWritableByOthers",
     kSettings,
     [](const std::string& strKeyDir) { Chmod(strKeyDir + "/Ops.pub", 0666); },
     "Store@Zone1",
     EListening::MustListen,
     {{"[Allow] Store@Zone1: client Ops: the public key file ",
       "Ops.pub may be changed by other users (mode 0666), who could put a key of their own in "
       "it; refusing to use it: run chmod go-w "}}},
    {"ClientKeyOfAnotherUser",
     kSettings,
     [](const std::string& strKeyDir) { GiveAway(strKeyDir + "/Launcher.pub"); },
     "Store@Zone1",
     EListening::MustListen,
     {{"client Launcher: the public key file ",
       "Launcher.pub belongs to another user (uid 65534), who could put a key of their own in it; "
       "refusing to use it: give it to uid 0 or root (chown)"}},
     true},
    {"ListenerKeyMissing",
     kSettings,
     [](const std::string& strKeyDir) { Remove(strKeyDir + "/Web@Zone1.pub"); },
     "Launcher",
     EListening::MayListen,
     {{"NetBlock.ini: [Allow] Web@Zone1 names Launcher, so it connects to listener Web@Zone1: no "
       "public key "}}},
    {"KeyDirWritableByTheGroup",
     kSettings,
     [](const std::string& strKeyDir) { Chmod(strKeyDir, 0770); },
     "Store@Zone1",
     EListening::MustListen,
     {{"NetBlock.ini: [NetBlock] KeyDir: the key folder ",
       "keys may be changed by other users (mode 0770), who could put keys of their own in it; "
       "refusing to use it: run chmod go-w "}}},
    {"KeyDirOfAnotherUser",
     kSettings,
     [](const std::string& strKeyDir) { GiveAway(strKeyDir); },
     "Launcher",
     EListening::MayListen,
     {{"[NetBlock] KeyDir: the key folder ", "keys belongs to another user (uid 65534)"}},
     true},
    {"KeyDirMissing",
     "[NetBlock]\nKeyDir = nowhere\n",
     Keep,
     "Launcher",
     EListening::MayListen,
     {{"[NetBlock] KeyDir: cannot use the key folder ", "nowhere: No such file or directory"}}},
    {"NoKeysNeededWithoutCurve",
     "[NetBlock]\nSecurity = none\nKeyDir = nowhere\n[Endpoints]\nStore@Zone1 = "
     "tcp://127.0.0.1:7101\n[Allow]\nStore@Zone1 = Launcher\n",
     Keep,
     "Store@Zone1",
     EListening::MustListen,
     {}},
    {"FileTheLibraryWouldRefuse",
     "[NetBlock]\nSecurity = maybe\n",
     Keep,
     "Launcher",
     EListening::MayListen,
     {{"NetBlock.ini: [NetBlock] Security: must be curve or none, not \"maybe\""}}},
};

class NetBlockSettingsCheck : public ::testing::TestWithParam<tagCheckCase>
{
};

TEST_P(NetBlockSettingsCheck, GivesOneLineForEachProblem)
{
    const tagCheckCase& Case = GetParam();
    if (Case.bNeedsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    CTempDir Dir("netblock");
    const std::string strKeyDir = Dir.Path() + "/keys";
    ASSERT_EQ(::mkdir(strKeyDir.c_str(), 0700), 0);
    for (const char* szNode : {"Launcher", "Ops", "Store@Zone1", "Web@Zone1", "Gate@Zone1"})
    {
        std::string strMessage;
        ASSERT_EQ(WriteCurveKeyPair(strKeyDir, szNode, false, strMessage), EKeyWriteResult::Written)
            << strMessage;
    }
    ASSERT_NO_FATAL_FAILURE(Case.Break(strKeyDir));
    const std::string strFile = Dir.Write("NetBlock.ini", Case.strSettings);

    const auto Problems = CheckNetBlockSettingsFile(strFile, Case.strNode, Case.nListening);
    std::string strAll;
    for (const auto& Problem : Problems)
        strAll += "\n  " + Problem.strText;
    ASSERT_EQ(Problems.size(), Case.Expected.size()) << strAll;
    for (std::size_t i = 0; i < Problems.size(); ++i)
    {
        std::size_t nAt = 0;
        for (const auto& strPart : Case.Expected[i])
        {
            nAt = Problems[i].strText.find(strPart, nAt);
            ASSERT_NE(nAt, std::string::npos) << "line " << i << " lacks " << strPart << strAll;
        }
    }
    for (const auto& Problem : Problems)
    {
        EXPECT_EQ(Problem.strText.find('\n'), std::string::npos) << "one line: " << Problem.strText;
        EXPECT_NE(Problem.strText.find(Problem.strFile), std::string::npos)
            << "names its file: " << Problem.strText;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NetBlockSettingsCheck, ::testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.szName); });

TEST(NetBlockSettingsCheckFile, MissingFileIsTheOneProblemAndNamesTheVariable)
{
    const auto Problems = CheckNetBlockSettingsFile("/nonexistent/NetBlock.ini", "Store@Zone1",
                                                    EListening::MustListen);
    ASSERT_EQ(Problems.size(), 1u);
    EXPECT_EQ(Problems[0].strFile, "/nonexistent/NetBlock.ini");
    EXPECT_NE(Problems[0].strText.find("cannot open the settings file /nonexistent/NetBlock.ini"),
              std::string::npos);
    EXPECT_NE(Problems[0].strText.find(kNetBlockConfigVariable), std::string::npos);
}

TEST(NetBlockSettingsCheckFile, EmptyNameMeansTheFileTheLibraryWouldRead)
{
    CTempDir Dir("netblock");
    const std::string strFile = Dir.Write("Elsewhere.ini", kSettings);
    ::setenv(kNetBlockConfigVariable, strFile.c_str(), 1);
    tagNodeListening Listening;
    std::string strError;
    const bool bRead = ReadNodeListening("", "Store@Zone1", Listening, strError);
    const auto Problems = CheckNetBlockSettingsFile("", "Gate@Zone1", EListening::MustListen);
    ::unsetenv(kNetBlockConfigVariable);
    ASSERT_TRUE(bRead) << strError;
    EXPECT_TRUE(Listening.bListens);
    ASSERT_FALSE(Problems.empty());
    EXPECT_NE(Problems[0].strText.find(strFile + ": [Endpoints] has no line for Gate@Zone1"),
              std::string::npos)
        << Problems[0].strText;
}

TEST(NetBlockSettingsCheckFile, SaysWhetherANodeWouldListenAndWhere)
{
    tagNetBlockSettings Settings;
    std::string strError;
    ASSERT_TRUE(ParseNetBlockSettings(kSettings, "NetBlock.ini", Settings, strError)) << strError;
    const tagNodeListening Store = DescribeNodeListening(Settings, "Store@Zone1");
    EXPECT_TRUE(Store.bListens);
    EXPECT_EQ(Store.strEndpoint, "tcp://127.0.0.1:7101");
    EXPECT_EQ(Store.Clients, (std::vector<std::string>{"Launcher", "Ops"}));
    for (const char* szQuiet : {"Launcher", "store@zone1", ""})
    {
        const tagNodeListening Quiet = DescribeNodeListening(Settings, szQuiet);
        EXPECT_FALSE(Quiet.bListens) << szQuiet;
        EXPECT_TRUE(Quiet.strEndpoint.empty()) << szQuiet;
    }
    tagNodeListening Listening;
    EXPECT_FALSE(
        ReadNodeListening("/nonexistent/NetBlock.ini", "Store@Zone1", Listening, strError));
    EXPECT_NE(strError.find("/nonexistent/NetBlock.ini"), std::string::npos);
}

TEST(NearestName, OnlyAnAlmostMatchIsOffered)
{
    const std::vector<std::string> Known = KnownNetBlockKeys();
    const struct
    {
        const char* szWord;
        const char* szNearest; // empty: nothing close enough
    } kCases[] = {
        {"Securty", "Security"},
        {"SECURITY", "Security"},
        {"keydr", "KeyDir"},
        {"HeartBeatTimeout", "HeartbeatTimeoutMs"},
        {"SendQueueLimt", "SendQueueLimit"},
        {"Colour", ""},
        {"", ""},
        {"x", ""},
    };
    for (const auto& Case : kCases)
        EXPECT_EQ(FindNearestName(Case.szWord, Known), Case.szNearest) << Case.szWord;
    EXPECT_EQ(NameDistance("kitten", "sitting"), 3u);
    EXPECT_EQ(NameDistance("Store@Zone1", "store@zone1"), 0u);
    EXPECT_EQ(FindNearestName(std::string(5000, 'a'), Known), "");
}
} // namespace
