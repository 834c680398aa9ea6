// The quillmoor-launchserver program run to its end on a configuration in a
// test's own folder, with valid network library settings beside it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launchserver/LaunchServerFixture.h"
#include "launchserver/LaunchServerProcess.h"
#include "launchserver/LauncherPeer.h"

namespace quillmoor::launchserver::test
{
// Exit code plus the whole standard output and standard error of one finished run.
struct tagRunResult
{
    int nExitCode;
    std::string strStdout;
    std::string strStderr;
};

class LaunchServerProgramTest : public ::testing::Test
{
protected:
    // The keys and NetBlock.ini are written for Store@Zone1, the same name that ValidConfig's
    // ServerName and GroupName make up; if writing them fails, the test stops before any run.
    void SetUp() override { ASSERT_TRUE(WriteNetBlockSetup(m_TempDir.Path(), "Store@Zone1")); }

    tagRunResult Run(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> commandLine = {GetLaunchServerProgram()};
        commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
        CTestProcess process;
        EXPECT_TRUE(process.Start(
            {.Arguments = commandLine, .Environment = environment, .bOwnGroup = true}));
        // Waits at most 10 seconds. A run whose Wait yields no value reports exit code -1, which
        // is distinct from the codes the tests expect.
        return {process.Wait(std::chrono::seconds(10)).value_or(-1), process.Out(), process.Err()};
    }

    std::string WriteConfig(const std::string& strText)
    {
        // Every call writes the same file name, so each call replaces the configuration written
        // before it.
        const std::string strPath = m_TempDir.File("LaunchServer.ini");
        WriteWholeFile(strPath, strText);
        return strPath;
    }

    // BlockConfig names the settings SetUp wrote, unless told otherwise.
    std::string ValidConfig(const std::string& strBlockDll = "libquillmoor-netblock.so",
                            const std::string& strBlockConfig = "NetBlock.ini")
    {
        return "[Network]\nBlockDllName=" + strBlockDll + "\nBlockConfig=" + strBlockConfig +
               "\nServerName=Store\nGroupName=Zone1\n"
               "[Server]\nCommand=/bin/sleep 100\n[Ready]\nCheck=none\n";
    }

    CTempDir m_TempDir;
};
} // namespace quillmoor::launchserver::test
