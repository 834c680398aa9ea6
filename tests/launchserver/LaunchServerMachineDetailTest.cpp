// What quillmoor-ctl learns from a detail request: the state and since when,
// the pid, the tries, and the last failure with its cause and the server's
// last words, which outlives the launch server itself.
#include <optional>

#include <sys/stat.h>

#include "launchserver/FailureRecord.h"
#include "launchserver/LaunchServerMachineFixture.h"
#include "support/launchserver/PlantedFile.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;

namespace
{
// Sender for detail requests only; it never sends a launch command, so no state report may ever go
// to it.
const char* const kOperator = "Operator";

// Reads the detail fields in WaitToStart, StartOK and Closed for one server, and checks that
// detail requests produce no state reports.
TEST_F(LaunchServerMachineTest, DetailRequestIsAnsweredWithADetailReplyOnly)
{
    // Taken before Build, so every state_since must be at or after it; both are Unix milliseconds.
    const int64_t nBuiltAt = GetUnixMilliseconds();
    UseListeningTarget({});
    Build();
    auto fields = RequestDetail(kOperator);
    EXPECT_EQ(Detail(fields, "state"), "1");
    EXPECT_EQ(Detail(fields, "state_name"), "WaitToStart");
    // Detail gives "(none)" for a missing key, so this passes whether the field is left out or
    // says so.
    EXPECT_EQ(Detail(fields, "pid"), "(none)");
    EXPECT_EQ(Detail(fields, "start_tries"), "0");
    EXPECT_EQ(Detail(fields, "last_failure"), "(none)");
    EXPECT_GE(std::stoll(Detail(fields, "state_since")), nBuiltAt);

    Send(LAUNCH_COMMAND_START);
    ASSERT_TRUE(RunUntilState(ServerState::StartOK, 5s)) << LogText();
    // Read once StartOK is seen, so state_since cannot be later; with nBuiltAt it brackets the
    // field.
    const int64_t nStartOkBy = GetUnixMilliseconds();
    fields = RequestDetail(kOperator);
    EXPECT_EQ(Detail(fields, "state"), "3");
    EXPECT_EQ(Detail(fields, "pid"), std::to_string(m_pMachine->GetServerPid()));
    EXPECT_EQ(Detail(fields, "start_tries"), "1");
    EXPECT_EQ(Detail(fields, "ready_check"),
              "a connection to 127.0.0.1 port " + std::to_string(m_Config.nReadyPort));
    EXPECT_GE(std::stoll(Detail(fields, "state_since")), nBuiltAt);
    EXPECT_LE(std::stoll(Detail(fields, "state_since")), nStartOkBy);

    Send(LAUNCH_COMMAND_CLOSE);
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    fields = RequestDetail(kOperator);
    EXPECT_EQ(Detail(fields, "state"), "5");
    EXPECT_EQ(Detail(fields, "pid"), "(none)");
    // The close was asked for by CLOSE, so it must not be recorded as a failure.
    EXPECT_EQ(Detail(fields, "last_failure"), "(none)") << "a close that was asked for failed";
    // Asking for details makes nobody a launcher: no state report, asked or unasked.
    EXPECT_TRUE(m_Sink.GetStatesFor(kOperator).empty());
    // Only the launcher gets reports, one per state change; the three detail requests add none.
    EXPECT_EQ(m_Sink.GetStatesFor(kLauncher), (TStates{ServerState::Starting, ServerState::StartOK,
                                                       ServerState::Closing, ServerState::Closed}));
}

// One way a start can fail, and the detail fields it must leave behind.
struct tagFailureCase
{
    const char* szName;
    std::vector<std::string> Arguments; // PORT: the readiness check's port; empty: no such program
    // PORT as above; "(none)": the key is left out.
    const char* szCause;
    // szExit, szCheck and szOutput must equal last_failure_exit, last_failure_check and
    // last_output exactly, while szCause is only compared as a prefix of last_failure.
    const char* szExit;
    const char* szCheck;
    const char* szOutput;
};

class LastFailureTest : public LaunchServerMachineTest,
                        public ::testing::WithParamInterface<tagFailureCase>
{
protected:
    // Puts the ready port chosen at run time in place of PORT; meaningful only after nReadyPort is
    // set.
    std::string WithPort(std::string strText) const
    {
        return Replace(strText, "PORT", std::to_string(m_Config.nReadyPort));
    }
};

TEST_P(LastFailureTest, CauseExitCheckAndOutputAreKeptAndSurviveARestart)
{
    const tagFailureCase& testCase = GetParam();
    // The file starts with an earlier run's line, which no case expects as last_output, so
    // last_output must come from this start only.
    const std::string strOutput = m_TempDir.File("server.log");
    WriteWholeFile(strOutput, "an earlier run\n");
    m_Config.strOutput = strOutput;
    // A 300 ms start timeout keeps NeverReady short; its expected cause names the same 300 ms.
    m_Config.nStartTimeout = 300;
    m_Config.nReadyCheck = EReadyCheck::TcpPort;
    m_Config.nReadyPort = FreeLoopbackPort();
    std::vector<std::string> arguments = testCase.Arguments;
    for (std::string& strArgument : arguments)
        strArgument = WithPort(strArgument);
    // An empty argument list marks CannotRun: a program path that does not exist replaces the
    // target.
    if (testCase.Arguments.empty())
        m_Config.Arguments = {"/nonexistent/server"};
    else
        UseTarget(arguments);
    Build();

    Send(LAUNCH_COMMAND_START);
    // Every case ends in Closed, whether the server failed while starting or after StartOK.
    ASSERT_TRUE(RunUntilState(ServerState::Closed, 5s)) << LogText();
    // Every recorded failure time must be at or before this moment, in both passes.
    const int64_t nClosedBy = GetUnixMilliseconds();
    // The first pass reads the failure from the machine that saw it, the second from a machine
    // rebuilt from the files it left; each pass rebuilds once more and checks the state the new
    // machine comes up in.
    for (int nLife = 0; nLife < 2; ++nLife)
    {
        const auto fields = RequestDetail(kOperator);
        const std::string strLife = nLife == 0 ? "first life" : "after the restart";
        EXPECT_EQ(Detail(fields, "last_failure").substr(0, WithPort(testCase.szCause).size()),
                  WithPort(testCase.szCause))
            << strLife;
        EXPECT_EQ(Detail(fields, "last_failure_exit"), testCase.szExit) << strLife;
        EXPECT_EQ(Detail(fields, "last_failure_check"), WithPort(testCase.szCheck)) << strLife;
        EXPECT_EQ(Detail(fields, "last_output"), testCase.szOutput) << strLife;
        EXPECT_EQ(Detail(fields, "last_failure_try"), "1") << strLife;
        EXPECT_LE(std::stoll(Detail(fields, "last_failure_at")), nClosedBy) << strLife;
        // The launch server ends (AutoExit) and a fresh one takes its place:
        // after a failed start with the same file, it does not start again by itself.
        m_pLoop.reset();
        m_pMachine.reset();
        Build();
        // Only AbortAfterStartOk comes back in WaitToStart; every other case failed before
        // StartOK, and a machine built with the same run file stays Closed.
        EXPECT_EQ(m_pMachine->GetState(), std::string(testCase.szName) == "AbortAfterStartOk"
                                              ? ServerState::WaitToStart
                                              : ServerState::Closed);
    }
    struct stat info
    {
    };
    // The failure file's path comes from the run file's; it must exist and be readable and
    // writable by its owner only.
    ASSERT_EQ(::stat(GetFailureFile(m_Config.strRunFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LastFailureTest,
    ::testing::Values(
        tagFailureCase{
            "ExitCodeWhileStarting",
            {"--say", "config error on line 7", "--exit-after", "100", "--exit-code", "3"},
            "exited with code 3",
            "3",
            "nothing accepted on 127.0.0.1 port PORT",
            "config error on line 7"},
        tagFailureCase{"AbortAfterStartOk",
                       {"--say", "about to crash", "--listen", "PORT", "--crash-after", "400"},
                       "killed by SIGABRT",
                       "SIGABRT",
                       "(none)",
                       "about to crash"},
        tagFailureCase{"NeverReady",
                       {"--say", "waiting for the database"},
                       "readiness check failed: port PORT not accepting after 300 ms",
                       "(none)",
                       "nothing accepted on 127.0.0.1 port PORT",
                       "waiting for the database"},
        tagFailureCase{"CannotRun",
                       {},
                       "cannot start: cannot run /nonexistent/server: No such file or directory",
                       "(none)",
                       "(none)",
                       "(none)"}),
    [](const auto& info) { return std::string(info.param.szName); });

// Each case leaves a failure file that a fresh machine must reject: no last failure in the detail
// reply, and a log line naming the file and the reason.
TEST_F(LaunchServerMachineTest, PlantedOrBrokenFailureFileIsIgnoredWithALogLine)
{
    tagFailureRecord planted;
    planted.strCause = "exited with code 99";
    // Record content that would show up as last_failure if the file were accepted.
    planted.nAtMs = 1;
    const std::string strFailureFile = GetFailureFile(m_Config.strRunFile);
    const struct
    {
        const char* szName;
        std::string strText;
        // nullopt: written as an ordinary file; otherwise PlantFile sets up the named problem.
        std::optional<EPlanting> nPlanting;
        std::string strExpectedLog;
    } kCases[] = {
        {"Corrupt", "cause=exited with code 99\nat=1\n", std::nullopt, "not a failure record"},
        {"WritableByOthers", FormatFailureRecord(planted), EPlanting::WritableByOthers,
         GetPlantingComplaint(EPlanting::WritableByOthers)},
        {"SymbolicLink", FormatFailureRecord(planted), EPlanting::SymbolicLink,
         GetPlantingComplaint(EPlanting::SymbolicLink)},
        {"OtherOwner", FormatFailureRecord(planted), EPlanting::OtherOwner,
         GetPlantingComplaint(EPlanting::OtherOwner)},
    };
    for (const auto& testCase : kCases)
    {
        ::unlink(strFailureFile.c_str());
        if (!testCase.nPlanting)
            WriteWholeFile(strFailureFile, testCase.strText);
        else if (const std::string strWhyNot =
                     PlantFile(strFailureFile, testCase.strText, *testCase.nPlanting);
                 !strWhyNot.empty())
        {
            std::cout << "not tried: " << testCase.szName << ": " << strWhyNot << "\n";
            continue;
        }
        m_pLoop.reset();
        m_pMachine.reset();
        Build();
        EXPECT_EQ(Detail(RequestDetail(kOperator), "last_failure"), "(none)") << testCase.szName;
        // The log line must give the file path followed by the expected complaint.
        EXPECT_TRUE(LogContains(strFailureFile + ": " + testCase.strExpectedLog))
            << testCase.szName << "\n"
            << LogText();
    }
}
} // namespace
