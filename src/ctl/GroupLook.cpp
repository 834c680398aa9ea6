/*
 * Builds one report of the group and prints it for check and status. LookAtGroup fills the rows
 * and looks for a launcher of this instance on the machine. Only when some server can be asked
 * does it open the node, ask every askable server at once through a CServerBoard and copy the
 * answers into the rows. RunCheck then gathers file and node problems and judges whether a
 * launcher could start. RunStatus judges only whether the servers answered, and may go on watching
 * from the same board.
 */
#include "ctl/GroupLook.h"

#include <ostream>

#include "ctl/CtlExitCode.h"
#include "ctl/DetailText.h"
#include "ctl/GroupVerdict.h"
#include "ctl/LauncherIniStrays.h"
#include "ctl/ReportFormat.h"
#include "ctl/ServerInquiry.h"
#include "ctl/StatusWatch.h"
#include "protocol/InstanceName.h"
#include "protocol/ProgressBlock.h"
#include "startup/RegisterInstance.h"

namespace quillmoor::ctl
{
bool LookAtGroup(CCtlSession& Session, const std::vector<tagGroupServer>& Servers, bool bDetail,
                 std::ostream& Err, tagGroupLook& Look)
{
    Look.Report = Session.NewReport(Servers);
    // The launcher of this instance only: another group's is none of ours.
    const protocol::tagInstanceNames Blocks =
        protocol::GetInstanceNames(Session.GetOptions().strInstance);
    Look.Report.LocalLauncher =
        FindLocalLauncher(Blocks.strInstanceBlock, Blocks.strProgressBlock, UnixMillisecondsNow());
    Look.Report.bLocalLauncherLooked = true;
    // The local launcher's notes become warnings, not problems.
    for (const std::string& strNote : Look.Report.LocalLauncher.Notes)
        Look.Report.Warnings.push_back(strNote);
    const std::vector<std::string> Names = Session.AskableNames(Look.Report);
    // When nobody can be asked, the node is never opened and pBoard stays null, which RunStatus
    // reads as nothing to watch.
    if (Names.empty())
        return true;
    if (!Session.OpenNode(Err))
        return false;
    Look.pBoard = std::make_unique<CServerBoard>(Session.GetNode(), Names);
    // One deadline is shared by every server rather than one timeout per server.
    AskEveryServer(*Look.pBoard, Clock::now() + Session.GetLookTimeout(), bDetail);
    // The rows now point into the board, so Look must keep pBoard for as long as the report is
    // used.
    Session.FillAnswers(Look.Report, *Look.pBoard);
    return true;
}

int RunCheck(CCtlSession& Session, std::ostream& Out, std::ostream& Err)
{
    tagGroupLook Look;
    // The detail too: a server that is Closed says why.
    if (!LookAtGroup(Session, Session.GetConfig().GetServers(), true, Err, Look))
        return ExitCode::Setup;
    // A stop during the look ends the command before any judging.
    if (Session.GetNode().IsStopped())
        return ExitCode::Failure; // the caller turns this into the signal's code
    // Problems come in this order: stray ini entries, the config's problems, then the node's; when
    // the states alone would pass, the first of them becomes the verdict text.
    std::vector<std::string> Problems = FindLauncherIniStrays(Session.GetConfig().GetFile());
    for (const std::string& strProblem : Session.GetConfig().GetProblems())
        Problems.push_back(strProblem);
    for (std::string& strProblem : Session.FindNodeProblems(Look.Report))
        Problems.push_back(std::move(strProblem));
    JudgeForStart(Look.Report, Problems);
    // This runs after JudgeForStart because it reads the verdict set there and may replace it.
    JudgeLocalLauncher(Look.Report, UnixMillisecondsNow());
    Out << (Session.GetOptions().bJson ? FormatReportJson(Look.Report, "check", false)
                                       : FormatReportText(Look.Report, false))
        << std::flush;
    return Look.Report.nExitCode;
}

int RunStatus(CCtlSession& Session, std::ostream& Out, std::ostream& Err)
{
    std::vector<tagGroupServer> Servers;
    std::string strError;
    // An unknown name is a usage error; no names selects every server.
    if (!Session.GetConfig().SelectInGroupOrder(Session.GetOptions().Names, Servers, strError))
    {
        Err << "quillmoor-ctl: " << strError << "\n";
        return ExitCode::Usage;
    }
    tagGroupLook Look;
    if (!LookAtGroup(Session, Servers, true, Err, Look))
        return ExitCode::Setup;
    if (Session.GetNode().IsStopped())
        return ExitCode::Failure;
    JudgeAnswers(Look.Report);
    const bool bJson = Session.GetOptions().bJson;
    Out << (bJson ? FormatReportJson(Look.Report, "status", true)
                  : FormatReportText(Look.Report, true))
        << std::flush;
    if (!Session.GetOptions().bWatch || Look.pBoard == nullptr)
        return Look.Report.nExitCode;
    WatchGroup(Session, *Look.pBoard, Out);
    return ExitCode::Ok;
}
} // namespace quillmoor::ctl
