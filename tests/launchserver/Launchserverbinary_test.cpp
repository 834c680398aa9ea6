// The real quillmoor-launchserver binary: its command line, its answers to a
// broken configuration, and the whole road over the real network library,
// with this test playing the launcher through the launcher's own loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include "flows/Servercontrolprotocol.h"
#include "launchserver/Launchserverprocess.h"
#include "launchserver/Launchservertestlauncher.h"
#include "launchserver/Launchservertesthelpers.h"
#include "protocol/Launchmanagertoserverprotocol.h"

using namespace launchservertest;
using namespace std::chrono_literals;
using TStates = std::vector<int32_t>;

namespace
{
// The program under test is taken from the same bin folder as the other test tools.
std::string GetLaunchServerProgram()
{
    return GetBinDir() + "/quillmoor-launchserver";
}

// ---------------------------------------------------------------------------
// The command line and the configuration, without a network

struct tagRunResult
{
    int nExitCode;
    std::string strStdout;
    std::string strStderr;
};

class LaunchServerProgramTest : public ::testing::Test
{
protected:
    // Output goes to the files stdout and stderr in the test folder and is read back after Wait;
    // the exit code is passed on exactly as Wait returns it.
    tagRunResult Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> commandLine = {GetLaunchServerProgram()};
        commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
        CTestProcess process;
        EXPECT_TRUE(process.Start(commandLine, m_TempDir.File("stdout"), m_TempDir.File("stderr"), environment));
        const int nExitCode = process.Wait(10s);
        return {nExitCode, ReadWholeFile(m_TempDir.File("stdout")), ReadWholeFile(m_TempDir.File("stderr"))};
    }

    std::string WriteConfig(const std::string& strText)
    {
        const std::string strPath = m_TempDir.File("LaunchServer.ini");
        WriteWholeFile(strPath, strText);
        return strPath;
    }

    // This version has no BlockConfig key. Store and Zone1 make up the "Store@Zone1" that a
    // successful --check-config prints.
    std::string ValidConfig(const std::string& strBlockDll = "libquillmoor-netblock.so")
    {
        return "[Network]\nBlockDllName=" + strBlockDll +
               "\nServerName=Store\nGroupName=Zone1\n"
               "[Server]\nCommand=/bin/sleep 100\n[Ready]\nCheck=none\n";
    }

    CTempDir m_TempDir;
};

TEST_F(LaunchServerProgramTest, HelpVersionAndBadArguments)
{
    // An empty expected string always matches, because std::string::find("") returns 0, not npos;
    // so "" means that stream is not checked. Help and version end with 0, and bad arguments end
    // with 2.
    const struct
    {
        std::vector<std::string> Arguments;
        int nExitCode;
        const char* szStdout;
        const char* szStderr;
    } kCases[] = {
        {{"--help"}, 0, "--check-config", ""},
        {{"-h"}, 0, "Exit codes:", ""},
        {{"--version"}, 0, "quillmoor-launchserver ", ""},
        {{"--frobnicate"}, 2, "", "unknown argument: --frobnicate"},
        {{"--config"}, 2, "", "--config needs a file name"},
        {{"--config="}, 2, "", "--config needs a file name"},
    };
    for (const auto& testCase : kCases)
    {
        const tagRunResult result = Run(testCase.Arguments);
        // The first argument labels a failure, so a failing case can be told from the others.
        EXPECT_EQ(result.nExitCode, testCase.nExitCode) << testCase.Arguments[0];
        EXPECT_NE(result.strStdout.find(testCase.szStdout), std::string::npos) << testCase.Arguments[0];
        EXPECT_NE(result.strStderr.find(testCase.szStderr), std::string::npos) << testCase.Arguments[0];
    }
}

TEST_F(LaunchServerProgramTest, CheckConfigAndStartUpSayWhatIsWrong)
{
    // Each Expected line must appear in standard error prefixed by the configuration's path and ":
    // ".
    const struct
    {
        const char* szName;
        std::string strConfig;
        int nExitCode;
        std::vector<std::string> Expected; // in standard error, each
    } kCases[] = {
        {"Valid", ValidConfig(), 0, {}},
        {"Incomplete", "[Network]\nServerName=Store\n", 1,
         {"[Network] BlockDllName: missing", "[Network] GroupName: missing", "[Server] Command: missing"}},
        {"Malformed", "[Network\nBlockDllName=x.so\n", 1, {"line 1: not a [section]"}},
        {"BadValues",
         "[Network]\nBlockDllName=lib.so\nServerName=Store\nGroupName=Zone1\n"
         "[Server]\nCommand=/bin/sleep 100\nStopTimeout=ten\n[Ready]\nCheck=tcp\n",
         1,
         {"[Server] StopTimeout: \"ten\" is not a whole number", "[Ready] Port: missing"}},
        {"TypoWarnedOnly", ValidConfig() + "[Server]\nStopTimout=5\n", 0, {"[Server] StopTimout: unknown key"}},
    };
    for (const auto& testCase : kCases)
    {
        const std::string strPath = WriteConfig(testCase.strConfig);
        // Each case is run with --check-config and again as a plain start-up. Both must give the
        // same exit code and the same messages, and a start-up must also say "not starting".
        for (bool bCheckOnly : {true, false})
        {
            if (!bCheckOnly && testCase.nExitCode == 0)
                continue; // a valid file would start the daemon; the network cases below do that
            std::vector<std::string> arguments = {"--config", strPath};
            if (bCheckOnly)
                arguments.push_back("--check-config");
            const tagRunResult result = Run(arguments);
            const std::string strWhat = std::string(testCase.szName) + (bCheckOnly ? " --check-config" : " start-up");
            EXPECT_EQ(result.nExitCode, testCase.nExitCode) << strWhat << "\n" << result.strStderr;
            for (const std::string& strExpected : testCase.Expected)
                EXPECT_NE(result.strStderr.find(strPath + ": " + strExpected), std::string::npos)
                    << strWhat << ": no \"" << strExpected << "\" in\n"
                    << result.strStderr;
            if (bCheckOnly && testCase.nExitCode == 0)
            {
                // On success, standard output names the full server name and the command it would
                // run.
                EXPECT_NE(result.strStdout.find("valid; Store@Zone1 runs /bin/sleep 100"), std::string::npos);
            }
            if (!bCheckOnly)
            {
                EXPECT_NE(result.strStderr.find("not starting"), std::string::npos) << result.strStderr;
            }
        }
    }
}

TEST_F(LaunchServerProgramTest, DefaultConfigIsLaunchServerIniInTheWorkingDirectory)
{
    // The test runs in the build directory, which holds no LaunchServer.ini.
    const tagRunResult result = Run({"--check-config"});
    EXPECT_EQ(result.nExitCode, 1);
    // The default file is opened by its relative name, and the open error is reported with the
    // system's message.
    EXPECT_NE(result.strStderr.find("LaunchServer.ini: cannot open: No such file or directory"), std::string::npos)
        << result.strStderr;
}

// Exit code 3 marks a network library that cannot open, apart from 1 for the configuration and 2
// for the arguments.
TEST_F(LaunchServerProgramTest, NetworkLibraryThatCannotOpenEndsWithCodeThree)
{
    const std::string strBadSettings = m_TempDir.File("NetBlock.ini");
    // Settings with an invalid Security value, so the library loads but refuses to start with
    // them.
    WriteWholeFile(strBadSettings, "[NetBlock]\nSecurity=maybe\n");
    const struct
    {
        const char* szName;
        std::string strConfig;
        const char* szExpected;
    } kCases[] = {
        {"MissingLibrary", ValidConfig("libquillmoor-no-such-library.so"),
         "[Network] BlockDllName: cannot load the network library libquillmoor-no-such-library.so"},
        {"BadLibrarySettings", ValidConfig(GetNetBlockLibrary()) + "[Network]\nBlockConfig=NetBlock.ini\n",
         "must be curve or none"},
    };
    for (const auto& testCase : kCases)
    {
        const tagRunResult result = Run({"--config", WriteConfig(testCase.strConfig)});
        EXPECT_EQ(result.nExitCode, 3) << testCase.szName << "\n" << result.strStderr;
        EXPECT_NE(result.strStderr.find(testCase.szExpected), std::string::npos)
            << testCase.szName << "\n"
            << result.strStderr;
    }
}

TEST_F(LaunchServerProgramTest, UnderJournaldEveryLineCarriesItsPriority)
{
    // Setting JOURNAL_STREAM in the child's environment selects the journald output form. An
    // incomplete configuration makes sure there are lines to check.
    const tagRunResult result =
        Run({"--config", WriteConfig("[Network]\nServerName=Store\n")}, {"JOURNAL_STREAM=8:12345"});
    EXPECT_EQ(result.nExitCode, 1);
    ASSERT_FALSE(result.strStderr.empty());
    std::size_t nStart = 0;
    // The loop splits on '\n'. If the last piece has no newline, nEnd is npos, substr takes the
    // rest and nStart jumps to the end. A trailing newline ends the loop without checking an empty
    // line.
    while (nStart < result.strStderr.size())
    {
        const std::size_t nEnd = result.strStderr.find('\n', nStart);
        const std::string strLine = result.strStderr.substr(nStart, nEnd - nStart);
        EXPECT_TRUE(strLine.rfind("<3>error: ", 0) == 0 || strLine.rfind("<4>warning: ", 0) == 0) << strLine;
        nStart = nEnd == std::string::npos ? result.strStderr.size() : nEnd + 1;
    }
}

// ---------------------------------------------------------------------------
// Over the real network library

class LaunchServerNetworkTest : public ::testing::Test
{
protected:
    // Used as the listener name in NetBlock.ini and as the peer address for every Send; it is
    // ServerName@GroupName from the configuration.
    static constexpr const char* kFullName = "Store@Zone1";

    void SetUp() override
    {
        // The variable is set for this process, which loads the network library in
        // m_Launcher.Open; TearDown removes it again.
        ASSERT_TRUE(WriteNetBlockSetup(m_TempDir.Path(), kFullName));
        ::setenv("QUILLMOOR_NETBLOCK_CONFIG", m_TempDir.File("NetBlock.ini").c_str(), 1);
    }

    void TearDown() override
    {
        // The launcher is closed before the launch server is stopped.
        m_Launcher.Close();
        // Ask nicely first, so that it closes its server; then make sure.
        m_LaunchServer.Signal(SIGTERM);
        m_LaunchServer.Wait(10s);
        m_LaunchServer.Kill();
        // Each "as pid N" line in the log names a spawned server. Any that still exists fails the
        // test, and its whole group is killed through the negative pid.
        const std::string strLog = ReadWholeFile(m_TempDir.File("launchserver.log"));
        static const std::regex kSpawned("as pid ([0-9]+)");
        for (std::sregex_iterator it(strLog.begin(), strLog.end(), kSpawned), end; it != end; ++it)
        {
            const pid_t nPid = std::atoi((*it)[1].str().c_str());
            if (ProcessExists(nPid))
            {
                ADD_FAILURE() << "server pid " << nPid << " outlived its launch server";
                ::kill(-nPid, SIGKILL);
            }
        }
        ::unsetenv("QUILLMOOR_NETBLOCK_CONFIG");
    }

    void StartLaunchServer(const std::string& strServerSection, const std::string& strReadySection)
    {
        // The library path is absolute, and Level=debug makes the log carry the lines the tests
        // search for, such as "as pid" and "ignored in state".
        WriteWholeFile(m_TempDir.File("LaunchServer.ini"), "[Network]\nBlockDllName=" + GetNetBlockLibrary() +
                                                               "\nBlockConfig=NetBlock.ini\n"
                                                               "ServerName=Store\nGroupName=Zone1\n"
                                                               "[Server]\n" +
                                                               strServerSection + "[Ready]\n" + strReadySection +
                                                               "[Log]\nLevel=debug\n");
        // Standard error goes to launchserver.log, which LaunchServerLog and TearDown read.
        ASSERT_TRUE(m_LaunchServer.Start({GetLaunchServerProgram(), "--config", m_TempDir.File("LaunchServer.ini")},
                                         m_TempDir.File("launchserver.out"), m_TempDir.File("launchserver.log")));
        // Launch servers run before the launcher starts, as on a real site.
        ASSERT_TRUE(WaitFor([&] { return LaunchServerLog().find("ready for commands") != std::string::npos; }, 15s))
            << LaunchServerLog();
        std::string strError;
        ASSERT_TRUE(m_Launcher.Open(GetNetBlockLibrary(), "Launcher", strError)) << strError;
        // The connection takes a moment; the launcher's own rule applies: ask again until answered.
        ASSERT_TRUE(WaitFor(
            [&] {
                // Each retry sends another query and allows 200 ms for any report, for up to 15 s
                // in all. Several identical first answers can therefore pile up;
                // ReportsAfterFirstAnswer folds them.
                m_Launcher.Send(kFullName, LAUNCH_COMMAND_QUERY_STATE);
                return WaitFor([&] { return !m_Launcher.GetStatesFrom(kFullName).empty(); }, 200ms);
            },
            15s))
            << LaunchServerLog();
    }

    std::string LaunchServerLog() { return ReadWholeFile(m_TempDir.File("launchserver.log")); }

    // The reports after the first answer, with repeated answers to the first queries folded.
    TStates ReportsAfterFirstAnswer()
    {
        TStates states = m_Launcher.GetStatesFrom(kFullName);
        while (states.size() > 1 && states[0] == states[1])
            states.erase(states.begin());
        return states;
    }

    CTempDir m_TempDir;
    CTestProcess m_LaunchServer;
    CTestLauncher m_Launcher;
};

TEST_F(LaunchServerNetworkTest, RoadOfAnHttpServerFromQueryToExit)
{
    const int nHttpPort = FindFreePort();
    const std::string strPort = std::to_string(nHttpPort);
    // The HTTP server binds the same port that the tcp ready check probes, so StartOK depends on
    // the server actually listening.
    StartLaunchServer("Command=/usr/bin/python3 -m http.server " + strPort + " --bind 127.0.0.1\nWorkingDirectory=" +
                          m_TempDir.Path() + "\nStopTimeout=5000\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    // Before any start is sent, the answers to the connection queries leave WaitToStart as the
    // last state.
    ASSERT_EQ(m_Launcher.GetLastStateFrom(kFullName), ServerState::WaitToStart);

    // Only one start is sent: StartOK must come unasked.
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    // The port is probed directly, apart from what the launch server reports.
    EXPECT_TRUE(IsPortOpen(nHttpPort));

    m_Launcher.Send(kFullName, LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::Closed, 20s)) << LaunchServerLog();
    EXPECT_FALSE(IsPortOpen(nHttpPort));

    m_Launcher.Send(kFullName, LAUNCH_COMMAND_EXIT);
    // An exit command from the launcher must end the launch server with exit code 0.
    EXPECT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();
    EXPECT_EQ(ReportsAfterFirstAnswer(),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK, ServerState::Closing,
                       ServerState::Closed, ServerState::Closed}))
        << LaunchServerLog();
    EXPECT_NE(LaunchServerLog().find("exit command from Launcher"), std::string::npos) << LaunchServerLog();
}

TEST_F(LaunchServerNetworkTest, SigtermClosesTheServerFirstAndReportsIt)
{
    const int nPort = FindFreePort();
    const std::string strPort = std::to_string(nPort);
    // The target ignores SIGTERM, and StopTimeout is 300 ms, so the launch server has to escalate
    // to SIGKILL; the log must show "sending SIGKILL".
    StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort + " --ignore-term\nStopTimeout=300\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();

    // SIGTERM goes to the launch server itself. It must close its server, report Closing and
    // Closed, and then exit with 0.
    m_LaunchServer.Signal(SIGTERM);
    EXPECT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();
    EXPECT_FALSE(IsPortOpen(nPort));
    // The Closed report was sent before the launch server exited, so a short wait is enough to
    // find it.
    EXPECT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::Closed, 5s)) << LaunchServerLog();
    EXPECT_EQ(ReportsAfterFirstAnswer(), (TStates{ServerState::WaitToStart, ServerState::Starting,
                                                  ServerState::StartOK, ServerState::Closing, ServerState::Closed}));
    const std::string strLog = LaunchServerLog();
    EXPECT_NE(strLog.find("SIGTERM received"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("sending SIGKILL"), std::string::npos) << strLog;
}

TEST_F(LaunchServerNetworkTest, RepeatedCommandsAndForeignPacketsChangeNothing)
{
    const int nPort = FindFreePort();
    const std::string strPort = std::to_string(nPort);
    StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort + "\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    // Three starts are sent before StartOK arrives; the log check below requires that only one
    // server is spawned.
    for (int i = 0; i < 3; ++i)
        m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    for (int i = 0; i < 3; ++i)
        m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    // 77 is a command the launch server does not know; the log must say it was ignored.
    m_Launcher.Send(kFullName, 77);
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_QUERY_STATE);
    // Every one of those five is answered with StartOK, and only one server was spawned.
    ASSERT_TRUE(WaitFor(
        [&] {
            const TStates states = m_Launcher.GetStatesFrom(kFullName);
            // Six StartOK reports are needed: the one reached by the start, plus the five answers
            // to the three starts, the unknown command and the query.
            return std::count(states.begin(), states.end(), ServerState::StartOK) >= 6;
        },
        10s))
        << LaunchServerLog();
    const std::string strLog = LaunchServerLog();
    std::size_t nSpawns = 0;
    // The search resumes at nPos + 1, so each "as pid " match is counted exactly once.
    for (std::size_t nPos = strLog.find("as pid "); nPos != std::string::npos; nPos = strLog.find("as pid ", nPos + 1))
        ++nSpawns;
    EXPECT_EQ(nSpawns, 1u) << strLog;
    EXPECT_NE(strLog.find("unknown command 77 from Launcher ignored in state StartOK"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("start from Launcher ignored in state StartOK"), std::string::npos) << strLog;
}
} // namespace
