/*
 * Tests TMemIniFile, which loads an INI file from a path and answers ReadString, ReadInteger and
 * HasKey, with section and key names matched regardless of case and a default supplied by the
 * caller. It also tests ParseIniInteger. kSample gathers the layouts and number forms the cases
 * look up. Integers may be decimal with an optional sign, or hexadecimal with a 0x or $ prefix, a
 * sign allowed before the prefix. Anything else, out-of-range values included, gives the default
 * and a report on standard error. Further tests cover missing files, folders, bad lines reported
 * by file and line, long lines, line ends and a byte order mark.
 */
#include "platform/IniFile.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformFixture.h"

using namespace platformtest;

namespace
{
// Indented keys, a repeated section, a repeated key in other case, comments of
// both kinds and an inline one, and blanks around "=".
const char kSample[] = "; a comment line\n"
                       "# another comment line\n"
                       "[Network]\n"
                       "BlockDllName = ./libquillmoor-netblock.so\n"
                       "ServerName=Launcher\n"
                       "  GroupName =  Zone1   \n"
                       "[startflow]\n"
                       "ServerCount=3\n"
                       "servercount=7\n"
                       "ServerName_0=Store ; the first server\n"
                       "    ServerName_1=Gate\n"
                       "\tServerName_2=Worker\n"
                       "Hex1=0x1F\n"
                       "Hex2=$ff\n"
                       "Hex3=$FFFFFFFF\n"
                       "Hex4=0XaB\n"
                       "Neg=-12\n"
                       "Plus=+12\n"
                       "Octalish=010\n"
                       "Float=2.5\n"
                       "Word=three\n"
                       "Empty=\n"
                       "HexEmpty=0x\n"
                       "DollarEmpty=$\n"
                       "SignOnly=-\n"
                       "Max=2147483647\n"
                       "TooBig=2147483648\n"
                       "Min=-2147483648\n"
                       "TooSmall=-2147483649\n"
                       "Spaced = 4 2\n"
                       "NegHex=-0x10\n"
                       "NegDollar=-$10\n"
                       "HexTooBig=0x100000000\n"
                       "BadHexDigit=0x1G\n"
                       "Exponent=1e3\n"
                       "Trailing=12abc\n"
                       "[Network]\n"
                       "ServerName=Second\n"
                       "NewKey=FromSecondSection\n";

class IniFileTest : public ::testing::Test
{
protected:
    CTempDir m_TempDir;
};

struct tagStringCase
{
    const char* m_szSection;
    const char* m_szKey;
    const char* m_szExpected;
};

TEST_F(IniFileTest, ReadStringFollowsTheReaderRules)
{
    // Every line of the sample is a comment, a section or a key line, so no error line is
    // recorded.
    const TMemIniFile iniFile(m_TempDir.Write("Sample.ini", kSample));
    ASSERT_TRUE(iniFile.IsLoaded());
    EXPECT_EQ(iniFile.GetErrorLine(), 0);
    const std::vector<tagStringCase> cases = {
        {"Network", "BlockDllName", "./libquillmoor-netblock.so"},
        {"NETWORK", "servername", "Launcher"},   // any case; the first section's value wins
        {"Network", "GroupName", "Zone1"},       // indented, blanks around "=" and after the value
        {"StartFlow", "ServerName_0", "Store"},  // inline comment dropped
        {"StartFlow", "ServerName_1", "Gate"},   // indented key is a key of its own
        {"StartFlow", "SERVERNAME_2", "Worker"}, // tab-indented
        {"StartFlow", "Empty", ""},              // present but empty: not the default
        {"Network", "NewKey", "FromSecondSection"}, // a repeated section adds keys
        {"Network", "Missing", "<default>"},
        {"NoSuchSection", "ServerName", "<default>"},
        {"StartFlow", "BlockDllName", "<default>"}, // keys belong to their section
        {"Network", "Blockdllname ", "<default>"},  // the name must match whole
    };
    for (const tagStringCase& stringCase : cases)
        EXPECT_EQ(iniFile.ReadString(stringCase.m_szSection, stringCase.m_szKey, "<default>"),
                  stringCase.m_szExpected)
            << "[" << stringCase.m_szSection << "] " << stringCase.m_szKey;
}

struct tagIntegerCase
{
    const char* m_szKey;
    int32_t m_nExpected;
};

TEST_F(IniFileTest, ReadIntegerTakesDecimalAndHexadecimalOnly)
{
    // 77 differs from every value the table expects to parse, so a refusal cannot pass for a
    // successful read.
    constexpr int32_t kDefault = 77;
    const TMemIniFile iniFile(m_TempDir.Write("Sample.ini", kSample));
    ASSERT_TRUE(iniFile.IsLoaded());
    // Hex3 is 0xFFFFFFFF taken as 32 bits, so it reads as -1. Octalish shows that a leading zero
    // still means decimal. NegHex and NegDollar negate 0x10, giving -16. HexTooBig needs 33 bits
    // and falls back to the default.
    const std::vector<tagIntegerCase> cases = {
        {"ServerCount", 3}, // the first of two equal keys
        {"Hex1", 0x1f},
        {"Hex2", 0xff},
        {"Hex3", -1},
        {"Hex4", 0xab},
        {"Neg", -12},
        {"Plus", 12},
        {"Octalish", 10},
        {"Max", INT32_MAX},
        {"Min", INT32_MIN},
        {"NegHex", -16},
        {"NegDollar", -16},
        {"Float", kDefault},
        {"Word", kDefault},
        {"Empty", kDefault},
        {"HexEmpty", kDefault},
        {"DollarEmpty", kDefault},
        {"SignOnly", kDefault},
        {"TooBig", kDefault},
        {"TooSmall", kDefault},
        {"Spaced", kDefault},
        {"HexTooBig", kDefault},
        {"BadHexDigit", kDefault},
        {"Exponent", kDefault},
        {"Trailing", kDefault},
        {"ServerName_0", kDefault},
        {"NoSuchKey", kDefault},
    };
    CStderrCapture capture; // the refusals are reported; keep them out of the test log
    for (const tagIntegerCase& integerCase : cases)
        EXPECT_EQ(iniFile.ReadInteger("StartFlow", integerCase.m_szKey, kDefault),
                  integerCase.m_nExpected)
            << integerCase.m_szKey;
}

TEST_F(IniFileTest, ValueThatIsNoNumberIsReportedWithFileSectionAndKey)
{
    // The value is no number, so the report must carry the file path, the section and key, and the
    // value in quotes.
    const std::string strPath =
        m_TempDir.Write("Quillmoor.ini", "[StartFlow]\nServerCount=three\n");
    const TMemIniFile iniFile(strPath);
    CStderrCapture capture;
    EXPECT_EQ(iniFile.ReadInteger("StartFlow", "ServerCount", 0), 0);
    const std::string strOutput = capture.Finish();
    EXPECT_NE(strOutput.find(strPath), std::string::npos) << strOutput;
    EXPECT_NE(strOutput.find("[StartFlow] ServerCount"), std::string::npos) << strOutput;
    EXPECT_NE(strOutput.find("\"three\""), std::string::npos) << strOutput;
}

TEST_F(IniFileTest, MissingFileGivesEveryDefault)
{
    // No file at the path: IsLoaded is false, every read returns the caller's default, and HasKey
    // is false.
    const TMemIniFile iniFile(m_TempDir.Path() + "/NoSuch.ini");
    EXPECT_FALSE(iniFile.IsLoaded());
    EXPECT_EQ(iniFile.ReadString("Network", "ServerName", "fallback"), "fallback");
    EXPECT_EQ(iniFile.ReadInteger("StartFlow", "ServerCount", 5), 5);
    EXPECT_FALSE(iniFile.HasKey("Network", "ServerName"));
}

TEST_F(IniFileTest, FolderIsNotAnIniFile)
{
    CStderrCapture capture;
    // A folder path loads nothing and writes "not a regular file" to standard error.
    const TMemIniFile iniFile(m_TempDir.Path());
    EXPECT_FALSE(iniFile.IsLoaded());
    EXPECT_NE(capture.Finish().find("not a regular file"), std::string::npos);
}

TEST_F(IniFileTest, BadLineIsReportedAndTheRestIsRead)
{
    const std::string strPath = m_TempDir.Write(
        "Bad.ini", "[Network]\nServerName=One\nthis line has no equals sign\nGroupName=Zone1\n");
    CStderrCapture capture;
    const TMemIniFile iniFile(strPath);
    const std::string strOutput = capture.Finish();
    EXPECT_TRUE(iniFile.IsLoaded());
    EXPECT_EQ(iniFile.GetErrorLine(), 3);
    EXPECT_NE(strOutput.find(strPath + ":3:"), std::string::npos) << strOutput;
    EXPECT_EQ(iniFile.ReadString("Network", "ServerName", ""), "One");
    EXPECT_EQ(iniFile.ReadString("Network", "GroupName", ""), "Zone1");
}

// A line has no length limit: a long one is read whole, and no tail of it
// comes back as a line of its own that could set another key.
TEST_F(IniFileTest, LongLineIsReadWholeNotSplit)
{
    // "Filler=" is 7 bytes, plus 193 x's, so "ServerCount=99" begins at byte 200 of the line. It
    // must stay inside Filler's value and never become a key.
    const std::string strValue = std::string(193, 'x') + "ServerCount=99";
    const std::string strPath =
        m_TempDir.Write("Long.ini", "[StartFlow]\nFiller=" + strValue + "\nServerName_0=Store\n");
    CStderrCapture capture;
    const TMemIniFile iniFile(strPath);
    const std::string strOutput = capture.Finish();
    EXPECT_TRUE(iniFile.IsLoaded());
    EXPECT_EQ(iniFile.ReadString("StartFlow", "Filler", ""), strValue);
    EXPECT_FALSE(iniFile.HasKey("StartFlow", "ServerCount"));
    EXPECT_EQ(iniFile.ReadString("StartFlow", "ServerName_0", ""), "Store");
    EXPECT_EQ(iniFile.GetErrorLine(), 0);
    // A long line is no error, so nothing at all is written.
    EXPECT_EQ(strOutput, "");
}

TEST_F(IniFileTest, LineJustInsideTheLimitIsRead)
{
    const std::string strValue(150, 'v');
    const TMemIniFile iniFile(m_TempDir.Write("Edge.ini", "[A]\nKey=" + strValue + "\n"));
    EXPECT_EQ(iniFile.ReadString("A", "Key", ""), strValue);
    EXPECT_EQ(iniFile.GetErrorLine(), 0);
}

struct tagLayoutCase
{
    const char* m_szName;
    std::string m_strContent;
};

TEST_F(IniFileTest, LineEndsByteOrderMarkAndLastLineWithoutNewline)
{
    // Each layout must give the same value with no error line: CRLF line ends, a leading byte
    // order mark, a last line without a newline, and empty or blank-only lines.
    const std::vector<tagLayoutCase> cases = {
        {"crlf", "[Network]\r\nServerName=Launcher\r\n"},
        {"bom", "\xEF\xBB\xBF[Network]\nServerName=Launcher\n"},
        {"no final newline", "[Network]\nServerName=Launcher"},
        {"blank lines", "\n\n[Network]\n\n   \nServerName=Launcher\n\n"},
    };
    for (const tagLayoutCase& layoutCase : cases)
    {
        const TMemIniFile iniFile(m_TempDir.Write("Layout.ini", layoutCase.m_strContent));
        EXPECT_EQ(iniFile.ReadString("Network", "ServerName", ""), "Launcher")
            << layoutCase.m_szName;
        EXPECT_EQ(iniFile.GetErrorLine(), 0) << layoutCase.m_szName;
    }
}

TEST(ParseIniIntegerTest, RefusesWhatAFileCannotCarryButACallerMightPass)
{
    int32_t nValue = 123;
    // A value taken from a file is already trimmed, and zero-byte lines are dropped. So blanks at
    // either end, an empty text and an embedded zero byte reach this parser only from a direct
    // caller, and each one is refused.
    EXPECT_FALSE(ParseIniInteger(" 5", nValue));
    EXPECT_FALSE(ParseIniInteger("5 ", nValue));
    EXPECT_FALSE(ParseIniInteger("", nValue));
    EXPECT_FALSE(ParseIniInteger(std::string("5\0"
                                             "1",
                                             3),
                                 nValue));
    // 123 is the preset value, and none of the four refused texts may change it.
    EXPECT_EQ(nValue, 123) << "a refused text leaves the value alone";
    // 0x7FFFFFFF is the largest hexadecimal value with the sign bit clear, so it parses to
    // INT32_MAX.
    EXPECT_TRUE(ParseIniInteger("0x7FFFFFFF", nValue));
    EXPECT_EQ(nValue, INT32_MAX);
}
} // namespace
