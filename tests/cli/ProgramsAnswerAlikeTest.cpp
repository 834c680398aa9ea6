// Every program answers -h/--help and -V/--version the same way: on standard
// output, exit code 0, and without doing anything else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/Version.h"
#include "support/TempDir.h"
#include "support/TestProcess.h"

namespace
{
std::string BinDir()
{
    // When QUILLMOOR_BIN_DIR is unset, the relative path bin is used.
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return szDir != nullptr ? szDir : "bin";
}

std::vector<std::string> Programs()
{
    std::vector<std::string> Names = {"quillmoor-launchserver", "quillmoor-status", "quillmoor-ctl",
                                      "quillmoor-keygen"};
#ifdef QUILLMOOR_WITH_GUI
    // The window launcher is checked only in builds that define QUILLMOOR_WITH_GUI.
    Names.push_back("quillmoor");
#endif
    return Names;
}

TEST(ProgramsAnswerAlike, HelpAndVersion)
{
    CTempDir Dir; // a launcher that ignored --help would find no Quillmoor.ini here
    for (const std::string& strProgram : Programs())
    {
        for (const std::string strArgument : {"-h", "--help", "-V", "--version"})
        {
            SCOPED_TRACE(strProgram + " " + strArgument);
            CTestProcess Process;
            // The empty temporary directory is the working directory, and the offscreen platform
            // lets the window launcher start without a display.
            ASSERT_TRUE(Process.Start({.Arguments = {BinDir() + "/" + strProgram, strArgument},
                                       .strWorkingDirectory = Dir.Path(),
                                       .Environment = {"QT_QPA_PLATFORM=offscreen"}}));
            EXPECT_EQ(Process.Wait(std::chrono::seconds(20)), std::optional<int>(0));
            if (strArgument == "-V" || strArgument == "--version")
                EXPECT_EQ(Process.Out(),
                          strProgram + " " + quillmoor::cli::kQuillmoorVersion + "\n");
            else
            {
                // rfind from position 1 finds only matches at index 0 or 1, so a result of 1 means
                // the text begins with one letter followed by 'sage: ' and the program name, as in
                // 'Usage: quillmoor'.
                EXPECT_EQ(Process.Out().rfind("sage: " + strProgram, 1), 1u) << Process.Out();
                EXPECT_NE(Process.Out().find("-V, --version"), std::string::npos);
            }
            // Nothing may reach standard error.
            EXPECT_EQ(Process.Err(), "");
        }
    }
}
} // namespace
