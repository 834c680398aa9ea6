// The settings file of the network block library: what it accepts, and the
// message for what it refuses.
#include <gtest/gtest.h>

#include "netblock/NetBlockSettings.h"

using namespace quillmoor::netblock;

namespace
{
TEST(NetBlockSettings, ReadsEndpointsAllowListsAndLimits)
{
    const std::string strText = "; comment\n"
                                "[netblock]\n"
                                "SECURITY = Curve\n"
                                "KeyDir = mykeys\n"
                                "MaxMessageSize = 0x1000\n"
                                "HighWaterMark = 50\n"
                                "[Endpoints]\n"
                                "Store@Zone1 = tcp://127.0.0.1:7101\n"
                                "Web@Zone1 = tcp://10.0.0.2:7102\n"
                                "[Allow]\n"
                                "Store@Zone1 = Launcher, Ops ,Launcher\n"
                                "Web@Zone1 =\n";
    tagNetBlockSettings Settings;
    std::string strError;
    ASSERT_TRUE(ParseNetBlockSettings(strText, "/etc/q/NetBlock.ini", Settings, strError))
        << strError;
    EXPECT_TRUE(Settings.bCurve);
    EXPECT_EQ(Settings.strKeyDir, "/etc/q/mykeys");
    EXPECT_EQ(Settings.nMaxMessageSize, 4096);
    EXPECT_EQ(Settings.nHighWaterMark, 50);
    EXPECT_EQ(Settings.nHeartbeatMs, 1000);
    ASSERT_EQ(Settings.Endpoints.size(), 2u);
    EXPECT_EQ(Settings.Endpoints.at("Web@Zone1"), "tcp://10.0.0.2:7102");
    EXPECT_EQ(Settings.Allow.at("Store@Zone1"), (std::vector<std::string>{"Launcher", "Ops"}));
    EXPECT_TRUE(Settings.Allow.at("Web@Zone1").empty());
    EXPECT_TRUE(Settings.Allows("Store@Zone1", "Ops"));
    EXPECT_FALSE(Settings.Allows("store@zone1", "Ops")); // node names keep their case
    EXPECT_FALSE(Settings.Allows("Web@Zone1", "Launcher"));
    EXPECT_TRUE(Settings.Warnings.empty());
}

TEST(NetBlockSettings, KeyDirIsRelativeToTheFilesFolderUnlessAbsolute)
{
    tagNetBlockSettings Settings;
    std::string strError;
    ASSERT_TRUE(ParseNetBlockSettings("[NetBlock]\n", "NetBlock.ini", Settings, strError));
    EXPECT_EQ(Settings.strKeyDir, "./keys");
    ASSERT_TRUE(
        ParseNetBlockSettings("[NetBlock]\nKeyDir = /srv/keys\n", "a/b.ini", Settings, strError));
    EXPECT_EQ(Settings.strKeyDir, "/srv/keys");
}

TEST(NetBlockSettings, UnknownKeysSectionsAndStrayAllowLinesAreWarnings)
{
    tagNetBlockSettings Settings;
    std::string strError;
    ASSERT_TRUE(ParseNetBlockSettings(
        "[NetBlock]\nSecurty = none\n[Other]\nx=1\n[Allow]\nGhost = Launcher\n", "n.ini", Settings,
        strError));
    EXPECT_TRUE(Settings.bCurve) << "a misspelt key must not turn security off";
    ASSERT_EQ(Settings.Warnings.size(), 3u);
    EXPECT_NE(Settings.Warnings[0].find("Securty"), std::string::npos);
    EXPECT_NE(Settings.Warnings[1].find("[Other]"), std::string::npos);
    EXPECT_NE(Settings.Warnings[2].find("Ghost"), std::string::npos);
}

struct tagBadCase
{
    std::string strText;
    const char* szExpected; // part of the error message
};

class NetBlockSettingsRefuses : public ::testing::TestWithParam<tagBadCase>
{
};

TEST_P(NetBlockSettingsRefuses, WithAMessageNamingTheFileAndKey)
{
    tagNetBlockSettings Settings;
    std::string strError;
    EXPECT_FALSE(
        ParseNetBlockSettings(GetParam().strText, "conf/NetBlock.ini", Settings, strError));
    EXPECT_NE(strError.find("conf/NetBlock.ini"), std::string::npos) << strError;
    EXPECT_NE(strError.find(GetParam().szExpected), std::string::npos) << strError;
}

const tagBadCase kBadCases[] = {
    {"[NetBlock]\nSecurity = off\n", "[NetBlock] Security: must be curve or none"},
    {"[NetBlock]\nSecurity = curve\nsecurity = none\n", "security: given twice"},
    {"[NetBlock]\nKeyDir =\n", "KeyDir: must not be empty"},
    {"[NetBlock]\nMaxMessageSize = 10\n", "MaxMessageSize: must be a whole number from 16"},
    {"[NetBlock]\nHighWaterMark = lots\n", "HighWaterMark: must be a whole number"},
    {"[NetBlock]\nHeartbeatMs = 5000\nHeartbeatTimeoutMs = 1000\n",
     "HeartbeatTimeoutMs must not be below"},
    {"[Endpoints]\nStore = 127.0.0.1:7101\n",
     "[Endpoints] Store: \"127.0.0.1:7101\" is not an endpoint"},
    {"[Endpoints]\nStore = tcp://127.0.0.1:0\n", "is not an endpoint"},
    {"[Endpoints]\nStore = tcp://127.0.0.1:65536\n", "is not an endpoint"},
    {"[Endpoints]\nStore = tcp://*:7101\n", "is not an endpoint"},
    {"[Endpoints]\nStore = tcp://127.0.0.1:7101\nStore = tcp://127.0.0.1:7102\n",
     "Store: node listed twice"},
    {"[Endpoints]\nA = tcp://127.0.0.1:7101\nB = tcp://127.0.0.1:7101\n", "is already given to A"},
    {"[Endpoints]\n../x = tcp://127.0.0.1:7101\n", "not a usable node name"},
    {"[Endpoints]\nA\\B = tcp://127.0.0.1:7101\n", "not a usable node name"},
    {"[Allow]\nStore = Launcher, bad/name\n", "\"bad/name\" is not a usable node name"},
    {"[Allow]\nStore = A\nStore = B\n", "listener given twice"},
    {"[NetBlock]\nSecurity = none\n[Endpoints]\nStore = tcp://192.168.1.5:7101\n",
     "Security = none is allowed on loopback only"},
    {"stray = 1\n[NetBlock]\n", "a key before the first section"},
    {"[NetBlock\nSecurity = none\n", "line 1 cannot be read"},
    {std::string("[NetBlock]\nSecurity = curve\0\n", 29), "zero byte"},
};

INSTANTIATE_TEST_SUITE_P(Table, NetBlockSettingsRefuses, ::testing::ValuesIn(kBadCases));

// Lines have no length limit, and an indented line is a line of its own.
TEST(NetBlockSettings, LongAndIndentedLinesAreReadAsWritten)
{
    const std::string strKeyDir = "/srv/" + std::string(1000, 'k');
    tagNetBlockSettings Settings;
    std::string strError;
    ASSERT_TRUE(ParseNetBlockSettings("[NetBlock]\nKeyDir = " + strKeyDir +
                                          "\n[Endpoints]\nA = tcp://127.0.0.1:1\n"
                                          "    B = tcp://127.0.0.1:2\n",
                                      "n.ini", Settings, strError))
        << strError;
    EXPECT_EQ(Settings.strKeyDir, strKeyDir);
    EXPECT_EQ(Settings.Endpoints, (std::map<std::string, std::string>{{"A", "tcp://127.0.0.1:1"},
                                                                      {"B", "tcp://127.0.0.1:2"}}));
}

TEST(NetBlockSettings, NoneIsAcceptedOnLoopbackOnly)
{
    tagNetBlockSettings Settings;
    std::string strError;
    ASSERT_TRUE(
        ParseNetBlockSettings("[NetBlock]\nSecurity = NONE\n[Endpoints]\nA = tcp://127.0.0.1:1\n"
                              "B = tcp://localhost:2\nC = tcp://127.1.2.3:3\nD = tcp://[::1]:4\n",
                              "n.ini", Settings, strError))
        << strError;
    EXPECT_FALSE(Settings.bCurve);
}

TEST(NetBlockSettings, MissingFileNamesThePathAndTheVariable)
{
    tagNetBlockSettings Settings;
    std::string strError;
    EXPECT_FALSE(LoadNetBlockSettings("/nonexistent/dir/NetBlock.ini", Settings, strError));
    EXPECT_NE(strError.find("/nonexistent/dir/NetBlock.ini"), std::string::npos);
    EXPECT_NE(strError.find(kNetBlockConfigVariable), std::string::npos);
}

TEST(NetBlockSettings, FileComesFromTheVariableElseTheWorkingDirectory)
{
    ::setenv(kNetBlockConfigVariable, "/opt/q/net.ini", 1);
    EXPECT_EQ(FindNetBlockSettingsFile(), "/opt/q/net.ini");
    ::setenv(kNetBlockConfigVariable, "", 1);
    EXPECT_EQ(FindNetBlockSettingsFile(), "NetBlock.ini");
    ::unsetenv(kNetBlockConfigVariable);
    EXPECT_EQ(FindNetBlockSettingsFile(), "NetBlock.ini");
}

TEST(NetBlockSettings, NodeNames)
{
    for (const char* szGood : {"Launcher", "Store@Zone1", "a", "x-y_z.1", "\xc3\xa9t\xc3\xa9"})
        EXPECT_TRUE(IsValidNodeName(szGood)) << szGood;
    for (const std::string& strBad :
         {std::string(), std::string(256, 'a'), std::string("a b"), std::string(".hidden"),
          std::string("a,b"), std::string("a=b"), std::string("a/b"), std::string("a\tb"),
          std::string("a\0b", 3), std::string("a#b"), std::string("a\x7f")})
        EXPECT_FALSE(IsValidNodeName(strBad)) << strBad;
    EXPECT_TRUE(IsValidNodeName(std::string(255, 'a')));
}

TEST(NetBlockSettings, LoopbackHosts)
{
    for (const char* szHost : {"127.0.0.1", "127.255.0.9", "localhost", "[::1]"})
        EXPECT_TRUE(IsLoopbackHost(szHost)) << szHost;
    for (const char* szHost : {"128.0.0.1", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.1x",
                               "localhost.evil", "[::2]", "0.0.0.0"})
        EXPECT_FALSE(IsLoopbackHost(szHost)) << szHost;
}
} // namespace
