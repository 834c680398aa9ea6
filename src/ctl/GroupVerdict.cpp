/*
 * Turns a filled report into problems, a verdict word, its text and an exit code. JudgeForStart
 * serves check: it takes the file problems and lists every server that was not asked or did not
 * answer. Only when all answered does it compare their states as a launcher would, through
 * JudgeStates, LauncherOutcome and advice for each server. JudgeLocalLauncher then runs on that
 * result and can replace the verdict when a launcher already runs here. JudgeAnswers serves status
 * and looks only at whether each server answered.
 */
#include "ctl/GroupVerdict.h"

#include <algorithm>

#include "ctl/CtlExitCode.h"
#include "flows/ServerState.h"
#include "protocol/LaunchStage.h"
#include "status/StatusFormat.h"

namespace quillmoor::ctl
{
namespace
{
// What the launcher's NotYetReady pass would make of these states.
enum class EOutcome
{
    WaitToStart,
    StartOK,
    NotYetReady,
};

// Every row's pView must be set; JudgeStates, the only caller, runs only after JudgeForStart found
// no silent server. If all start-flow rows wait, the outcome is WaitToStart whatever the rest is:
// start A, B waiting and close-only C at StartOK give WaitToStart. Otherwise all close-flow rows
// at StartOK give StartOK, and anything else gives NotYetReady.
EOutcome LauncherOutcome(const std::vector<tagServerRow>& Rows)
{
    bool bAnyInStart = false;
    bool bStartFlowWaits = true;
    bool bCloseFlowRuns = true;
    for (const tagServerRow& Row : Rows)
    {
        const int32_t nState = Row.pView->nState;
        if (Row.Server.nStartOrder >= 0)
        {
            bAnyInStart = true;
            bStartFlowWaits = bStartFlowWaits && nState == ServerState::WaitToStart;
        }
        if (Row.Server.nCloseOrder >= 0)
            bCloseFlowRuns = bCloseFlowRuns && nState == ServerState::StartOK;
    }
    if (bAnyInStart && bStartFlowWaits)
        return EOutcome::WaitToStart;
    return bCloseFlowRuns ? EOutcome::StartOK : EOutcome::NotYetReady;
}

std::string AdviceFor(const std::string& strName, const tagServerView& View)
{
    // The last failure, when there is one, is escaped before it goes into the advice text.
    const std::string strFailure = protocol::FindDetail(View.Detail, "last_failure");
    switch (View.nState)
    {
    case ServerState::StartOK:
        return "runs (StartOK) while others do not: close it first (quillmoor-ctl close --exit " +
               strName + ") so that its launch server comes back waiting to be started";
    case ServerState::Starting:
        return "is being started (Starting), by another launcher or an earlier run: wait until "
               "it runs, or close it (quillmoor-ctl close --exit " +
               strName + ")";
    case ServerState::Closing:
        return "is being closed (Closing): wait for Closed, then quillmoor-ctl exit " + strName +
               " so that its launch server comes back waiting to be started";
    case ServerState::Closed:
        // For Closed, a last failure adds both the pointer to status and the retry step; without
        // one, only the exit advice is given.
        return "is Closed" +
               (strFailure.empty() ? std::string()
                                   : " (last failure: " + status::EscapeText(strFailure) +
                                         "; quillmoor-ctl status tells more)") +
               ", which holds until its launch server starts again: quillmoor-ctl exit " + strName +
               " (under systemd it comes back waiting to be started; else start it "
               "again)" +
               (strFailure.empty()
                    ? std::string()
                    : "; after a failed start it comes back Closed while its file is unchanged: "
                      "fix the cause, then quillmoor-ctl retry " +
                          strName);
    default:
        // Any other state number gets one general line, with the state put into words by
        // DescribeServerState.
        return "reports " + status::DescribeServerState(View.nState) +
               ", which no launcher walks past: start its launch server again";
    }
}

std::string StatesList(const std::vector<tagServerRow>& Rows)
{
    std::string strList;
    for (const tagServerRow& Row : Rows)
        strList += (strList.empty() ? "" : ", ") + Row.Server.strFullName + " " +
                   status::DescribeServerState(Row.pView->nState);
    return strList;
}

bool AllIn(const std::vector<tagServerRow>& Rows, int32_t nState)
{
    // An empty list gives true; JudgeForStart turns away an empty report before JudgeStates is
    // reached.
    return std::all_of(Rows.begin(), Rows.end(),
                       [&](const tagServerRow& Row) { return Row.pView->nState == nState; });
}

// A problem line for each server that was not asked or did not answer; how many.
std::size_t ListSilentServers(tagGroupReport& Report)
{
    std::size_t nSilent = 0;
    for (const tagServerRow& Row : Report.Rows)
    {
        // A settings problem is listed instead of a no-answer text, since such a row has no view;
        // each listed row counts once.
        if (!Row.strSettingsProblem.empty())
            Report.Problems.push_back(Row.Server.strFullName + ": " + Row.strSettingsProblem);
        else if (!IsAnswered(Row))
            Report.Problems.push_back(Row.Server.strFullName + ": " + Row.strNoAnswer);
        else
            continue;
        ++nSilent;
    }
    return nSilent;
}

std::string SilentCountText(const tagGroupReport& Report)
{
    std::size_t nSilent = 0;
    for (const tagServerRow& Row : Report.Rows)
        nSilent += IsAnswered(Row) ? 0 : 1;
    return std::to_string(nSilent) + " of " + std::to_string(Report.Rows.size()) +
           " servers could not be asked or did not answer";
}

void JudgeStates(tagGroupReport& Report)
{
    const std::vector<tagServerRow>& Rows = Report.Rows;
    const bool bAllWaiting = AllIn(Rows, ServerState::WaitToStart);
    const bool bAllRunning = AllIn(Rows, ServerState::StartOK);
    const std::string strCount = std::to_string(Rows.size());
    if (bAllWaiting || bAllRunning)
    {
        // Uniform states pass only without problems; no server is silent here, so the first
        // problem cited comes from the files or the node.
        if (!Report.Problems.empty())
        {
            Report.strVerdict = "notReady";
            Report.strVerdictText = "not ready: " + Report.Problems.front();
            Report.nExitCode = ExitCode::NotReady;
            return;
        }
        Report.strVerdict = bAllWaiting ? "ready" : "running";
        Report.strVerdictText =
            bAllWaiting ? "ready to start: all " + strCount + " servers wait to be started"
                        : "already running: all " + strCount +
                              " servers run; a launcher started now goes straight to StartOK";
        Report.nExitCode = ExitCode::Ok;
        return;
    }
    // The mix: most of the time the way out is to bring everything back to waiting.
    for (const tagServerRow& Row : Rows)
        if (Row.pView->nState != ServerState::WaitToStart)
            Report.Problems.push_back(Row.Server.strFullName + ": " +
                                      AdviceFor(Row.Server.strFullName, *Row.pView));
    // Starting or Closing may still change on its own, which picks "until they change" over "for
    // good" below.
    const bool bMoving = std::any_of(Rows.begin(), Rows.end(), [](const tagServerRow& Row) {
        return Row.pView->nState == ServerState::Starting ||
               Row.pView->nState == ServerState::Closing;
    });
    switch (LauncherOutcome(Rows))
    {
    case EOutcome::NotYetReady:
        Report.Problems.push_back(
            std::string("these states would keep a launcher at NotYetReady ") +
            (bMoving ? "until they change" : "for good") + ": " + StatesList(Rows));
        break;
    case EOutcome::StartOK:
        Report.Problems.push_back("these states would take a launcher straight to StartOK "
                                  "without starting anything: " +
                                  StatesList(Rows));
        break;
    case EOutcome::WaitToStart:
        break; // only close-flow servers stray; their own lines say it
    }
    // A mix is always notReady, whichever outcome the launcher would reach.
    Report.strVerdict = "notReady";
    Report.strVerdictText = "not ready: the servers' states are mixed (" + StatesList(Rows) + ")";
    Report.nExitCode = ExitCode::NotReady;
}
} // namespace

void JudgeForStart(tagGroupReport& Report, const std::vector<std::string>& ConfigProblems)
{
    // Whatever problems the report held before are replaced by the file problems given.
    Report.Problems = ConfigProblems;
    // Silent servers are judged first, so the states of a partly answered group are never
    // compared.
    if (ListSilentServers(Report) > 0)
    {
        Report.strVerdict = "noAnswer";
        Report.strVerdictText = "not ready: " + SilentCountText(Report);
        Report.nExitCode = ExitCode::NoAnswer;
        return;
    }
    // Reached only when nothing was silent; an empty report would otherwise pass as all waiting.
    if (Report.Rows.empty())
    {
        Report.strVerdict = "notReady";
        Report.strVerdictText = "not ready: neither flow holds a server";
        Report.nExitCode = ExitCode::NotReady;
        return;
    }
    JudgeStates(Report);
}

void JudgeLocalLauncher(tagGroupReport& Report, int64_t nNowMs)
{
    const tagLocalLauncher& Launcher = Report.LocalLauncher;
    // Nothing changes when no launcher was looked for or none runs.
    if (!Report.bLocalLauncherLooked || !Launcher.bRuns)
        return;
    const std::string strWho = DescribeLocalLauncher(Launcher, nNowMs);
    // Where everything runs and the launcher here stands at StartOK with
    // nothing marked, a copy started now hands over and finds what it would
    // have reached itself.
    if (Report.strVerdict == "running" && Launcher.bProgress &&
        Launcher.nStage == LaunchStage::StartOK && Launcher.Marks.empty())
    {
        Report.strVerdictText += "; the launcher on this machine holds them (" + strWho + ")";
        return;
    }
    // In every other case, whatever the verdict was, including ready or noAnswer, it becomes
    // launcherRuns, and this problem goes to the front of the list.
    std::string strProblem = "a launcher runs on this machine (" + strWho + ")";
    for (const tagLauncherMark& Mark : Launcher.Marks)
        strProblem += "; " + Mark.strKind + ": " + Mark.strText;
    strProblem += ": a copy started now only hands over to it; end it first: " +
                  (Launcher.nProcessId != 0 ? "kill -TERM " + std::to_string(Launcher.nProcessId) +
                                                  " and wait until it has ended"
                                            : std::string("close its window")) +
                  " (its servers keep running; quillmoor-ctl close --all --exit closes them)";
    Report.Problems.insert(Report.Problems.begin(), strProblem);
    Report.strVerdict = "launcherRuns";
    Report.strVerdictText = "not ready: a launcher runs on this machine (" + strWho + ")";
    Report.nExitCode = ExitCode::LauncherRuns;
}

void JudgeAnswers(tagGroupReport& Report)
{
    // Only whether each row answered counts here; no states are judged, and the lines are added to
    // whatever problems the report already holds.
    const bool bAll = ListSilentServers(Report) == 0;
    Report.strVerdict = bAll ? "answered" : "noAnswer";
    Report.strVerdictText = bAll ? "every server answered" : SilentCountText(Report);
    Report.nExitCode = bAll ? ExitCode::Ok : ExitCode::NoAnswer;
}
} // namespace quillmoor::ctl
