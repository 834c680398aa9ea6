/*
 * Keeps one view per named server and fills it from the packets the node receives. Query and
 * SendCommand stamp when a server was last asked. FollowUp adds a timed query for the round trip
 * and, if wanted, a detail request. Pump takes the packets that arrive before a deadline, and
 * Apply sorts each into a state report or a detail reply. A change is returned only when the state
 * or the detail really differs. After each batch, link events are read into the views, and
 * IsSettledLinkFailure judges them by how long they have lasted.
 */
#include "ctl/ServerBoard.h"

#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerToLauncherProtocol.h"

namespace quillmoor::ctl
{
namespace
{
// Several refused connects in a row (the library retries every 200 ms at first):
// nobody listens, and a launch server that is just starting has had its chance.
constexpr auto kUnreachableSettles = std::chrono::milliseconds(1000);
} // namespace

// Key and handshake failures settle at once. Unreachable or closed settle only after 1000 ms since
// the event was first seen: 600 ms after gives false, 1000 ms after gives true.
bool IsSettledLinkFailure(const tagServerView& View, Clock::time_point tNow)
{
    switch (View.nLinkEvent)
    {
    case NETWORK_LINK_KEY_REFUSED:
    case NETWORK_LINK_SERVER_KEY_WRONG:
    case NETWORK_LINK_HANDSHAKE_FAILED:
        return true;
    case NETWORK_LINK_UNREACHABLE:
    case NETWORK_LINK_CLOSED: // ended in order: as good as nobody listening, unless it is back soon
        return tNow - View.tLinkEventSeen >= kUnreachableSettles;
    default:
        return false;
    }
}

// tLinkEventSeen starts at construction, so the 1 s settling window runs from here until
// RefreshLinkEvents records a different event.
CServerBoard::CServerBoard(CCtlNode& Node, const std::vector<std::string>& Names) : m_Node(Node)
{
    const Clock::time_point tNow = Clock::now();
    for (const std::string& strName : Names)
    {
        tagServerView View;
        View.strName = strName;
        View.tLinkEventSeen = tNow;
        m_Views.push_back(View);
    }
}

// Linear search returning the first match; nullptr for a name not given to the constructor.
tagServerView* CServerBoard::Find(const std::string& strName)
{
    for (tagServerView& View : m_Views)
        if (View.strName == strName)
            return &View;
    return nullptr;
}

void CServerBoard::Query(tagServerView& View)
{
    View.tLastQuery = Clock::now();
    m_Node.SendCommand(View.strName, LAUNCH_COMMAND_QUERY_STATE);
}

void CServerBoard::SendCommand(tagServerView& View, uint8_t nCommand)
{
    View.tLastQuery = Clock::now();
    m_Node.SendCommand(View.strName, nCommand);
}

// Query sets tLastQuery first, and tTimedQuery copies it so the round trip is measured from the
// send.
void CServerBoard::FollowUp(tagServerView& View, bool bDetail)
{
    View.bFollowedUp = true;
    Query(View);
    View.bTimedQueryOut = true;
    View.tTimedQuery = View.tLastQuery;
    if (bDetail)
        AskDetail(View);
}

void CServerBoard::AskDetail(tagServerView& View)
{
    m_Node.Send(View.strName, protocol::BuildDetailRequest());
    // The answer to the query sent just before the request does not settle it; the next does.
    View.nReportsUntilDetailSettled = View.bTimedQueryOut ? 2 : 1;
    View.bDetailSettled = false;
    Query(View);
}

std::vector<tagViewChange> CServerBoard::Pump(Clock::time_point tUntil)
{
    std::vector<tagViewChange> Changes;
    std::vector<tagReceived> Packets;
    // Packets are applied in arrival order, and link events are read after the batch, so they
    // reflect the end of the wait.
    m_Node.TakePackets(Packets, tUntil);
    for (const tagReceived& Packet : Packets)
        Apply(Packet, Changes);
    RefreshLinkEvents();
    return Changes;
}

void CServerBoard::Apply(const tagReceived& Packet, std::vector<tagViewChange>& Changes)
{
    // Packets from servers not on the board are dropped.
    tagServerView* pView = Find(Packet.strSender);
    if (pView == nullptr)
        return;
    tagServerView& View = *pView;
    const auto* pData = reinterpret_cast<const unsigned char*>(Packet.Data.data());
    tagServerStateNotify Notify;
    if (IsLaunchPacketHeader(pData, Packet.Data.size()) &&
        ReadServerStateNotify(pData, Packet.Data.size(), Notify))
    {
        tagViewChange Change;
        Change.strName = View.strName;
        Change.bFirstAnswer = !View.bAnswered;
        // The first report always counts as a change, even in state 0.
        Change.bState = !View.bAnswered || View.nState != Notify.State;
        Change.nPreviousState = View.nState;
        Change.tPreviousSeen = View.tStateSeen;
        // tStateSeen moves only when the state differs, so it keeps the moment this state was
        // first seen.
        if (Change.bState)
            View.tStateSeen = Packet.tAt;
        View.bAnswered = true;
        View.nState = Notify.State;
        View.tLastReport = Packet.tAt;
        if (View.bTimedQueryOut)
        {
            View.bTimedQueryOut = false;
            // The round trip runs from the timed query to the first state report received after
            // it.
            View.dRoundTripMs =
                std::chrono::duration<double, std::milli>(Packet.tAt - View.tTimedQuery).count();
        }
        // Only the settle countdown is touched here; -1 means no countdown is running and leaves
        // it alone.
        if (View.nReportsUntilDetailSettled > 0 && --View.nReportsUntilDetailSettled == 0)
            View.bDetailSettled = true;
        if (Change.bState)
            Changes.push_back(Change);
        return;
    }
    protocol::DetailFields Fields;
    if (protocol::ReadDetailReply(pData, Packet.Data.size(), Fields))
    {
        tagViewChange Change;
        Change.strName = View.strName;
        // The first detail reply always counts as a change, even when empty.
        Change.bDetail = !View.bDetailAnswered || Fields != View.Detail;
        Change.PreviousDetail = View.Detail;
        View.Detail = std::move(Fields);
        View.bDetailAnswered = true;
        View.bDetailSettled = true;
        // A real reply settles the detail and stops the countdown, so later reports cannot change
        // it.
        View.nReportsUntilDetailSettled = -1;
        if (Change.bDetail)
            Changes.push_back(Change);
    }
}

void CServerBoard::RefreshLinkEvents()
{
    // Without diagnostics, nLinkEvent keeps its initial value.
    if (!m_Node.HasDiagnostics())
        return;
    const Clock::time_point tNow = Clock::now();
    for (tagServerView& View : m_Views)
    {
        const int32_t nEvent = m_Node.GetLinkEvent(View.strName);
        // The time is updated only when the event changes, so it marks the start of the current
        // event.
        if (nEvent != View.nLinkEvent)
        {
            View.nLinkEvent = nEvent;
            View.tLinkEventSeen = tNow;
        }
    }
}
} // namespace quillmoor::ctl
