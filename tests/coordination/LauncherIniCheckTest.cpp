// The slips in Quillmoor.ini that the launcher names on standard error, and
// that naming them changes nothing it reads.
#include "coordination/LauncherIniCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coordination/LaunchCenterFixture.h"

namespace
{
using Lines = std::vector<std::string>;

const std::string kGoodNetwork = "[Network]\nBlockDllName=x.so\nServerName=L\nGroupName=G\n";

// Each case is parsed from text and its full warning list compared in order. The cases show
// several rules: keys and sections match in any case; a misspelt ServerCount leaves the count at
// 0, so every entry is reported past it; "0x3" is read as a count of 3, as the list of known keys
// shows; and a repeat is ignored in favour of the first line.
TEST(LauncherIniCheck, NamesEachSlipWithWhatWasMeant)
{
    struct
    {
        const char* szName;
        std::string strText;
        // These are exact lines in file order, without trailing newlines; an empty list means no
        // warnings at all.
        Lines Expected;
    } const Cases[] = {
        {"a file without slips, names in any case",
         kGoodNetwork + "[startflow]\nservercount=2\nSERVERNAME_0=a\nServerName_1=b\n"
                        "; a comment\n[CloseFlow]\nServerCount=0\n",
         {}},
        {"misspelt ServerCount",
         kGoodNetwork + "[StartFlow]\nServerCout=2\nServerName_0=a\nServerName_1=b\n",
         {"Q.ini:6: [StartFlow] unknown key ServerCout ignored; did you mean ServerCount?",
          "Q.ini:7: [StartFlow] ServerName_0 ignored: ServerCount is 0",
          "Q.ini:8: [StartFlow] ServerName_1 ignored: ServerCount is 0"}},
        {"entries past ServerCount",
         kGoodNetwork + "[CloseFlow]\nServerCount=2\nServerName_0=a\nServerName_1=b\n"
                        "ServerName_2=c\nServerName_7=d\n",
         {"Q.ini:9: [CloseFlow] ServerName_2 ignored: ServerCount is 2",
          "Q.ini:10: [CloseFlow] ServerName_7 ignored: ServerCount is 2"}},
        {"entry keys the flows never read",
         kGoodNetwork + "[StartFlow]\nServerCount=0x3\nServerName_01=a\nServerNme_1=b\n"
                        "ServerName_-1=c\nColour=red\n",
         {"Q.ini:7: [StartFlow] unknown key ServerName_01 ignored; did you mean ServerName_0?",
          "Q.ini:8: [StartFlow] unknown key ServerNme_1 ignored; did you mean ServerName_1?",
          "Q.ini:9: [StartFlow] unknown key ServerName_-1 ignored; did you mean ServerName_1?",
          "Q.ini:10: [StartFlow] unknown key Colour ignored; the known keys are ServerCount, "
          "ServerName_0 to ServerName_2"}},
        {"Network keys",
         "[Network]\nBlockDllName=x.so\nServerNmae=L\nGroupName=G\nPort=7\n",
         {"Q.ini:3: [Network] unknown key ServerNmae ignored; did you mean ServerName?",
          "Q.ini:5: [Network] unknown key Port ignored; the known keys are BlockDllName, "
          "ServerName, GroupName"}},
        {"sections",
         kGoodNetwork + "[StartFlw]\nServerCount=1\n[Extras]\nA=1\n",
         {"Q.ini:5: unknown section [StartFlw] ignored; did you mean [StartFlow]?",
          "Q.ini:7: unknown section [Extras] ignored; the known sections are [Network], "
          "[StartFlow], [CloseFlow]"}},
        {"keys before any section, and repeats",
         "BlockDllName=x.so\n" + kGoodNetwork +
             "GroupName=H\n[StartFlow]\nServerCount=1\n"
             "[startflow]\nservercount=5\n",
         {"Q.ini:1: BlockDllName outside any section ignored",
          "Q.ini:6: [Network] GroupName repeated, ignored: line 5 counts",
          "Q.ini:10: [startflow] servercount repeated, ignored: line 8 counts"}},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        // The document is built straight from the text, so nothing is read from disk, and "Q.ini"
        // only labels the messages.
        EXPECT_EQ(CheckLauncherIni("Q.ini", CIniDocument(Case.strText)), Case.Expected);
    }
}

// The warnings change nothing that is read: the misspelt ServerCount leaves
// the start flow empty, exactly as without them.
TEST_F(CLaunchCenterTest, SlipsAreNamedOnStandardErrorAndReadAsBefore)
{
    // ServerCout is misspelt on purpose, while the close flow is written correctly with one
    // server, so the two counts below can differ.
    WriteIni(NetworkSection(CFakeNetworkControl::GetLibraryPath(), "Launcher", "Zone1") +
             "[StartFlow]\nServerCout=1\nServerName_0=Store\n" +
             FlowSection("CloseFlow", {"Store"}));
    // This is gtest's internal capture. Each call must be paired with GetCapturedStderr, as on the
    // next line but one.
    testing::internal::CaptureStderr();
    const bool bInitialized = m_pCenter->Initialize();
    const std::string strErr = testing::internal::GetCapturedStderr();
    // The captured warnings are printed if initialization fails, to show why.
    EXPECT_TRUE(bInitialized) << strErr;
    EXPECT_THAT(strErr, testing::HasSubstr("Quillmoor.ini:6: [StartFlow] unknown key ServerCout "
                                           "ignored; did you mean ServerCount?\n"));
    EXPECT_THAT(strErr,
                testing::HasSubstr(
                    "Quillmoor.ini:7: [StartFlow] ServerName_0 ignored: ServerCount is 0\n"));
    // Zero, because the count key was never read; the warning changed nothing about what was
    // parsed.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), 0);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), 1);
}
} // namespace
