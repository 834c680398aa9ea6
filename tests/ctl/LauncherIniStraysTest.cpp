// Quillmoor.ini lines the launcher never reads, each named with its line and
// what was probably meant; a file the launcher reads whole gives none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/LauncherIniStrays.h"
#include "support/TempDir.h"

using namespace quillmoor::ctl;

namespace
{
TEST(LauncherIniStrays, AFileTheLauncherReadsWholeHasNone)
{
    CTempDir Dir("ctl-strays");
    const std::string strFile =
        Dir.Write("Quillmoor.ini", "; the launcher's file\n[network]\nBlockDllName=./x.so\n"
                                   "servername=Launcher\nGroupName=Zone1\n\n[StartFlow]\n"
                                   "ServerCount=2\nServerName_0=Store\nSERVERNAME_1=Gate\n"
                                   "[CloseFlow]\nServerCount=0x1\nServerName_0=Gate\n");
    EXPECT_EQ(FindLauncherIniStrays(strFile), std::vector<std::string>{});
}

TEST(LauncherIniStrays, EachStrayLineIsNamed)
{
    CTempDir Dir("ctl-strays");
    const std::string strFile = Dir.File("Quillmoor.ini");
    Dir.Write("Quillmoor.ini", "Orphan=1\n"              // 1
                               "[Network]\n"             // 2
                               "BlockDllName=./x.so\n"   // 3
                               "GroupNmae=Zone1\n"       // 4
                               "[StartFlow]\n"           // 5
                               "ServerCout=2\n"          // 6
                               "ServerName_0=Store\n"    // 7
                               "ServerName_0=Gate\n"     // 8
                               "[CloseFlow]\n"           // 9
                               "ServerCount=1\n"         // 10
                               "ServerName_1=Gate\n"     // 11
                               "ServerName_00=Gate\n"    // 12
                               "this is no line\n"       // 13
                               "[Netwrok]\n"             // 14
                               "ServerName=Launcher\n"); // 15
    const std::vector<std::string> Expected = {
        strFile + ": line 13 is neither a [section] nor a key=value line: the launcher skips it",
        strFile + ": line 14: section [Netwrok] is not one the launcher reads (did you mean "
                  "Network?)",
        strFile + ": line 1: Orphan stands before any [section]: the launcher never reads it",
        strFile + ": line 4: [Network] GroupNmae is not a key the launcher reads (did you mean "
                  "GroupName?)",
        strFile + ": line 6: [StartFlow] ServerCout is not a key the launcher reads (did you "
                  "mean ServerCount?); its entries are ServerName_0, ServerName_1, ... below "
                  "ServerCount",
        strFile + ": line 7: [StartFlow] ServerName_0 is at or above ServerCount (0): the "
                  "launcher never reads it",
        strFile + ": line 8: [StartFlow] ServerName_0 is given again: the launcher takes the "
                  "first, on line 7",
        strFile + ": line 11: [CloseFlow] ServerName_1 is at or above ServerCount (1): the "
                  "launcher never reads it",
        strFile + ": line 12: [CloseFlow] ServerName_00 is not a key the launcher reads (did "
                  "you mean ServerName_0?); its entries are ServerName_0, ServerName_1, ... "
                  "below ServerCount",
    };
    EXPECT_EQ(FindLauncherIniStrays(strFile), Expected);
}
} // namespace
