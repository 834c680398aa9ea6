// The real quillmoor-launchserver binary: its command line, its answers to a
// broken configuration, and the whole road over the real network library,
// with this test playing the launcher through the launcher's own loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include "flows/ServerState.h"
#include "launchserver/ChildProcess.h"
#include "launchserver/LaunchServerFixture.h"
#include "launchserver/LaunchServerNetworkFixture.h"
#include "launchserver/LaunchServerProcess.h"
#include "launchserver/LaunchServerProgramFixture.h"
#include "launchserver/LauncherPeer.h"
#include "protocol/LauncherToServerProtocol.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;
using TStates = std::vector<int32_t>;

namespace
{
// ---------------------------------------------------------------------------
// The command line and the configuration, without a network

TEST_F(LaunchServerProgramTest, HelpVersionAndBadArguments)
{
    // An empty expected text always matches, since find("") returns 0. That is how "--help"
    // expects nothing on standard error and the error cases expect nothing on standard output.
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
        {{"--frobnicate"}, 2, "", "unknown option '--frobnicate'"},
        {{"extra"}, 2, "", "unexpected argument 'extra'"},
        {{"-V"}, 0, "quillmoor-launchserver ", ""},
        {{"--config"}, 2, "", "--config needs a file name"},
        {{"--config="}, 2, "", "--config needs a file name"},
    };
    for (const auto& testCase : kCases)
    {
        const tagRunResult result = Run(testCase.Arguments);
        EXPECT_EQ(result.nExitCode, testCase.nExitCode) << testCase.Arguments[0];
        EXPECT_NE(result.strStdout.find(testCase.szStdout), std::string::npos)
            << testCase.Arguments[0];
        EXPECT_NE(result.strStderr.find(testCase.szStderr), std::string::npos)
            << testCase.Arguments[0];
    }
}

TEST_F(LaunchServerProgramTest, CheckConfigAndStartUpSayWhatIsWrong)
{
    // The typo case passes with exit code 0 because an unknown key is only a warning. In the
    // Malformed case the first line lacks its closing bracket.
    const struct
    {
        const char* szName;
        std::string strConfig;
        int nExitCode;
        std::vector<std::string> Expected; // in standard error, each
    } kCases[] = {
        {"Valid", ValidConfig(), 0, {}},
        {"Incomplete",
         "[Network]\nServerName=Store\n",
         1,
         {"[Network] BlockDllName: missing", "[Network] GroupName: missing",
          "[Server] Command: missing"}},
        {"Malformed", "[Network\nBlockDllName=x.so\n", 1, {"line 1: not a [section]"}},
        {"BadValues",
         "[Network]\nBlockDllName=lib.so\nServerName=Store\nGroupName=Zone1\n"
         "[Server]\nCommand=/bin/sleep 100\nStopTimeout=ten\n[Ready]\nCheck=tcp\n",
         1,
         {"[Server] StopTimeout: \"ten\" is not a whole number", "[Ready] Port: missing"}},
        {"TypoWarnedOnly",
         ValidConfig() + "[Server]\nStopTimout=5\n",
         0,
         {"[Server] StopTimout: unknown key"}},
    };
    for (const auto& testCase : kCases)
    {
        const std::string strPath = WriteConfig(testCase.strConfig);
        // Each configuration runs once with --check-config and once as a real start-up, and both
        // must give the same exit code and messages.
        for (bool bCheckOnly : {true, false})
        {
            if (!bCheckOnly && testCase.nExitCode == 0)
                continue; // a valid file would start the daemon; the network cases below do that
            std::vector<std::string> arguments = {"--config", strPath};
            if (bCheckOnly)
                arguments.push_back("--check-config");
            const tagRunResult result = Run(arguments);
            const std::string strWhat =
                std::string(testCase.szName) + (bCheckOnly ? " --check-config" : " start-up");
            EXPECT_EQ(result.nExitCode, testCase.nExitCode) << strWhat << "\n" << result.strStderr;
            // Each message must begin with the config file's path and ": ".
            for (const std::string& strExpected : testCase.Expected)
                EXPECT_NE(result.strStderr.find(strPath + ": " + strExpected), std::string::npos)
                    << strWhat << ": no \"" << strExpected << "\" in\n"
                    << result.strStderr;
            // A valid file is summed up on standard output with the full name, the command and the
            // run file path inside the fixture's temporary directory.
            if (bCheckOnly && testCase.nExitCode == 0)
            {
                EXPECT_NE(
                    result.strStdout.find("valid; Store@Zone1 runs /bin/sleep 100; run file " +
                                          m_TempDir.File("LaunchServer.run")),
                    std::string::npos)
                    << result.strStdout;
            }
            // A failing start-up, unlike the check, must also say it is not starting.
            if (!bCheckOnly)
            {
                EXPECT_NE(result.strStderr.find("not starting"), std::string::npos)
                    << result.strStderr;
            }
        }
    }
}

TEST_F(LaunchServerProgramTest, DefaultConfigIsLaunchServerIniInTheWorkingDirectory)
{
    // The test runs in the build directory, which holds no LaunchServer.ini.
    const tagRunResult result = Run({"--check-config"});
    // Exit code 1, as for the configuration errors above, with the missing default file named next
    // to the system's error text.
    EXPECT_EQ(result.nExitCode, 1);
    EXPECT_NE(result.strStderr.find("LaunchServer.ini: cannot open: No such file or directory"),
              std::string::npos)
        << result.strStderr;
}

TEST_F(LaunchServerProgramTest, NetworkLibraryThatCannotOpenEndsWithCodeThree)
{
    // Gives the network library an invalid Security value; the second case passes this file to
    // ValidConfig along with the real library.
    WriteWholeFile(m_TempDir.File("Bad.ini"), "[NetBlock]\nSecurity=maybe\n");
    const struct
    {
        const char* szName;
        std::string strConfig;
        const char* szExpected;
    } kCases[] = {
        {"MissingLibrary", ValidConfig("libquillmoor-no-such-library.so"),
         "[Network] BlockDllName: cannot load the network library libquillmoor-no-such-library.so"},
        {"BadLibrarySettings", ValidConfig(GetNetBlockLibrary(), "Bad.ini"),
         "must be curve or none"},
    };
    for (const auto& testCase : kCases)
    {
        const tagRunResult result = Run({"--config", WriteConfig(testCase.strConfig)});
        // Both a library that will not load and one that rejects its settings end with code 3,
        // apart from the 1 of a bad configuration and the 2 of a bad argument.
        EXPECT_EQ(result.nExitCode, 3) << testCase.szName << "\n" << result.strStderr;
        EXPECT_NE(result.strStderr.find(testCase.szExpected), std::string::npos)
            << testCase.szName << "\n"
            << result.strStderr;
    }
}

TEST_F(LaunchServerProgramTest, UnderJournaldEveryLineCarriesItsPriority)
{
    const tagRunResult result =
        Run({"--config", WriteConfig("[Network]\nServerName=Store\n")}, {"JOURNAL_STREAM=8:12345"});
    EXPECT_EQ(result.nExitCode, 1);
    ASSERT_FALSE(result.strStderr.empty());
    std::size_t nStart = 0;
    // Splits on newlines. A last line with no newline runs to the end of the text, and a trailing
    // newline ends the loop without checking an empty line.
    while (nStart < result.strStderr.size())
    {
        const std::size_t nEnd = result.strStderr.find('\n', nStart);
        const std::string strLine = result.strStderr.substr(nStart, nEnd - nStart);
        EXPECT_TRUE(strLine.rfind("<3>error: ", 0) == 0 || strLine.rfind("<4>warning: ", 0) == 0)
            << strLine;
        nStart = nEnd == std::string::npos ? result.strStderr.size() : nEnd + 1;
    }
}

// ---------------------------------------------------------------------------
// Over the real network library

TEST_F(LaunchServerNetworkTest, RoadOfAnHttpServerFromQueryToExit)
{
    const int nHttpPort = FreeLoopbackPort();
    const std::string strPort = std::to_string(nHttpPort);
    // Python's http.server on a free loopback port, in the temporary directory; the tcp check
    // waits for that port to accept.
    StartLaunchServer("Command=/usr/bin/python3 -m http.server " + strPort +
                          " --bind 127.0.0.1\nWorkingDirectory=" + m_TempDir.Path() +
                          "\nStopTimeout=5000\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    // On connecting, the launcher's first report is WaitToStart, before any command is sent.
    ASSERT_EQ(m_Launcher.GetLastStateFrom(kFullName), ServerState::WaitToStart);

    // Only one start is sent: StartOK must come unasked.
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    EXPECT_TRUE(IsPortOpen(nHttpPort));

    m_Launcher.Send(kFullName, LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::Closed, 20s)) << LaunchServerLog();
    EXPECT_FALSE(IsPortOpen(nHttpPort));

    m_Launcher.Send(kFullName, LAUNCH_COMMAND_EXIT);
    EXPECT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();
    // Six reports: the start gives Starting and StartOK, the close gives Closing and Closed, and
    // the exit command gives one more Closed.
    EXPECT_EQ(ReportsAfterFirstAnswer(),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::Closing, ServerState::Closed, ServerState::Closed}))
        << LaunchServerLog();
    EXPECT_NE(LaunchServerLog().find("exit command from Launcher"), std::string::npos)
        << LaunchServerLog();
}

TEST_F(LaunchServerNetworkTest, SigtermClosesTheServerFirstAndReportsIt)
{
    const int nPort = FreeLoopbackPort();
    const std::string strPort = std::to_string(nPort);
    // --ignore-term keeps the server alive after SIGTERM, so once the stop timeout passes the
    // launch server must send SIGKILL, as the log check below demands.
    StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort +
                          " --ignore-term\nStopTimeout=300\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();

    m_LaunchServer.Signal(SIGTERM);
    // The launch server ends with code 0 after SIGTERM, and by then its server's port is closed.
    EXPECT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();
    EXPECT_FALSE(IsPortOpen(nPort));
    EXPECT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::Closed, 5s)) << LaunchServerLog();
    // Unlike the exit-command case above, no second Closed follows, because nothing was sent after
    // the close.
    EXPECT_EQ(ReportsAfterFirstAnswer(),
              (TStates{ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK,
                       ServerState::Closing, ServerState::Closed}));
    const std::string strLog = LaunchServerLog();
    EXPECT_NE(strLog.find("SIGTERM received"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("sending SIGKILL"), std::string::npos) << strLog;
}

TEST_F(LaunchServerNetworkTest, RepeatedCommandsAndForeignPacketsChangeNothing)
{
    const int nPort = FreeLoopbackPort();
    const std::string strPort = std::to_string(nPort);
    StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort + "\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    // Three starts before StartOK must still lead to one spawn.
    for (int i = 0; i < 3; ++i)
        m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    for (int i = 0; i < 3; ++i)
        m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    m_Launcher.Send(kFullName, 77);
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_QUERY_STATE);
    // Every one of those five is answered with StartOK, and only one server was spawned.
    ASSERT_TRUE(WaitFor(
        [&] {
            const TStates states = m_Launcher.GetStatesFrom(kFullName);
            return std::count(states.begin(), states.end(), ServerState::StartOK) >= 6;
        },
        10s))
        << LaunchServerLog();
    const std::string strLog = LaunchServerLog();
    // Counts spawns by how often "as pid " appears in the log; searching from nPos + 1 moves past
    // each match.
    std::size_t nSpawns = 0;
    for (std::size_t nPos = strLog.find("as pid "); nPos != std::string::npos;
         nPos = strLog.find("as pid ", nPos + 1))
        ++nSpawns;
    EXPECT_EQ(nSpawns, 1u) << strLog;
    EXPECT_NE(strLog.find("unknown command 77 from Launcher ignored in state StartOK"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("start from Launcher ignored in state StartOK"), std::string::npos)
        << strLog;
}

// A launch server killed with SIGKILL cannot close its server, whose group
// lives on, orphaned. The next launch server with the same configuration must
// stop it before it reports anything, or the next start would run a second
// copy beside it (and a port check would pass on the orphan's listener).
TEST_F(LaunchServerNetworkTest, RestartAfterSigkillStopsTheOrphanedServerBeforeItReports)
{
    ASSERT_TRUE(BecomeChildSubreaper()) << "the orphans must come back here to be reaped";
    const int nPort = FreeLoopbackPort();
    const std::string strPort = std::to_string(nPort);
    // The forked child writes its pid here, so the test can watch it outlive the killed launch
    // server.
    const std::string strChildPidFile = m_TempDir.File("child.pid");
    // Left from long ago: set aside at start-up, and nothing else happens.
    WriteWholeFile(RunFilePath(), "garbage\n");
    StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort + " --fork-child " +
                          strChildPidFile + " --child-ignores-term\nStopTimeout=500\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    EXPECT_NE(LaunchServerLog().find(RunFilePath() + ": not a run file"), std::string::npos)
        << LaunchServerLog();
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    ASSERT_TRUE(WaitFor([&] { return ReadPidFile(strChildPidFile) > 0; }, 10s));
    const pid_t nServerPid = SpawnedPid(LaunchServerLog());
    const pid_t nChildPid = ReadPidFile(strChildPidFile);
    ASSERT_GT(nServerPid, 1) << LaunchServerLog();

    m_LaunchServer.Signal(SIGKILL);
    // Wait reports a death by signal as 128 plus the signal number, 137 for SIGKILL.
    ASSERT_EQ(m_LaunchServer.Wait(10s), 128 + SIGKILL);
    // Nothing closed the server: it still runs and listens.
    EXPECT_TRUE(ProcessExists(nServerPid));
    EXPECT_TRUE(ProcessExists(nChildPid));
    EXPECT_TRUE(IsPortOpen(nPort));

    // A second launch server with the same configuration, logging to a new file; it finds the run
    // file the killed one left behind.
    ASSERT_NO_FATAL_FAILURE(LaunchAndConnect("launchserver-2.log"));
    const std::string strLog = LaunchServerLog();
    // The network opens only after "ready for commands": the orphan was gone
    // before any launcher could hear WaitToStart.
    const std::size_t nGone =
        strLog.find("leftover server pid " + std::to_string(nServerPid) + " is gone");
    ASSERT_NE(nGone, std::string::npos) << strLog;
    EXPECT_LT(nGone, strLog.find("ready for commands")) << strLog;
    EXPECT_NE(strLog.find("server pid " + std::to_string(nServerPid) + " named by the run file " +
                          RunFilePath()),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("sending SIGKILL"), std::string::npos) << "the child ignores SIGTERM\n"
                                                                 << strLog;
    // Both the server and its child are gone, and the port no longer accepts.
    EXPECT_FALSE(ProcessExists(nServerPid));
    EXPECT_FALSE(ProcessExists(nChildPid));
    EXPECT_FALSE(IsPortOpen(nPort));
    // The server ran (StartOK) and no longer does: Closed, so that a close
    // walk passes it. The exit command ends it as any closed server, and the
    // next launch server waits to start it again.
    EXPECT_EQ(m_Launcher.GetStatesFrom(kFullName).front(), ServerState::Closed);
    EXPECT_NE(::access(RunFilePath().c_str(), F_OK), 0) << "the stale run file was kept";
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_EXIT);
    ASSERT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();

    // A third launch server, started after the clean exit, must spawn exactly once and find the
    // port free before its server starts.
    ASSERT_NO_FATAL_FAILURE(LaunchAndConnect("launchserver-3.log"));
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    EXPECT_EQ(CountSpawns(LaunchServerLog()), 1u) << LaunchServerLog();
    EXPECT_EQ(LaunchServerLog().find("in use before the server started"), std::string::npos)
        << LaunchServerLog();
    EXPECT_TRUE(IsPortOpen(nPort));
    EXPECT_TRUE(ProcessExists(SpawnedPid(LaunchServerLog())));
}

// Two launch servers for one configuration by mistake: the second must not
// take the first one's server for a leftover.
TEST_F(LaunchServerNetworkTest, SecondLaunchServerForTheSameRunFileLeavesTheRunningServerAlone)
{
    const int nPort = FreeLoopbackPort();
    const std::string strPort = std::to_string(nPort);
    StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort + "\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::StartOK, 20s)) << LaunchServerLog();
    const pid_t nServerPid = SpawnedPid(LaunchServerLog());

    // Started directly instead of through the fixture, so its own exit code and log can be read.
    CLaunchServerProcess second;
    ASSERT_TRUE(second.Start(m_TempDir.File("LaunchServer.ini"), m_TempDir.File("second.log"),
                             m_TempDir.File("second.out")));
    const std::optional<int> nExitCode = second.Wait(15s);
    const std::string strSecondLog = ReadWholeFile(m_TempDir.File("second.log"));
    // Exit code 5: the run file names a launch server pid that still runs, so the second one
    // refuses to start.
    EXPECT_EQ(nExitCode, 5) << strSecondLog;
    EXPECT_NE(strSecondLog.find("the launch server pid " + std::to_string(m_LaunchServer.GetPid()) +
                                " that wrote this run file still runs"),
              std::string::npos)
        << strSecondLog;
    EXPECT_TRUE(ProcessExists(nServerPid));
    EXPECT_TRUE(IsPortOpen(nPort));
    // The first launch server must still answer: a query sent after the second one has gone brings
    // one more report, and it is StartOK.
    const std::size_t nReportsBefore = m_Launcher.GetStatesFrom(kFullName).size();
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_QUERY_STATE);
    ASSERT_TRUE(
        WaitFor([&] { return m_Launcher.GetStatesFrom(kFullName).size() > nReportsBefore; }, 10s));
    EXPECT_EQ(m_Launcher.GetLastStateFrom(kFullName), ServerState::StartOK);
}
} // namespace
