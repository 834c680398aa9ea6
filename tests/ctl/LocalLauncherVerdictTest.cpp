// check's verdict when a launcher runs on this machine: it comes first, but
// for a launcher at StartOK with nothing marked over servers that all run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl/CtlExitCode.h"
#include "ctl/GroupVerdict.h"
#include "protocol/LaunchStage.h"

namespace quillmoor::ctl
{
namespace
{
struct tagVerdictCase
{
    const char* szName;
    std::string strVerdictBefore; // what the servers' states gave
    int nExitBefore;
    bool bRuns;
    uint32_t nProcessId;
    bool bProgress;
    int32_t nStage;
    bool bStalled;
    std::string strVerdict;
    int nExitCode;
    std::string strProblemPiece; // in the first problem line; empty: no new problem
};

TEST(LocalLauncherVerdict, ALauncherHereComesFirst)
{
    const std::vector<tagVerdictCase> cases = {
        {"none runs", "ready", ExitCode::Ok, false, 0, false, 0, false, "ready", ExitCode::Ok, ""},
        {"stalled over waiting servers", "ready", ExitCode::Ok, true, 4711, true,
         LaunchStage::Starting, true, "launcherRuns", ExitCode::LauncherRuns,
         "a launcher runs on this machine (pid 4711, stage Starting (2)"},
        {"the stall is named", "notReady", ExitCode::NotReady, true, 4711, true,
         LaunchStage::Starting, true, "launcherRuns", ExitCode::LauncherRuns,
         "; stall: the start stands still at Gate@Zone1"},
        {"its pid is the way out", "noAnswer", ExitCode::NoAnswer, true, 4711, true,
         LaunchStage::NotYetReady, false, "launcherRuns", ExitCode::LauncherRuns,
         "end it first: kill -TERM 4711 and wait until it has ended"},
        {"at StartOK over running servers", "running", ExitCode::Ok, true, 4711, true,
         LaunchStage::StartOK, false, "running", ExitCode::Ok, ""},
        {"at StartOK with a mark", "running", ExitCode::Ok, true, 4711, true, LaunchStage::StartOK,
         true, "launcherRuns", ExitCode::LauncherRuns, "stall:"},
        {"at StartOK over servers that do not all run", "notReady", ExitCode::NotReady, true, 4711,
         true, LaunchStage::StartOK, false, "launcherRuns", ExitCode::LauncherRuns, "pid 4711"},
        {"at StartOK, no pid in the single-instance block", "running", ExitCode::Ok, true, 0, true,
         LaunchStage::StartOK, false, "running", ExitCode::Ok, ""},
        {"a pid without a progress block", "running", ExitCode::Ok, true, 4711, false, 0, false,
         "launcherRuns", ExitCode::LauncherRuns, "stage unknown (no progress block)"},
    };
    for (const tagVerdictCase& Case : cases)
    {
        tagGroupReport Report;
        Report.strVerdict = Case.strVerdictBefore;
        Report.strVerdictText = "as the servers say";
        Report.nExitCode = Case.nExitBefore;
        Report.Problems = {"a problem of a server"};
        Report.bLocalLauncherLooked = true;
        Report.LocalLauncher.bRuns = Case.bRuns;
        Report.LocalLauncher.nProcessId = Case.nProcessId;
        Report.LocalLauncher.bProgress = Case.bProgress;
        Report.LocalLauncher.nStage = Case.nStage;
        if (Case.bStalled)
            Report.LocalLauncher.Marks.push_back(
                {"stall", "the start stands still at Gate@Zone1 (order 1)", nullptr});
        JudgeLocalLauncher(Report, 0);
        EXPECT_EQ(Report.strVerdict, Case.strVerdict) << Case.szName;
        EXPECT_EQ(Report.nExitCode, Case.nExitCode) << Case.szName;
        if (Case.strProblemPiece.empty())
            EXPECT_EQ(Report.Problems, std::vector<std::string>{"a problem of a server"})
                << Case.szName;
        else
        {
            ASSERT_EQ(Report.Problems.size(), 2u) << Case.szName;
            EXPECT_NE(Report.Problems.front().find(Case.strProblemPiece), std::string::npos)
                << Case.szName << ": " << Report.Problems.front();
            EXPECT_EQ(Report.strVerdictText.rfind("not ready: a launcher runs on this machine", 0),
                      0u)
                << Case.szName;
        }
    }
}
} // namespace
} // namespace quillmoor::ctl
