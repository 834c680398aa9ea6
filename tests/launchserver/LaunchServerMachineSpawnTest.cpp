// What a start leaves on disk: a start that cannot run, the server's output
// file, and the run file that names the running server for a launch server
// that restarts after being killed.
#include "launchserver/LaunchServerMachineFixture.h"

#include "launchserver/RunFile.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

struct tagSpawnFailureCase
{
    // Used only as the case name.
    const char* szName;
    // An empty string keeps the fixture's program.
    const char* szProgram;
    const char* szWorkingDirectory;
    // An empty string is passed through to m_Config.strOutput as it stands.
    const char* szOutput;
    const char* szExpectedLog;
};

class SpawnFailureTest : public LaunchServerMachineTest,
                         public ::testing::WithParamInterface<tagSpawnFailureCase>
{
};

TEST_P(SpawnFailureTest, StartThatCannotRunReportsClosedAndSaysWhy)
{
    const tagSpawnFailureCase& testCase = GetParam();
    // Checking the first character tells an empty program apart without building a string.
    if (testCase.szProgram[0] != '\0')
        m_Config.Arguments = {testCase.szProgram};
    m_Config.strWorkingDirectory = testCase.szWorkingDirectory;
    m_Config.strOutput = testCase.szOutput;
    Build();
    SendAndSettle(LAUNCH_COMMAND_START);
    // The failure comes before Starting is reported, so the launcher hears only Closed.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Closed}));
    // No process was created, so no positive pid is left.
    EXPECT_LE(m_pMachine->GetServerPid(), 0);
    EXPECT_TRUE(LogContains(testCase.szExpectedLog)) << LogText();
}

// Each case breaks exactly one thing: the program, the working directory or the folder that holds
// the output file.
INSTANTIATE_TEST_SUITE_P(
    Failures, SpawnFailureTest,
    ::testing::Values(
        tagSpawnFailureCase{
            "MissingProgram", "/nonexistent/server", "", "",
            "cannot start: cannot run /nonexistent/server: No such file or directory"},
        tagSpawnFailureCase{"MissingWorkingDirectory", "", "/nonexistent-dir", "",
                            "[Server] WorkingDirectory: no such directory: /nonexistent-dir"},
        tagSpawnFailureCase{"UnwritableOutput", "", "", "/nonexistent-dir/server.log",
                            "[Server] Output: cannot open /nonexistent-dir/server.log"}),
    [](const auto& info) { return std::string(info.param.szName); });

// A link planted where the Output file goes would make a root launch server
// append to any file: it is not followed, and the start fails saying so.
TEST_F(LaunchServerMachineTest, OutputThatIsASymbolicLinkIsNotFollowed)
{
    // The victim's content is checked below to show that nothing was appended to it.
    const std::string strVictim = m_TempDir.Write("victim", "precious\n");
    m_Config.strOutput = m_TempDir.File("server.log");
    // The link sits at the configured output path and points at the victim.
    ASSERT_EQ(::symlink(strVictim.c_str(), m_Config.strOutput.c_str()), 0);
    UseTarget({"--say", "written through the link"});
    Build();
    SendAndSettle(LAUNCH_COMMAND_START);
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Closed}));
    EXPECT_EQ(ReadWholeFile(strVictim), "precious\n");
    // The start must fail and name the link, not append quietly.
    EXPECT_TRUE(LogContains("cannot start: [Server] Output: " + m_Config.strOutput +
                            " is a symbolic link; not following it"))
        << LogText();
}

TEST_F(LaunchServerMachineTest, ServerOutputIsAppendedToTheOutputFile)
{
    const std::string strOutput = m_TempDir.File("server.log");
    // The earlier content is kept to prove the file is appended to, not truncated.
    WriteWholeFile(strOutput, "earlier run\n");
    UseTarget({"--say", "hello from the server"});
    m_Config.strOutput = strOutput;
    m_Config.strWorkingDirectory = m_TempDir.Path();
    Build();
    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s));
    // StartOK can come before the server's line reaches the file, so the test waits for the text.
    ASSERT_TRUE(
        WaitFor([&] { return ReadWholeFile(strOutput).find("hello") != std::string::npos; }, 5s));
    // The earlier line stays first and the new line appears once.
    EXPECT_EQ(ReadWholeFile(strOutput), "earlier run\nhello from the server\n");
}

// ---------------------------------------------------------------------------
// The run file

struct tagRunFileCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    enum
    {
        CloseCommand,
        ServerCrashes,
        MachineDestroyed
    } nEnd;
};

class RunFileTest : public LaunchServerMachineTest,
                    public ::testing::WithParamInterface<tagRunFileCase>
{
};

// The run file must be missing before the start, valid while the server runs, and gone after each
// of the three ends.
TEST_P(RunFileTest, NamesTheServerWhileItRunsAndGoesWithIt)
{
    const tagRunFileCase& testCase = GetParam();
    UseListeningTarget(testCase.Arguments);
    Build();
    tagRunRecord record;
    std::string strWhy;
    // The start has not been sent yet, so no run file should exist.
    EXPECT_EQ(ReadRunFile(m_Config.strRunFile, record, strWhy), ERunFileRead::Missing);

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    const pid_t nPid = m_pMachine->GetServerPid();
    // strWhy carries the reader's reason when the file isn't valid.
    ASSERT_EQ(ReadRunFile(m_Config.strRunFile, record, strWhy), ERunFileRead::Valid) << strWhy;
    tagProcessStat stat;
    // The recorded start time must equal the process's own, which tells this process apart from a
    // later one that reuses the pid.
    ASSERT_TRUE(ReadProcessStat(nPid, stat));
    EXPECT_EQ(record.Server.nPid, nPid);
    EXPECT_EQ(record.Server.nStartTime, stat.nStartTime);
    // The group id equals the server's pid, so the server leads its own process group.
    EXPECT_EQ(record.nGroup, nPid);
    // The owner is this test process, which hosts the machine.
    EXPECT_EQ(record.Owner.nPid, ::getpid());
    // A boot id lets a reader tell whether the record comes from before a reboot.
    EXPECT_EQ(record.strBootId, ReadBootId());

    switch (testCase.nEnd)
    {
    case tagRunFileCase::CloseCommand:
        Send(LAUNCH_COMMAND_CLOSE);
        ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
        break;
    case tagRunFileCase::ServerCrashes:
        // The "--crash-after 300" target ends by itself, so the test only waits.
        ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
        break;
    case tagRunFileCase::MachineDestroyed:
        // The loop is reset before the machine; destroying them must kill the server and remove
        // the file without any command.
        m_pLoop.reset();
        m_pMachine.reset();
        break;
    }
    EXPECT_FALSE(ProcessExists(nPid));
    // Every end also removes the run file.
    EXPECT_EQ(ReadRunFile(m_Config.strRunFile, record, strWhy), ERunFileRead::Missing);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunFileTest,
    ::testing::Values(tagRunFileCase{"CloseCommand", {}, tagRunFileCase::CloseCommand},
                      tagRunFileCase{
                          "ServerCrashes", {"--crash-after", "300"}, tagRunFileCase::ServerCrashes},
                      tagRunFileCase{"MachineDestroyed", {}, tagRunFileCase::MachineDestroyed}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LaunchServerMachineTest, RunFileThatCannotBeWrittenIsWarnedAboutAndTheServerRunsAnyway)
{
    // The folder does not exist, so no temporary file can be created beside the run file.
    m_Config.strRunFile = m_TempDir.File("no-such-folder/LaunchServer.run");
    Build();
    Send(LAUNCH_COMMAND_START);
    // A run file that can't be written must not stop the start.
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    EXPECT_TRUE(LogContains("[Server] RunFile: cannot create a temporary file beside " +
                            m_Config.strRunFile))
        << LogText();
}
