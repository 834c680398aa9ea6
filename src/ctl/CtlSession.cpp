/*
 * Holds what every subcommand shares: the options, Quillmoor.ini, the library settings, the node
 * and the capture of the library's log lines. Prepare must succeed before the node is opened,
 * because OpenNode reads the library name and node name it loaded. NewReport builds one row per
 * server with the endpoint and any settings problem. AskableNames picks the rows that can be
 * asked, and FillAnswers copies the board's answers back into the rows. LinkContext and
 * FindNodeProblems turn settings into the explanations printed when a server did not answer.
 */
#include "ctl/CtlSession.h"

#include <algorithm>
#include <ostream>
#include <set>

#include "ctl/CtlExitCode.h"
#include "netblock/CurveKeys.h"

namespace quillmoor::ctl
{
CCtlSession::CCtlSession(const tagCtlOptions& Options, const volatile std::sig_atomic_t* pStop)
    : m_Options(Options)
{
    // Set at construction, so every wait of the node sees a signal from the start.
    m_Node.SetStopFlag(pStop);
}

CCtlSession::~CCtlSession()
{
    CloseNode();
}

bool CCtlSession::Prepare(std::ostream& Err, int& nExitCode)
{
    std::string strError;
    // The library settings are read only once Quillmoor.ini loads, and whichever fails first
    // leaves its message in strError.
    if (!m_Config.Load(m_Options.strConfigFile, strError) || !m_Settings.Load(strError))
    {
        Err << "quillmoor-ctl: " << strError << "\n";
        nExitCode = ExitCode::Setup;
        return false;
    }
    // The tool and the launcher would otherwise open the same node name, so this is refused before
    // the node is opened.
    if (m_Options.strNodeName == m_Config.GetLauncherName())
    {
        Err << "quillmoor-ctl: " << m_Options.strNodeName << " is the launcher's own node name in "
            << m_Config.GetFile() << ": give this tool a name of its own with --name\n";
        nExitCode = ExitCode::Setup;
        return false;
    }
    return true;
}

bool CCtlSession::OpenNode(std::ostream& Err)
{
    // Without --verbose the library's own lines are captured; on success the capture runs on until
    // CloseNode stops it.
    if (!m_Options.bVerbose)
        m_LogCapture.Start();
    std::string strError;
    if (m_Node.Open(m_Config.GetBlockDllName(), m_Options.strNodeName, strError))
        return true;
    // On failure the captured library lines come first, then the key problems for this node, then
    // the proxy's reason.
    Err << m_LogCapture.Stop();
    for (const netblock::tagSettingsProblem& Problem :
         m_Settings.CheckNodeKeys(m_Options.strNodeName))
        Err << "quillmoor-ctl: " << Problem.strText << "\n";
    Err << "quillmoor-ctl: " << strError << "\n";
    return false;
}

void CCtlSession::CloseNode()
{
    m_Node.Close();
    m_LogCapture.Stop();
}

Clock::duration CCtlSession::GetTimeout() const
{
    // Fractional seconds convert exactly to the clock's units, e.g. 0.5 gives 500 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_Options.dTimeoutSeconds));
}

Clock::duration CCtlSession::GetLookTimeout() const
{
    if (!m_Options.bWatch)
        return GetTimeout();
    // Under --watch, --timeout is the watch's length, so each single look is kept to the
    // subcommand's default. With --watch --timeout 60, each look waits at most 5 s; with --timeout
    // 2, at most 2 s.
    return std::min(GetTimeout(),
                    std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(DefaultTimeoutSeconds(m_Options.eCommand))));
}

tagGroupReport CCtlSession::NewReport(const std::vector<tagGroupServer>& Servers) const
{
    tagGroupReport Report;
    Report.strConfigFile = m_Config.GetFile();
    Report.strSettingsFile = m_Settings.GetFile();
    Report.strNode = m_Options.strNodeName;
    Report.strGroup = m_Config.GetGroupName();
    Report.strLauncher = m_Config.GetLauncherName();
    Report.Warnings = m_Settings.GetWarnings();
    for (const tagGroupServer& Server : Servers)
    {
        tagServerRow Row;
        Row.Server = Server;
        // The endpoint and settings problem are looked up by the server's full name, the same key
        // that AskableNames and FillAnswers use.
        Row.strEndpoint = m_Settings.GetEndpoint(Server.strFullName);
        Row.strSettingsProblem = m_Settings.FindServerProblem(Server.strFullName);
        Report.Rows.push_back(Row);
    }
    return Report;
}

std::vector<std::string> CCtlSession::AskableNames(const tagGroupReport& Report) const
{
    std::vector<std::string> Names;
    for (const tagServerRow& Row : Report.Rows)
        if (Row.strSettingsProblem.empty())
            Names.push_back(Row.Server.strFullName);
    return Names;
}

void CCtlSession::FillAnswers(tagGroupReport& Report, CServerBoard& Board) const
{
    for (tagServerRow& Row : Report.Rows)
    {
        // No view on the board leaves the row without answer or link word, as for a server that
        // was not asked.
        Row.pView = Board.Find(Row.Server.strFullName);
        if (Row.pView == nullptr)
            continue;
        Row.strLinkWord = LinkEventWord(Row.pView->nLinkEvent, m_Node.HasDiagnostics());
        // An answered row needs only the link word; the no-answer label and text are filled for
        // silent servers alone.
        if (Row.pView->bAnswered)
            continue;
        Row.strNoAnswerLabel = NoAnswerLabel(Row.pView->nLinkEvent, m_Node.HasDiagnostics());
        Row.strNoAnswer = DescribeNoAnswer(Row.Server.strFullName, Row.pView->nLinkEvent,
                                           LinkContext(Row.Server.strFullName));
    }
}

std::vector<std::string> CCtlSession::FindNodeProblems(const tagGroupReport& Report) const
{
    // The key files of servers left unasked already show in their own rows, so problems naming
    // those files are left out here.
    std::set<std::string> NamedFiles; // the keys of servers that were not asked
    for (const tagServerRow& Row : Report.Rows)
        if (!Row.strSettingsProblem.empty() && m_Settings.IsCurve())
            NamedFiles.insert(
                netblock::PublicKeyFileName(m_Settings.GetKeyDir(), Row.Server.strFullName));
    std::set<std::string> Seen;
    std::vector<std::string> Problems;
    // The launcher's node is checked before the tool's. When both report the same problem text,
    // the Seen set keeps one copy.
    for (const std::string& strNode : {m_Config.GetLauncherName(), m_Options.strNodeName})
    {
        if (strNode.empty())
            continue;
        for (const netblock::tagSettingsProblem& Problem : m_Settings.CheckNodeKeys(strNode))
            if (NamedFiles.count(Problem.strFile) == 0 && Seen.insert(Problem.strText).second)
                Problems.push_back(Problem.strText);
    }
    return Problems;
}

tagLinkContext CCtlSession::LinkContext(const std::string& strServer) const
{
    tagLinkContext Context;
    Context.strNode = m_Options.strNodeName;
    Context.strEndpoint = m_Settings.GetEndpoint(strServer);
    // The public key file matters only under curve security; otherwise the context names none.
    if (m_Settings.IsCurve())
        Context.strKeyFile = netblock::PublicKeyFileName(m_Settings.GetKeyDir(), strServer);
    Context.bDiagnostics = m_Node.HasDiagnostics();
    // Records whether the local settings let this tool's node reach the server, for the no-answer
    // explanation.
    Context.bLocalAllowsNode = m_Settings.Allows(strServer, m_Options.strNodeName);
    Context.dTimeoutSeconds = m_Options.dTimeoutSeconds;
    return Context;
}
} // namespace quillmoor::ctl
