// The real quillmoor-launchserver over the real network library, with the
// test playing the launcher (and quillmoor-ctl) through the launcher's own
// loader. Every server a launch server spawned must be gone at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "flows/ServerState.h"
#include "launchserver/LaunchServerFixture.h"
#include "launchserver/LaunchServerProcess.h"
#include "launchserver/LauncherPeer.h"
#include "protocol/LauncherToServerProtocol.h"

namespace quillmoor::launchserver::test
{
using namespace std::chrono_literals;

inline pid_t SpawnedPid(const std::string& strLog)
{
    static const std::regex kSpawned("as pid ([0-9]+)");
    std::smatch match;
    return std::regex_search(strLog, match, kSpawned) ? std::atoi(match[1].str().c_str()) : -1;
}

inline std::size_t CountSpawns(const std::string& strLog)
{
    std::size_t nSpawns = 0;
    for (std::size_t nPos = strLog.find("as pid "); nPos != std::string::npos;
         nPos = strLog.find("as pid ", nPos + 1))
        ++nSpawns;
    return nSpawns;
}

class LaunchServerNetworkTest : public ::testing::Test
{
protected:
    static constexpr const char* kFullName = "Store@Zone1";

    void SetUp() override
    {
        ASSERT_TRUE(WriteNetBlockSetup(m_TempDir.Path(), kFullName));
        ::setenv("QUILLMOOR_NETBLOCK_CONFIG", m_TempDir.File("NetBlock.ini").c_str(), 1);
        // The run file goes beside the configuration, in this test's own folder.
        ::unsetenv("RUNTIME_DIRECTORY");
    }

    void TearDown() override
    {
        m_Launcher.Close();
        m_LaunchServer.Stop();
        static const std::regex kSpawned("as pid ([0-9]+)");
        for (const std::string& strLogName : m_LogNames)
        {
            const std::string strLog = ReadWholeFile(m_TempDir.File(strLogName));
            for (std::sregex_iterator it(strLog.begin(), strLog.end(), kSpawned), end; it != end;
                 ++it)
            {
                const pid_t nPid = std::atoi((*it)[1].str().c_str());
                if (ProcessExists(nPid))
                {
                    ADD_FAILURE() << "server pid " << nPid << " outlived its launch server";
                    ::kill(-nPid, SIGKILL);
                }
            }
        }
        // Orphans handed to this process (where a test made it a subreaper).
        int nStatus = 0;
        while (::waitpid(-1, &nStatus, WNOHANG) > 0)
        {
        }
        ::unsetenv("QUILLMOOR_NETBLOCK_CONFIG");
    }

    void StartLaunchServer(const std::string& strServerSection, const std::string& strReadySection)
    {
        WriteWholeFile(m_TempDir.File("LaunchServer.ini"),
                       "[Network]\nBlockDllName=" + GetNetBlockLibrary() +
                           "\nBlockConfig=NetBlock.ini\n"
                           "ServerName=Store\nGroupName=Zone1\n"
                           "[Server]\n" +
                           strServerSection + "[Ready]\n" + strReadySection +
                           "[Log]\nLevel=debug\n");
        ASSERT_NO_FATAL_FAILURE(LaunchAndConnect("launchserver.log"));
    }

    // Runs the launch server on the written configuration, logging to
    // strLogName, and asks it until it answers (the launcher is opened once).
    void LaunchAndConnect(const std::string& strLogName)
    {
        m_LogNames.push_back(strLogName);
        ASSERT_TRUE(m_LaunchServer.Start(m_TempDir.File("LaunchServer.ini"),
                                         m_TempDir.File(strLogName),
                                         m_TempDir.File("launchserver.out")));
        // Launch servers run before the launcher starts, as on a real site.
        ASSERT_TRUE(WaitFor(
            [&] { return LaunchServerLog().find("ready for commands") != std::string::npos; }, 15s))
            << LaunchServerLog();
        std::string strError;
        if (m_LogNames.size() == 1)
        {
            ASSERT_TRUE(m_Launcher.Open(GetNetBlockLibrary(), "Launcher", strError)) << strError;
        }
        m_Launcher.Clear();
        // The connection takes a moment; the launcher's own rule applies: ask again until answered.
        ASSERT_TRUE(WaitFor(
            [&] {
                m_Launcher.Send(kFullName, LAUNCH_COMMAND_QUERY_STATE);
                return WaitFor([&] { return !m_Launcher.GetStatesFrom(kFullName).empty(); }, 200ms);
            },
            15s))
            << LaunchServerLog();
    }

    // The log of the launch server started last.
    std::string LaunchServerLog() { return ReadWholeFile(m_TempDir.File(m_LogNames.back())); }

    std::string RunFilePath() { return m_TempDir.File("LaunchServer.run"); }

    // The reports after the first answer, with repeated answers to the first queries folded.
    std::vector<int32_t> ReportsAfterFirstAnswer()
    {
        std::vector<int32_t> states = m_Launcher.GetStatesFrom(kFullName);
        while (states.size() > 1 && states[0] == states[1])
            states.erase(states.begin());
        return states;
    }

    CTempDir m_TempDir;
    CLaunchServerProcess m_LaunchServer;
    CTestLauncher m_Launcher;
    std::vector<std::string> m_LogNames;
};
} // namespace quillmoor::launchserver::test
