// A server left running by a launch server that was killed: found through the
// run file by pid and start time and stopped with its whole group; any run
// file that does not name such a server is set aside without a signal sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/ChildProcess.h"
#include "launchserver/LaunchServerFixture.h"
#include "launchserver/LeftoverServer.h"
#include "launchserver/LogCapture.h"
#include "launchserver/RunFile.h"
#include "support/TestProcess.h"
#include "support/launchserver/FaultyProcessOperations.h"
#include "support/launchserver/PlantedFile.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

namespace
{
class LeftoverServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Helpers of a stopped leftover come back here and are reaped, not left to init.
        ASSERT_TRUE(BecomeChildSubreaper());
    }

    void SetUp() override
    {
        // SIGTERM as the stop signal with a 300 ms timeout; individual tests override
        // nStopTimeout.
        m_Config.strFullName = "Store@Zone1";
        m_Config.strRunFile = m_TempDir.File("LaunchServer.run");
        m_Config.nStopSignal = SIGTERM;
        m_Config.nStopTimeout = 300;
    }

    void TearDown() override
    {
        m_Processes.clear(); // kills and reaps every group
        // The forked children are not CTestProcess objects, so they are killed here by their
        // recorded pids, and any remaining children are then reaped.
        KillSideProcesses(m_ExtraPids);
        ReapStrayChildren({});
    }

    // A process in a group of its own, as the launch server runs its server.
    pid_t Spawn(const std::vector<std::string>& arguments)
    {
        // Standard output and standard error of every spawned process are appended to one shared
        // server.log. Because each process gets its own group, its pid is also its group id, which
        // makes a signal to -pid reach the whole group.
        m_Processes.push_back(std::make_unique<CTestProcess>());
        EXPECT_TRUE(m_Processes.back()->Start({.Arguments = arguments,
                                               .strStdout = m_strServerLog,
                                               .strStderr = m_strServerLog,
                                               .bAppend = true,
                                               .bOwnGroup = true}));
        return m_Processes.back()->GetPid();
    }

    // A target that listens once its signal handling is set up, and its
    // forked child; both are running when this returns.
    pid_t SpawnListeningTarget(std::vector<std::string> arguments, pid_t& nChildPid)
    {
        const int nPort = FreeLoopbackPort();
        const std::string strChildPidFile = m_TempDir.File("child.pid");
        arguments.insert(arguments.end(),
                         {"--listen", std::to_string(nPort), "--fork-child", strChildPidFile});
        arguments.insert(arguments.begin(), GetTargetProgram());
        const pid_t nPid = Spawn(arguments);
        // The target listens only after its signal handling is set up, so once the port is open,
        // an --ignore-term flag is already in effect before any stop begins.
        EXPECT_TRUE(WaitFor([&] { return IsPortOpen(nPort); }, 10s))
            << ReadWholeFile(m_strServerLog);
        EXPECT_TRUE(WaitFor([&] { return ReadPidFile(strChildPidFile) > 0; }, 10s));
        nChildPid = ReadPidFile(strChildPidFile);
        // Kept for TearDown, since the forked child is not owned by a CTestProcess.
        m_ExtraPids.push_back(nChildPid);
        return nPid;
    }

    void WriteRecord(const tagRunRecord& record)
    {
        std::string strError;
        ASSERT_TRUE(WriteRunFile(m_Config.strRunFile, record, strError)) << strError;
    }

    bool RunFileExists() const { return ::access(m_Config.strRunFile.c_str(), F_OK) == 0; }

    ELeftoverOutcome StopLeftover(int hSignalFd = -1)
    {
        // The default of -1 passes no signal fd; StopSignalWhileWaitingKillsAtOnce passes one so
        // that a signal can cut the stop short.
        return StopLeftoverServer(m_Config, hSignalFd, m_ProcessOperations);
    }

    // Signals that went anywhere but to the group or the processes named.
    std::vector<std::string> KillsOutside(pid_t nGroup, const std::vector<pid_t>& pids) const
    {
        std::vector<std::string> strays;
        for (const auto& kill : m_ProcessOperations.GetKills())
            if (kill.nPid != -nGroup &&
                std::find(pids.begin(), pids.end(), kill.nPid) == pids.end())
                strays.push_back("signal " + std::to_string(kill.nSignal) + " to " +
                                 std::to_string(kill.nPid));
        return strays;
    }

    std::string Log() { return m_Log.Text(); }

    // First, so that it still listens while the rest is torn down.
    CLaunchLogCapture m_Log;
    CTempDir m_TempDir;
    // Built from m_TempDir, which is declared above it and so is already constructed.
    const std::string m_strServerLog = m_TempDir.File("server.log");
    tagLaunchServerConfig m_Config;
    // Records every kill that StopLeftoverServer sends, and can be told to refuse chosen signals.
    CFaultyProcessOperations m_ProcessOperations;
    std::vector<std::unique_ptr<CTestProcess>> m_Processes;
    std::vector<pid_t> m_ExtraPids;
};

TEST_F(LeftoverServerTest, NoRunFileNoRunFileKeyNothingToDo)
{
    // A missing file and an empty run-file path both end in Nothing, and neither writes any log
    // line.
    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Nothing);
    m_Config.strRunFile.clear();
    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Nothing);
    EXPECT_EQ(Log(), "");
}

struct tagIgnoredCase
{
    const char* szName;
    enum
    {
        Garbage,
        PidOne,
        DeadPid,
        OtherStartTime,
        OtherBoot,
    } nKind;
    const char* szExpectedLog;
};

class IgnoredRunFileTest : public LeftoverServerTest,
                           public ::testing::WithParamInterface<tagIgnoredCase>
{
};

TEST_P(IgnoredRunFileTest, IsRemovedWithALogLineAndNothingIsSignalled)
{
    const tagIgnoredCase& testCase = GetParam();
    // A live process that must come through untouched wherever the file names one.
    const pid_t nLivePid = Spawn({"/bin/sleep", "100"});
    tagRunRecord record;
    ASSERT_TRUE(MakeRunRecord(nLivePid, record));
    // Each case changes one thing. Garbage writes bytes that are not a run file. PidOne names pid
    // 1. DeadPid records a real process that is then killed. OtherStartTime adds one to the
    // recorded start time. OtherBoot replaces the boot id.
    switch (testCase.nKind)
    {
    case tagIgnoredCase::Garbage:
        WriteWholeFile(m_Config.strRunFile, "\x7f"
                                            "ELF and then some\n");
        break;
    case tagIgnoredCase::PidOne:
        record.Server.nPid = 1;
        WriteWholeFile(m_Config.strRunFile, FormatRunRecord(record));
        break;
    case tagIgnoredCase::DeadPid:
    {
        const pid_t nDeadPid = Spawn({"/bin/sleep", "100"});
        ASSERT_TRUE(MakeRunRecord(nDeadPid, record));
        m_Processes.back()->Kill();
        WriteRecord(record);
        break;
    }
    case tagIgnoredCase::OtherStartTime:
        record.Server.nStartTime += 1;
        WriteRecord(record);
        break;
    case tagIgnoredCase::OtherBoot:
        record.strBootId = "00000000-0000-0000-0000-000000000000";
        WriteRecord(record);
        break;
    }

    // Every case must end in Nothing, remove the file, record no kill and leave the live process
    // running.
    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Nothing) << Log();
    EXPECT_FALSE(RunFileExists());
    EXPECT_NE(Log().find(m_Config.strRunFile + ": " + testCase.szExpectedLog), std::string::npos)
        << Log();
    EXPECT_NE(Log().find("run file ignored and removed"), std::string::npos) << Log();
    EXPECT_TRUE(ProcessExists(nLivePid))
        << "a process the run file did not truly name was signalled";
    EXPECT_TRUE(m_ProcessOperations.GetKills().empty());
}

INSTANTIATE_TEST_SUITE_P(
    RunFiles, IgnoredRunFileTest,
    ::testing::Values(tagIgnoredCase{"Garbage", tagIgnoredCase::Garbage, "not a run file: line 1"},
                      tagIgnoredCase{"PidOne", tagIgnoredCase::PidOne,
                                     "not a run file: pid \"1\" is not a process id above 1"},
                      tagIgnoredCase{"DeadPid", tagIgnoredCase::DeadPid, "server pid"},
                      tagIgnoredCase{"OtherStartTime", tagIgnoredCase::OtherStartTime, "pid"},
                      tagIgnoredCase{"OtherBoot", tagIgnoredCase::OtherBoot,
                                     "written before the machine was last started"}),
    [](const auto& info) { return std::string(info.param.szName); });

// A run file that someone else could have written would let them have a
// root launch server signal any process group: it is refused, named, left in
// place, and nothing at all is signalled.
TEST_F(LeftoverServerTest, PlantedRunFileIsRefusedAndNothingIsSignalled)
{
    const pid_t nLivePid = Spawn({"/bin/sleep", "100"});
    tagRunRecord record;
    ASSERT_TRUE(MakeRunRecord(nLivePid, record));
    for (EPlanting nPlanting :
         {EPlanting::WritableByOthers, EPlanting::SymbolicLink, EPlanting::OtherOwner})
    {
        ::unlink(m_Config.strRunFile.c_str());
        const std::string strWhyNot =
            PlantFile(m_Config.strRunFile, FormatRunRecord(record), nPlanting);
        // PlantFile returns a reason when it cannot make this kind of planting here; that kind is
        // then skipped, with a line printed.
        if (!strWhyNot.empty())
        {
            std::cout << "not tried: " << GetPlantingComplaint(nPlanting) << ": " << strWhyNot
                      << "\n";
            continue;
        }
        EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Nothing) << Log();
        EXPECT_TRUE(m_ProcessOperations.GetKills().empty())
            << GetPlantingComplaint(nPlanting) << ": a planted run file was acted on";
        EXPECT_TRUE(ProcessExists(nLivePid));
        struct stat info
        {
        };
        // lstat checks a symbolic link itself, not its target.
        EXPECT_EQ(::lstat(m_Config.strRunFile.c_str(), &info), 0) << "the planted file is gone";
        EXPECT_NE(Log().find(m_Config.strRunFile + ": " + GetPlantingComplaint(nPlanting)),
                  std::string::npos)
            << Log();
        EXPECT_NE(Log().find("refusing to act on this run file: nothing is signalled"),
                  std::string::npos)
            << Log();
    }
}

TEST_F(LeftoverServerTest, DeadAndReusedPidsAreToldApart)
{
    // The two cases above end in the same outcome; the log says which one it was.
    const pid_t nLivePid = Spawn({"/bin/sleep", "100"});
    tagRunRecord record;
    ASSERT_TRUE(MakeRunRecord(nLivePid, record));
    // A start time off by one makes the live pid count as another process. After the kill, the
    // restored start time makes the same pid count as no longer running.
    record.Server.nStartTime += 1;
    WriteRecord(record);
    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Nothing);
    EXPECT_NE(Log().find("pid " + std::to_string(nLivePid) + " is another process now"),
              std::string::npos)
        << Log();

    m_Processes.back()->Kill();
    record.Server.nStartTime -= 1;
    WriteRecord(record);
    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Nothing);
    EXPECT_NE(Log().find("server pid " + std::to_string(nLivePid) + " is no longer running"),
              std::string::npos)
        << Log();
}

TEST_F(LeftoverServerTest, RunFileOfALaunchServerThatStillRunsIsLeftAlone)
{
    const pid_t nServerPid = Spawn({"/bin/sleep", "100"});
    const pid_t nOwnerPid = Spawn({"/bin/sleep", "100"});
    tagRunRecord record;
    tagRunRecord owner;
    ASSERT_TRUE(MakeRunRecord(nServerPid, record));
    ASSERT_TRUE(MakeRunRecord(nOwnerPid, owner));
    // The owner field names a second live process, so the run file looks as if it were written by
    // a launch server that still runs. The outcome is OtherOwner, and the file is kept.
    record.Owner = owner.Server;
    WriteRecord(record);

    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::OtherOwner);
    EXPECT_TRUE(RunFileExists());
    EXPECT_TRUE(ProcessExists(nServerPid));
    EXPECT_TRUE(m_ProcessOperations.GetKills().empty());
    EXPECT_NE(Log().find("the launch server pid " + std::to_string(nOwnerPid) +
                         " that wrote this run file still runs"),
              std::string::npos)
        << Log();
}

struct tagStopCase
{
    const char* szName;
    std::vector<std::string> Arguments;
    // Whether the stop must escalate to SIGKILL; the log check and the chosen stop timeout both
    // follow it.
    bool bExpectKill;
};

class LeftoverStopTest : public LeftoverServerTest,
                         public ::testing::WithParamInterface<tagStopCase>
{
};

TEST_P(LeftoverStopTest, WholeGroupIsGoneAndTheRunFileRemoved)
{
    const tagStopCase& testCase = GetParam();
    // 300 ms when the stop signal is ignored, so SIGKILL comes soon. 30000 ms when the target ends
    // on SIGTERM, so a slow run cannot reach SIGKILL by timeout.
    m_Config.nStopTimeout = testCase.bExpectKill ? 300 : 30000;
    pid_t nChildPid = -1;
    const pid_t nPid = SpawnListeningTarget(testCase.Arguments, nChildPid);
    tagRunRecord record;
    ASSERT_TRUE(MakeRunRecord(nPid, record));
    WriteRecord(record);

    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::Stopped) << Log();
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_FALSE(ProcessExists(nChildPid)) << "the leftover's forked child survived";
    EXPECT_FALSE(RunFileExists());
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("server pid " + std::to_string(nPid) + " named by the run file " +
                          m_Config.strRunFile + " still runs"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("sending SIGTERM to process group " + std::to_string(nPid)),
              std::string::npos)
        << strLog;
    // "sending SIGKILL" must appear if and only if the case expects a kill.
    EXPECT_EQ(strLog.find("sending SIGKILL") != std::string::npos, testCase.bExpectKill) << strLog;
    EXPECT_NE(strLog.find("leftover server pid " + std::to_string(nPid) + " is gone"),
              std::string::npos)
        << strLog;
    // Every signal went to the group or to the two processes it holds.
    EXPECT_EQ(KillsOutside(nPid, {nPid, nChildPid}), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LeftoverStopTest,
    ::testing::Values(
        tagStopCase{"EndsOnTheStopSignal", {}, false},
        tagStopCase{"ChildIgnoresTheStopSignal", {"--child-ignores-term"}, true},
        tagStopCase{"BothIgnoreTheStopSignal", {"--ignore-term", "--child-ignores-term"}, true}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(LeftoverServerTest, StopSignalWhileWaitingKillsAtOnce)
{
    m_Config.nStopTimeout = 60000;
    pid_t nChildPid = -1;
    const pid_t nPid = SpawnListeningTarget({"--ignore-term", "--child-ignores-term"}, nChildPid);
    tagRunRecord record;
    ASSERT_TRUE(MakeRunRecord(nPid, record));
    WriteRecord(record);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigset_t previous;
    // SIGUSR1 is blocked and read through the signalfd, so raising it leaves it pending instead of
    // triggering its default action. It is raised before the stop starts, so it is already waiting
    // when the stop begins.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &signals, &previous), 0);
    const int hSignalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    ASSERT_GE(hSignalFd, 0);
    ::raise(SIGUSR1);

    // Far below the 60 s stop timeout: only the signal can end it in time.
    EXPECT_EQ(StopLeftover(hSignalFd), ELeftoverOutcome::ExitRequested) << Log();
    ::close(hSignalFd);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_FALSE(ProcessExists(nPid));
    EXPECT_FALSE(ProcessExists(nChildPid));
    EXPECT_NE(Log().find("SIGUSR1 received while stopping the leftover server"), std::string::npos)
        << Log();
    EXPECT_EQ(KillsOutside(nPid, {nPid, nChildPid}), std::vector<std::string>());
}

// A leftover that became another user refuses every signal: the launch
// server gives up after the bounded wait, says so, and goes on without it.
TEST_F(LeftoverServerTest, LeftoverThatRefusesEveryKillIsLeftBehindWithAnError)
{
    // The 100 ms timeout only shortens the SIGTERM wait. The 5000 ms that the expected log line
    // gives after SIGKILL does not follow nStopTimeout.
    m_Config.nStopTimeout = 100;
    pid_t nChildPid = -1;
    const pid_t nPid = SpawnListeningTarget({}, nChildPid);
    tagRunRecord record;
    ASSERT_TRUE(MakeRunRecord(nPid, record));
    WriteRecord(record);
    // Both signals now fail, so the leftover and its child keep running through the whole stop.
    m_ProcessOperations.RefuseKills({SIGTERM, SIGKILL});

    EXPECT_EQ(StopLeftover(), ELeftoverOutcome::StillThere) << Log();
    EXPECT_TRUE(ProcessExists(nPid));
    EXPECT_TRUE(ProcessExists(nChildPid));
    EXPECT_NE(Log().find("leftover server pid " + std::to_string(nPid) +
                         " is still there 5000 ms after SIGKILL; going on without it"),
              std::string::npos)
        << Log();
    const auto& kills = m_ProcessOperations.GetKills();
    ASSERT_FALSE(kills.empty());
    // The stop began with SIGTERM and ended with SIGKILL.
    EXPECT_EQ(kills.front().nSignal, SIGTERM);
    EXPECT_EQ(kills.back().nSignal, SIGKILL);
    EXPECT_EQ(KillsOutside(nPid, {nPid, nChildPid}), std::vector<std::string>());
}
} // namespace
