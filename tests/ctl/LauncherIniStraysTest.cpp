// Quillmoor.ini lines the launcher never reads, each named with its line; a
// file the launcher reads whole gives none.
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

// Every unreadable line first (the launcher names only the first), then the
// slips in file order as the launcher names them.
TEST(LauncherIniStrays, EachStrayLineIsNamed)
{
    CTempDir Dir("ctl-strays");
    const std::string strFile = Dir.File("Quillmoor.ini");
    Dir.Write("Quillmoor.ini", "[Network]\n"             // 1
                               "BlockDllName=./x.so\n"   // 2
                               "GroupNmae=Zone1\n"       // 3
                               "this is no line\n"       // 4
                               "[StartFlow]\n"           // 5
                               "ServerCout=2\n"          // 6
                               "ServerName_0=Store\n"    // 7
                               "neither is this\n"       // 8
                               "[Netwrok]\n"             // 9
                               "ServerName=Launcher\n"); // 10
    const std::vector<std::string> Expected = {
        strFile + ":4: line is neither a [section] nor a key=value line: the launcher skips it",
        strFile + ":8: line is neither a [section] nor a key=value line: the launcher skips it",
        strFile + ":3: [Network] unknown key GroupNmae ignored; did you mean GroupName?",
        strFile + ":6: [StartFlow] unknown key ServerCout ignored; did you mean ServerCount?",
        strFile + ":7: [StartFlow] ServerName_0 ignored: ServerCount is 0",
        strFile + ":9: unknown section [Netwrok] ignored; did you mean [Network]?",
    };
    EXPECT_EQ(FindLauncherIniStrays(strFile), Expected);
}

TEST(LauncherIniStrays, AFileThatCannotBeReadGivesNoneHere)
{
    // GroupConfig says why the file cannot be read; nothing is said twice.
    CTempDir Dir("ctl-strays");
    EXPECT_EQ(FindLauncherIniStrays(Dir.File("Missing.ini")), std::vector<std::string>{});
}
} // namespace
