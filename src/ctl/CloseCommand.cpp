/*
 * Runs the control tool's close and exit commands. RunCloseOrExit checks the selection; then a
 * CCloseRun asks every selected server once, closes the servers one by one in close order when the
 * command is close, and tells their launch servers to exit when the command is exit or the exit
 * option is set. It ends with one verdict line and an exit code. Each wait pumps the server board
 * in short slices until a state, a link event or the deadline arrives, and every outcome is
 * written to the output as a prefixed line.
 */
#include "ctl/CloseCommand.h"

#include <ostream>
#include <set>

#include "ctl/CtlExitCode.h"
#include "ctl/GroupLook.h"
#include "ctl/ServerInquiry.h"
#include "flows/ServerState.h"
#include "protocol/LauncherToServerProtocol.h"
#include "status/StatusFormat.h"

namespace quillmoor::ctl
{
namespace
{
// No single wait is longer than this, so the deadline and the node's stop are checked at least
// this often.
constexpr auto kPumpSlice = std::chrono::milliseconds(50);
// A close or query again while a server has not moved: the first may have crossed a restart.
constexpr auto kRepeat = std::chrono::milliseconds(250);

// Only these states count as running; a server at Closing is waited out by CloseOne, not sent
// another close.
bool Runs(int32_t nState)
{
    return nState == ServerState::Starting || nState == ServerState::StartOK;
}

std::string Seconds(Clock::duration Elapsed)
{
    return status::FormatSeconds(std::chrono::duration<double>(Elapsed).count()) + " s";
}

class CCloseRun
{
public:
    CCloseRun(CCtlSession& Session, std::ostream& Out) : m_Session(Session), m_Out(Out) {}

    // The selection asked at once; false when the node could not be opened.
    bool Look(std::ostream& Err)
    {
        std::vector<tagGroupServer> Selected;
        std::string strError;
        const tagCtlOptions& Options = m_Session.GetOptions();
        // The result is not checked here: RunCloseOrExit has already passed the same selection
        // through CheckSelection.
        m_Session.GetConfig().SelectInCloseOrder(Options.bAll, Options.Names, Selected, strError);
        m_Report = m_Session.NewReport(Selected);
        const std::vector<std::string> Names = m_Session.AskableNames(m_Report);
        // With no name to ask, no node is opened and no board is made.
        if (Names.empty())
            return true;
        if (!m_Session.OpenNode(Err))
            return false;
        m_pBoard = std::make_unique<CServerBoard>(m_Session.GetNode(), Names);
        AskEveryServer(*m_pBoard, Clock::now() + m_Session.GetTimeout(), false);
        m_Session.FillAnswers(m_Report, *m_pBoard);
        return true;
    }

    // The view of a server that answered; null (said why) for one that did
    // not. A launch server that nobody listens for is no problem: with it,
    // nothing of its server runs.
    tagServerView* Reachable(const tagServerRow& Row, const char* szWhat)
    {
        const std::string& strName = Row.Server.strFullName;
        if (IsAnswered(Row))
            return m_pBoard->Find(strName);
        // m_Reported limits each server that cannot be reached to one line across both passes, so
        // with close and exit the exit pass skips it without a word.
        if (!m_Reported.insert(strName).second)
            return nullptr; // said already, when closing
        // The reasons are checked in this order: a settings problem, a link that never reached
        // anything, a link closed in order, and last no answer at all. Only the first and the last
        // are problems; the other two count as not running.
        if (!Row.strSettingsProblem.empty())
            return Problem(strName + ": " + Row.strSettingsProblem, ExitCode::NoAnswer);
        if (Row.pView->nLinkEvent == NETWORK_LINK_UNREACHABLE)
        {
            Say(std::string("skip: ") + strName + ": nothing listens at " + Row.strEndpoint +
                ": its launch server does not run, so there is nothing to " + szWhat);
            ++m_nNotRunning;
            return nullptr;
        }
        if (Row.pView->nLinkEvent == NETWORK_LINK_CLOSED)
        {
            Say(std::string("skip: ") + strName + ": its launch server at " + Row.strEndpoint +
                " ended in order (it said goodbye), so there is nothing to " + szWhat);
            ++m_nNotRunning;
            return nullptr;
        }
        return Problem(strName + ": " + Row.strNoAnswer, ExitCode::NoAnswer);
    }

    void CloseAll()
    {
        for (const tagServerRow& Row : m_Report.Rows)
        {
            if (m_Session.GetNode().IsStopped())
                return;
            tagServerView* pView = Reachable(Row, "close");
            if (pView == nullptr)
                continue;
            // Starting and StartOK get a close and Closing is waited for; any other state counts
            // as not running.
            if (Runs(pView->nState) || pView->nState == ServerState::Closing)
                CloseOne(*pView);
            else
            {
                Say("skip: " + pView->strName + " " + status::DescribeServerState(pView->nState) +
                    ": does not run");
                ++m_nNotRunning;
            }
        }
    }

    void ExitAll()
    {
        for (const tagServerRow& Row : m_Report.Rows)
        {
            // The stop is checked before each server, so a stopped node leaves the remaining
            // servers untouched and still reaches the verdict.
            if (m_Session.GetNode().IsStopped())
                return;
            if (tagServerView* pView = Reachable(Row, "tell"))
                ExitOne(*pView);
        }
    }

    int Finish()
    {
        const tagCtlOptions& Options = m_Session.GetOptions();
        std::string strDone = "done: ";
        // Example for close with the exit option: "done: 2 closed, 1 did not run, 2 launch
        // server(s) ended".
        if (Options.eCommand == ECtlCommand::Close)
            strDone += std::to_string(m_nClosed) + " closed, " + std::to_string(m_nNotRunning) +
                       " did not run";
        if (Options.bExit)
            strDone += ", ";
        if (Options.bExit || Options.eCommand == ECtlCommand::Exit)
            strDone += std::to_string(m_nEnded) + " launch server(s) ended";
        if (Options.eCommand == ECtlCommand::Exit && m_nNotRunning > 0)
            strDone += ", " + std::to_string(m_nNotRunning) + " did not run";
        // Any problem replaces the counts with "not done:" followed by the first problem's text.
        Say("verdict: " + (m_strFirstProblem.empty() ? strDone : m_strFirstProblem));
        return m_nExitCode;
    }

private:
    void CloseOne(tagServerView& View)
    {
        const Clock::time_point tStart = Clock::now();
        const Clock::time_point tDeadline = tStart + m_Session.GetTimeout();
        if (Runs(View.nState))
        {
            Say("close: " + View.strName + " " + status::DescribeServerState(View.nState) +
                ": sending close");
            m_pBoard->SendCommand(View, LAUNCH_COMMAND_CLOSE);
        }
        else
            Say("close: " + View.strName + " Closing (4): closing already, waiting for Closed");
        // Back at WaitToStart: its launch server started afresh meanwhile.
        while (View.nState != ServerState::Closed && View.nState != ServerState::WaitToStart)
        {
            const Clock::time_point tNow = Clock::now();
            if (tNow >= tDeadline || m_Session.GetNode().IsStopped())
            {
                Problem(View.strName + ": did not reach Closed within " +
                            Seconds(m_Session.GetTimeout()) + " (now " +
                            status::DescribeServerState(View.nState) +
                            "): its launch server's log tells why",
                        ExitCode::NotReady);
                return;
            }
            // After each kRepeat without progress, counted from View.tLastQuery, a server that
            // still runs gets the close again and one that is already closing gets only a query.
            if (tNow - View.tLastQuery >= kRepeat)
            {
                if (Runs(View.nState))
                    m_pBoard->SendCommand(View, LAUNCH_COMMAND_CLOSE);
                else
                    m_pBoard->Query(View);
            }
            // Pump waits until the end of the next slice but never past the deadline.
            m_pBoard->Pump(std::min(tDeadline, tNow + kPumpSlice));
        }
        Say("closed: " + View.strName + " " + status::DescribeServerState(View.nState) + " after " +
            Seconds(Clock::now() - tStart));
        ++m_nClosed;
    }

    void ExitOne(tagServerView& View)
    {
        const Clock::time_point tSent = Clock::now();
        const Clock::time_point tDeadline = tSent + m_Session.GetTimeout();
        const bool bDiagnostics = m_Session.GetNode().HasDiagnostics();
        // A deadline of now pumps only what has already arrived, so a link that ended before the
        // exit is seen before any command is sent.
        m_pBoard->Pump(tSent); // the link as it is now, without waiting
        if (bDiagnostics && IsGone(View))
        {
            Say("skip: " + View.strName + ": its launch server has ended already");
            ++m_nEnded;
            return;
        }
        m_pBoard->SendCommand(View, LAUNCH_COMMAND_EXIT);
        Say("exit: " + View.strName + ": exit command sent" +
            (Runs(View.nState) ? " (its launch server closes the server first)" : ""));
        for (;;)
        {
            // Without diagnostics the launch server's end cannot be seen, so a report that arrives
            // at or after the send counts as the command being taken.
            const bool bTaken = View.tLastReport >= tSent;
            if ((bDiagnostics && IsGone(View)) || (!bDiagnostics && bTaken))
            {
                Say("ended: " + View.strName +
                    (bDiagnostics
                         ? ": its launch server ended after " + Seconds(Clock::now() - tSent)
                         : std::string(": its launch server took the exit command (the "
                                       "library cannot show it end)")));
                ++m_nEnded;
                return;
            }
            const Clock::time_point tNow = Clock::now();
            if (tNow >= tDeadline || m_Session.GetNode().IsStopped())
            {
                // The message separates a launch server that took the command but did not end from
                // one that never answered; both give NoAnswer.
                Problem(View.strName +
                            (bTaken ? ": took the exit command but did not end within "
                                    : ": no answer to the exit command within ") +
                            Seconds(m_Session.GetTimeout()) + "; its launch server's log tells why",
                        ExitCode::NoAnswer);
                return;
            }
            m_pBoard->Pump(std::min(tDeadline, tNow + kPumpSlice));
        }
    }

    // A link closed in order, lost or never reached all mean that nothing listens for this server
    // any more.
    static bool IsGone(const tagServerView& View)
    {
        return View.nLinkEvent == NETWORK_LINK_CLOSED || View.nLinkEvent == NETWORK_LINK_LOST ||
               View.nLinkEvent == NETWORK_LINK_UNREACHABLE;
    }

    void Say(const std::string& strLine) { m_Out << strLine << std::endl; }

    tagServerView* Problem(const std::string& strText, int nExitCode)
    {
        Say("problem: " + strText);
        // Only the first problem reaches the verdict. For the exit code, NotReady followed by
        // NoAnswer ends as NoAnswer, while NoAnswer followed by NotReady stays NoAnswer.
        if (m_strFirstProblem.empty())
            m_strFirstProblem = "not done: " + strText;
        // A server that cannot be reached says more than one that is slow.
        if (m_nExitCode != ExitCode::NoAnswer)
            m_nExitCode = nExitCode;
        // Returns null so that Reachable can return this call directly.
        return nullptr;
    }

    CCtlSession& m_Session;
    std::ostream& m_Out;
    tagGroupReport m_Report;
    std::unique_ptr<CServerBoard> m_pBoard;
    // Names already reported as unreachable or unanswered.
    std::set<std::string> m_Reported;
    std::string m_strFirstProblem;
    int m_nExitCode = ExitCode::Ok;
    int m_nClosed = 0;
    int m_nNotRunning = 0;
    int m_nEnded = 0;
};

bool CheckSelection(CCtlSession& Session, std::ostream& Err)
{
    std::vector<tagGroupServer> Selected;
    std::string strError;
    const tagCtlOptions& Options = Session.GetOptions();
    if (Session.GetConfig().SelectInCloseOrder(Options.bAll, Options.Names, Selected, strError))
        return true;
    // A bad selection is written to Err and ends the command with the Usage code before any node
    // is opened.
    Err << "quillmoor-ctl: " << strError << "\n";
    return false;
}
} // namespace

int RunCloseOrExit(CCtlSession& Session, std::ostream& Out, std::ostream& Err)
{
    if (!CheckSelection(Session, Err))
        return ExitCode::Usage;
    // The run holds references to Session and Out and lives only within this call.
    CCloseRun Run(Session, Out);
    if (!Run.Look(Err))
        return ExitCode::Setup;
    const tagCtlOptions& Options = Session.GetOptions();
    // With close and the exit option, every server is closed before any launch server is told to
    // exit.
    if (Options.eCommand == ECtlCommand::Close)
        Run.CloseAll();
    if (Options.eCommand == ECtlCommand::Exit || Options.bExit)
        Run.ExitAll();
    return Run.Finish();
}
} // namespace quillmoor::ctl
