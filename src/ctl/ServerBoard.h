// What quillmoor-ctl knows of each server it talks to, fed by the reports and
// detail replies of their launch servers and by the library's link events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/CtlNode.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::ctl
{
struct tagServerView
{
    std::string strName;
    bool bAnswered = false; // a state report came
    int32_t nState = 0;
    Clock::time_point tStateSeen{}; // when this tool first saw the state
    Clock::time_point tLastReport{};
    double dRoundTripMs = -1; // below 0 until measured
    bool bDetailAnswered = false;
    bool bDetailSettled = false; // answered, or the launch server went past the request
    protocol::DetailFields Detail;
    int32_t nLinkEvent = 0;             // an ENetworkLinkEvent
    Clock::time_point tLinkEventSeen{}; // when it last changed

    // The board's own bookkeeping.
    Clock::time_point tLastQuery{};
    bool bFollowedUp = false;
    bool bTimedQueryOut = false;
    Clock::time_point tTimedQuery{};
    int nReportsUntilDetailSettled = -1;
};

// One thing that changed for one server, as Pump saw it.
struct tagViewChange
{
    std::string strName;
    bool bFirstAnswer = false;
    bool bState = false;
    int32_t nPreviousState = 0;
    Clock::time_point tPreviousSeen{};
    bool bDetail = false;
    protocol::DetailFields PreviousDetail;
};

class CServerBoard
{
public:
    CServerBoard(CCtlNode& Node, const std::vector<std::string>& Names);

    std::vector<tagServerView>& GetViews() { return m_Views; }
    tagServerView* Find(const std::string& strName);
    CCtlNode& GetNode() { return m_Node; }

    void Query(tagServerView& View);
    void SendCommand(tagServerView& View, uint8_t nCommand);
    // Right after the first answer: a query whose answer gives the round trip
    // and, with bDetail, the detail request and one more query behind it. A
    // launch server handles its packets in order, so an older one that drops
    // the request is known to have done so once the last query is answered.
    void FollowUp(tagServerView& View, bool bDetail);
    void AskDetail(tagServerView& View);

    // Waits for packets until tUntil (or the stop flag), applies them and reads
    // the link events; what changed.
    std::vector<tagViewChange> Pump(Clock::time_point tUntil);

private:
    void Apply(const tagReceived& Packet, std::vector<tagViewChange>& Changes);
    void RefreshLinkEvents();

    CCtlNode& m_Node;
    std::vector<tagServerView> m_Views;
};

// A link event that will not change by waiting longer within one run: a refused
// key, a wrong listener key, or nobody listening for some time already.
bool IsSettledLinkFailure(const tagServerView& View, Clock::time_point tNow);
} // namespace quillmoor::ctl
