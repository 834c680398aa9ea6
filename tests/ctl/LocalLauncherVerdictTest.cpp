// check's verdict when a launcher runs on this machine: it comes first, but
// for a launcher at StartOK with nothing marked over servers that all run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctl/CtlExitCode.h"
#include "ctl/GroupVerdict.h"
#include "ctl/LocalLauncher.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

namespace quillmoor::ctl
{
namespace
{
// Each case sets up a report as the servers' states left it, plus what was seen of a launcher on
// this machine. It then gives the verdict, exit code and problem text expected after
// JudgeLocalLauncher.
struct tagVerdictCase
{
    const char* szName;
    std::string strVerdictBefore; // what the servers' states gave
    int nExitBefore;
    bool bRuns;
    // Zero is the value used in the case that has no pid in the single-instance block.
    uint32_t nProcessId;
    // False when no progress block was read; nStage is then not looked at in these cases.
    bool bProgress;
    int32_t nStage;
    // When true, one stall mark is pushed into the launcher's marks before judging.
    bool bStalled;
    std::string strVerdict;
    int nExitCode;
    std::string strProblemPiece; // in the first problem line; empty: no new problem
};

TEST(LocalLauncherVerdict, ALauncherHereComesFirst)
{
    // In these cases, a launcher that does not run leaves the report as it was. A running launcher
    // turns the verdict into launcherRuns, except at StartOK with no mark over a "running"
    // verdict, or at StartOK with pid 0.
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
        // The report starts with one server problem. A new launcher problem must then be inserted
        // in front of it, giving a size of 2.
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
        // An empty piece means the problem list must stay exactly the single server problem.
        if (Case.strProblemPiece.empty())
            EXPECT_EQ(Report.Problems, std::vector<std::string>{"a problem of a server"})
                << Case.szName;
        else
        {
            ASSERT_EQ(Report.Problems.size(), 2u) << Case.szName;
            EXPECT_NE(Report.Problems.front().find(Case.strProblemPiece), std::string::npos)
                << Case.szName << ": " << Report.Problems.front();
            // An rfind starting at position 0 is a starts-with test: the verdict text must open
            // with the launcher sentence.
            EXPECT_EQ(Report.strVerdictText.rfind("not ready: a launcher runs on this machine", 0),
                      0u)
                << Case.szName;
        }
    }
}
// Every mark of the progress block is a line of its own, named by its kind.
TEST(LocalLauncherMarks, StallFallBackAndDegradedAreEachNamed)
{
    // Epoch milliseconds; the timestamps below lie 1 to 3 s before it.
    constexpr int64_t kNow = 1'800'000'000'000;
    // A valid view at stage Starting with two Closed servers in the start flow (index 0). Gate is
    // also marked degraded in state 5 since 2 s ago.
    status::tagProgressView View;
    View.bValid = true;
    View.nStage = LaunchStage::Starting;
    status::tagProgressServer Store;
    Store.strName = "Store@Zone1";
    Store.nState = 5;
    status::tagProgressServer Gate;
    Gate.strName = "Gate@Zone1";
    Gate.nState = 5;
    Gate.nDegraded = PROGRESS_DEGRADED_STATE;
    Gate.nDegradedState = 5;
    Gate.nDegradedSince = kNow - 2'000;
    View.Flows[0].nCount = 2;
    View.Flows[0].Servers = {Store, Gate};
    // The stall names Gate at order 1, and the fall-back names Store at order 0.
    View.Stall = status::tagProgressStall{PROGRESS_FLOW_START, 1, 5, 2, kNow - 3'000, "Gate@Zone1"};
    View.FallBack =
        status::tagProgressStall{PROGRESS_FLOW_START, 0, 5, 2, kNow - 1'000, "Store@Zone1"};

    // One mark per kind, in the order stall, fallBack, degraded. The fall-back text names Store's
    // start order, and the degraded mark also carries a JSON object.
    const std::vector<tagLauncherMark> Marks = CollectLauncherMarks(View, kNow);
    ASSERT_EQ(Marks.size(), 3u);
    EXPECT_EQ(Marks[0].strKind, "stall");
    EXPECT_EQ(Marks[1].strKind, "fallBack");
    EXPECT_NE(Marks[1].strText.find("Store@Zone1 (start order 0), passed by the start"),
              std::string::npos)
        << Marks[1].strText;
    EXPECT_EQ(Marks[2].strKind, "degraded");
    EXPECT_NE(Marks[2].strText.find("Gate@Zone1"), std::string::npos) << Marks[2].strText;
    EXPECT_TRUE(Marks[2].Json.is_object());
}
} // namespace
} // namespace quillmoor::ctl
