/*
 * Renders a tagGroupReport either as plain text or as one JSON document, both taking the rows,
 * warnings, problems and verdict in the same order. DescribeRow builds the per-server text line
 * and RowJson the per-server object. With bDetail, both also add what each launch server told
 * beyond its state.
 */
#include "ctl/ReportFormat.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "ctl/DetailText.h"
#include "flows/ServerState.h"
#include "status/StatusFormat.h"
#include "status/StatusJson.h"

namespace quillmoor::ctl
{
namespace
{
using status::TJson;

// Three decimals, rounded: 0.4567 gives "0.457 ms".
std::string Milliseconds(double dMs)
{
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%.3f ms", dMs);
    return szText;
}

// A negative order means the server has none, and it becomes JSON null.
TJson OrderOrNull(int32_t nOrder)
{
    return nOrder < 0 ? TJson(nullptr) : TJson(nOrder);
}

TJson RowJson(const tagServerRow& Row, bool bDetail)
{
    TJson Server = TJson::object();
    Server["name"] = Row.Server.strFullName;
    Server["startOrder"] = OrderOrNull(Row.Server.nStartOrder);
    Server["closeOrder"] = OrderOrNull(Row.Server.nCloseOrder);
    Server["endpoint"] = Row.strEndpoint.empty() ? TJson(nullptr) : TJson(Row.strEndpoint);
    // "asked" only says whether a view exists, while "answered" comes from IsAnswered, so a row
    // can be asked yet unanswered.
    const bool bAnswered = IsAnswered(Row);
    Server["asked"] = Row.pView != nullptr;
    Server["answered"] = bAnswered;
    Server["link"] = Row.strLinkWord.empty() ? TJson(nullptr) : TJson(Row.strLinkWord);
    // State, state name and round trip are filled only for answered rows, whose pView is then
    // read; a negative round trip also becomes null.
    Server["state"] = bAnswered ? TJson(Row.pView->nState) : TJson(nullptr);
    Server["stateName"] =
        bAnswered ? status::JsonNameOrNull(GetServerStateName(Row.pView->nState)) : TJson(nullptr);
    Server["roundTripMs"] =
        bAnswered && Row.pView->dRoundTripMs >= 0 ? TJson(Row.pView->dRoundTripMs) : TJson(nullptr);
    // A settings problem takes priority, since such a server was not asked. Rows that answered or
    // were never asked get null, so only asked, unanswered rows carry the no-answer sentence.
    Server["noAnswer"] = !Row.strSettingsProblem.empty()     ? TJson(Row.strSettingsProblem)
                         : bAnswered || Row.pView == nullptr ? TJson(nullptr)
                                                             : TJson(Row.strNoAnswer);
    if (bDetail)
    {
        TJson Detail = nullptr;
        // Detail stays null unless the server answered the detail question; for a repeated key the
        // first value is kept, because contains skips later ones.
        if (Row.pView != nullptr && Row.pView->bDetailAnswered)
        {
            Detail = TJson::object();
            for (const auto& [strKey, strValue] : Row.pView->Detail)
                if (!Detail.contains(strKey))
                    Detail[strKey] = strValue;
        }
        Server["detail"] = Detail;
    }
    return Server;
}
} // namespace

std::string DescribeRow(const tagServerRow& Row)
{
    std::string strText = Row.Server.strFullName + " ";
    // The settings problem is checked before the answer, in the same order as in RowJson.
    if (!Row.strSettingsProblem.empty())
        return strText + "not asked (see the problem below)";
    if (!IsAnswered(Row))
        return strText + "no answer (" + Row.strNoAnswerLabel + ")";
    strText += status::DescribeServerState(Row.pView->nState);
    if (Row.pView->dRoundTripMs >= 0)
        strText += ", round trip " + Milliseconds(Row.pView->dRoundTripMs);
    return strText;
}

std::string FormatReportText(const tagGroupReport& Report, bool bDetail)
{
    // The clock is read once for the whole text, so every "since" in the output is measured from
    // the same instant.
    const int64_t nNowMs = UnixMillisecondsNow();
    std::string strOut = "config: " + Report.strConfigFile + " (group " + Report.strGroup +
                         ", launcher " +
                         (Report.strLauncher.empty() ? "unnamed" : Report.strLauncher) + ")\n";
    strOut += "settings: " + Report.strSettingsFile + "\n";
    strOut += "node: " + Report.strNode + "\n";
    // The running-launcher lines appear only when the report says a local launcher was looked for.
    if (Report.bLocalLauncherLooked)
    {
        const tagLocalLauncher& Launcher = Report.LocalLauncher;
        strOut += "running launcher: " +
                  (Launcher.bRuns ? DescribeLocalLauncher(Launcher, nNowMs)
                                  : std::string("none on this machine")) +
                  "\n";
        for (const tagLauncherMark& Mark : Launcher.Marks)
            strOut += "running launcher " + Mark.strKind + ": " + Mark.strText + "\n";
    }
    for (const tagServerRow& Row : Report.Rows)
    {
        strOut += "server: " + DescribeRow(Row) + "\n";
        // Detail is shown only for servers that answered; one that answered without detail gets a
        // line saying so instead of nothing.
        if (bDetail && Row.pView != nullptr && Row.pView->bAnswered)
        {
            if (Row.pView->bDetailAnswered)
                strOut += FormatDetailLines(Row.pView->Detail, "  ", nNowMs);
            else
                strOut += "  detail: none (its launch server does not tell more than its state)\n";
        }
    }
    for (const std::string& strWarning : Report.Warnings)
        strOut += "warning: " + strWarning + "\n";
    for (const std::string& strProblem : Report.Problems)
        strOut += "problem: " + strProblem + "\n";
    strOut += "verdict: " + Report.strVerdictText + "\n";
    return strOut;
}

std::string FormatReportJson(const tagGroupReport& Report, const std::string& strCommand,
                             bool bDetail)
{
    TJson Document = TJson::object();
    Document["command"] = strCommand;
    Document["config"] = Report.strConfigFile;
    Document["settings"] = Report.strSettingsFile;
    Document["node"] = Report.strNode;
    Document["group"] = Report.strGroup;
    Document["launcher"] = Report.strLauncher;
    // "runningLauncher" is absent when no one looked for a local launcher, and null when one was
    // looked for and none runs.
    if (Report.bLocalLauncherLooked)
        Document["runningLauncher"] = LocalLauncherJson(Report.LocalLauncher);
    TJson Servers = TJson::array();
    for (const tagServerRow& Row : Report.Rows)
        Servers.push_back(RowJson(Row, bDetail));
    Document["servers"] = Servers;
    Document["warnings"] = Report.Warnings;
    Document["problems"] = Report.Problems;
    Document["verdict"] = Report.strVerdict;
    Document["verdictText"] = Report.strVerdictText;
    // A final newline is added, so the JSON ends the way each line of the text form does.
    return status::WriteJson(Document) + "\n";
}
} // namespace quillmoor::ctl
