/*
 * Runs the retry command: for each server that SelectInCloseOrder picks, it sends the retry
 * request to that server's launch server and reports the outcome. A row with a settings problem is
 * reported without any network traffic. The node is opened only when the first row that needs it
 * comes up. AskRetry resends the request until a matching reply arrives or the per-server timeout
 * passes. RunRetry turns each outcome into a retry line or a problem line, then ends with one
 * verdict line and the exit code chosen by the Problem rule.
 */
#include "ctl/RetryCommand.h"

#include <ostream>

#include "ctl/CtlExitCode.h"
#include "ctl/ServerInquiry.h"
#include "flows/ServerState.h"
#include "network/NetworkDiagnostics.h"
#include "protocol/ServerDetailProtocol.h"
#include "status/StatusFormat.h"

namespace quillmoor::ctl
{
namespace
{
// Outcome of one retry exchange; with bAnswered false the other fields keep their defaults.
struct tagRetryAnswer
{
    bool bAnswered = false;
    bool bReady = false;
    std::string strWhy;
    int32_t nState = 0;
};

// The request goes out again until answered: one sent before the link is up is dropped.
tagRetryAnswer AskRetry(CCtlNode& Node, const std::string& strName, Clock::time_point tDeadline)
{
    // The request is built once and the same bytes are resent on each repeat.
    const std::string Request = protocol::BuildRetryRequest();
    tagRetryAnswer Answer;
    // Starting at now makes the first pass send at once.
    Clock::time_point tNextSend = Clock::now();
    while (!Node.IsStopped())
    {
        const Clock::time_point tNow = Clock::now();
        if (tNow >= tDeadline)
            break;
        if (tNow >= tNextSend)
        {
            Node.Send(strName, Request);
            // With kQueryRepeat at 200 ms and a 1 s deadline, the request goes out at most five
            // times.
            tNextSend = tNow + kQueryRepeat;
        }
        std::vector<tagReceived> Packets;
        // Waits no later than the next resend, so a reply or the resend time wakes the loop,
        // whichever comes first.
        Node.TakePackets(Packets, std::min(tDeadline, tNextSend));
        for (const tagReceived& Packet : Packets)
        {
            protocol::DetailFields Fields;
            // Packets from other senders, or ones that are not a retry reply, are skipped, and
            // waiting goes on.
            if (Packet.strSender != strName ||
                !protocol::ReadRetryReply(
                    reinterpret_cast<const unsigned char*>(Packet.Data.data()), Packet.Data.size(),
                    Fields))
                continue;
            Answer.bAnswered = true;
            // Only the exact value "ready" counts as accepted; a missing field counts as refused.
            Answer.bReady = protocol::FindDetail(Fields, "retry") == "ready";
            Answer.strWhy = protocol::FindDetail(Fields, "why");
            // A missing state field reads as "0", and text that atoi cannot parse also gives 0.
            Answer.nState = std::atoi(protocol::FindDetail(Fields, "state", "0").c_str());
            return Answer;
        }
    }
    // Reached on the deadline or on the stop flag, with bAnswered still false.
    return Answer;
}
} // namespace

int RunRetry(CCtlSession& Session, std::ostream& Out, std::ostream& Err)
{
    const tagCtlOptions& Options = Session.GetOptions();
    std::vector<tagGroupServer> Selected;
    std::string strError;
    if (!Session.GetConfig().SelectInCloseOrder(false, Options.Names, Selected, strError))
    {
        Err << "quillmoor-ctl: " << strError << "\n";
        return ExitCode::Usage;
    }
    const tagGroupReport Report = Session.NewReport(Selected);
    int nExitCode = ExitCode::Ok;
    std::string strFirstProblem;
    int nReady = 0;
    // Prints the problem and keeps the first one for the verdict. Once NoAnswer is set it sticks;
    // otherwise the latest code wins. For example, NotReady followed by NoAnswer ends as NoAnswer,
    // and NoAnswer followed by NotReady also stays NoAnswer.
    const auto Problem = [&](const std::string& strText, int nCode) {
        Out << "problem: " << strText << std::endl;
        if (strFirstProblem.empty())
            strFirstProblem = strText;
        if (nExitCode != ExitCode::NoAnswer)
            nExitCode = nCode;
    };
    // The node opens lazily, so a run where every row has a settings problem never touches the
    // network.
    bool bNodeOpen = false;
    for (const tagServerRow& Row : Report.Rows)
    {
        const std::string& strName = Row.Server.strFullName;
        if (!Row.strSettingsProblem.empty())
        {
            Problem(strName + ": " + Row.strSettingsProblem, ExitCode::NoAnswer);
            continue;
        }
        if (!bNodeOpen)
        {
            if (!Session.OpenNode(Err))
                return ExitCode::Setup;
            bNodeOpen = true;
        }
        CCtlNode& Node = Session.GetNode();
        // Each server gets its own full timeout, counted from when it is asked.
        const tagRetryAnswer Answer = AskRetry(Node, strName, Clock::now() + Session.GetTimeout());
        // A stop ends the loop, but the verdict is still printed for the rows handled so far.
        if (Node.IsStopped())
            break;
        if (!Answer.bAnswered)
        {
            // An unreachable link means nothing listens; any other link event is treated as a
            // silent or older launch server.
            const bool bDown = Node.GetLinkEvent(strName) == NETWORK_LINK_UNREACHABLE;
            Problem(strName + (bDown
                                   ? ": nothing listens at " + Row.strEndpoint +
                                         ": start its launch server (it comes back Closed with the "
                                         "failure) and retry again"
                                   : ": no answer to the retry within " +
                                         status::FormatSeconds(Options.dTimeoutSeconds) +
                                         " s (an older launch server does not know retry)"),
                    ExitCode::NoAnswer);
            continue;
        }
        if (!Answer.bReady)
        {
            Problem(strName + ": refused: " + Answer.strWhy, ExitCode::NotReady);
            continue;
        }
        Out << "retry: " << strName << " " << status::DescribeServerState(Answer.nState) << ": "
            << Answer.strWhy << std::endl;
        ++nReady;
    }
    // The verdict names only the first problem, while every problem already has its own line
    // above.
    Out << "verdict: "
        << (strFirstProblem.empty() ? "done: " + std::to_string(nReady) + " ready to start"
                                    : "not done: " + strFirstProblem)
        << std::endl;
    return nExitCode;
}
} // namespace quillmoor::ctl
