/*
 * Compares each decoded view of the progress block with what the previous call kept, and returns
 * the differences as status events stamped with seconds since the first call. Update handles the
 * stage first. It then runs the server, stall, fall-back and degraded trackers in that order, so
 * the last three read m_Servers already updated to this view. Each tracker ends by replacing its
 * kept state with this view's, so a change is reported once, on the look where it first shows.
 */
#include "status/ProgressTracker.h"

#include <set>

#include "status/ClockText.h"
#include "status/ProgressFormat.h"

namespace quillmoor::status
{
namespace
{
// Two marks count as the same only when every field matches, so a new since time alone makes a
// fresh event.
bool IsSameStall(const tagProgressStall& a, const tagProgressStall& b)
{
    return a.nFlow == b.nFlow && a.nOrder == b.nOrder && a.nState == b.nState &&
           a.nStage == b.nStage && a.nSince == b.nSince && a.strName == b.strName;
}
} // namespace

// dElapsed counts from the first Update's dNow, not from any time in the block.
tagStatusEvent CProgressTracker::MakeEvent(EStatusEvent eKind, double dNow) const
{
    tagStatusEvent Event;
    Event.eKind = eKind;
    Event.dElapsed = dNow - m_dStart;
    return Event;
}

std::vector<tagStatusEvent> CProgressTracker::Update(double dNow, const tagProgressView& View)
{
    std::vector<tagStatusEvent> Events;
    if (!m_bStarted)
    {
        m_bStarted = true;
        m_dStart = dNow;
    }

    // Previous stage and seconds are filled only once a stage has been kept; the seconds run from
    // the stage time seen at the last look to the new one.
    if (!m_bHasStage || View.nStage != m_nStage)
    {
        tagStatusEvent Event = MakeEvent(EStatusEvent::Stage, dNow);
        Event.nValue = View.nStage;
        if (m_bHasStage)
        {
            Event.bHasPrevious = true;
            Event.nPrevious = m_nStage;
            Event.dSeconds = SecondsBetween(m_nStageTime, View.nStageTime);
        }
        Events.push_back(Event);
        m_bHasStage = true;
        m_nStage = View.nStage;
    }
    // Kept on every look, so the next stage change measures from the latest stage time the block
    // showed.
    m_nStageTime = View.nStageTime;

    // Order matters: the three trackers after TrackServers look up m_Servers for a cleared mark's
    // current state, and TrackServers has just set that from this view.
    TrackServers(dNow, View, Events);
    TrackStall(dNow, View, Events);
    TrackFallBack(dNow, View, Events);
    TrackDegraded(dNow, View, Events);

    // Warns only when the text is new and not empty. An empty text is still kept, so the same text
    // coming back afterwards warns again. The non-empty check keeps size() - 1 from wrapping.
    if (View.strProblems != m_strProblems && !View.strProblems.empty())
    {
        tagStatusEvent Event = MakeEvent(EStatusEvent::Warning, dNow);
        Event.strText = View.strProblems.substr(0, View.strProblems.size() - 1);
        Events.push_back(Event);
    }
    m_strProblems = View.strProblems;
    return Events;
}

void CProgressTracker::TrackServers(double dNow, const tagProgressView& View,
                                    std::vector<tagStatusEvent>& Events)
{
    // A server listed in both flows has the same state in both: the first speaks for it.
    std::set<std::string> Listed;
    for (const tagProgressFlow& Flow : View.Flows)
        for (const tagProgressServer& Server : Flow.Servers)
        {
            // A name already seen in an earlier flow is skipped, so it gets no second event.
            if (!Listed.insert(Server.strName).second)
                continue;
            const auto It = m_Servers.find(Server.strName);
            // A first sight gives a Server event with no previous state; a known server gives one
            // only when its state number changed, with seconds between the two state times.
            if (It == m_Servers.end() || It->second.nState != Server.nState)
            {
                tagStatusEvent Event = MakeEvent(EStatusEvent::Server, dNow);
                Event.strServerName = Server.strName;
                Event.nValue = Server.nState;
                if (It != m_Servers.end())
                {
                    Event.bHasPrevious = true;
                    Event.nPrevious = It->second.nState;
                    Event.dSeconds = SecondsBetween(It->second.nStateTime, Server.nStateTime);
                }
                Events.push_back(Event);
            }
            // A command sent again only counts up; a new one, or a new run of the
            // same one after another, is worth a line.
            if (It != m_Servers.end() && Server.nLastCommand != 0 &&
                (Server.nLastCommand != It->second.nLastCommand ||
                 Server.nCommandCount < It->second.nCommandCount))
            {
                // A server's first sight gives no command event. Example: command 4 with count 3,
                // then 4 with count 5, is silent; 4 with count 1 next is a new run and reports, as
                // does any other nonzero command.
                tagStatusEvent Event = MakeEvent(EStatusEvent::Command, dNow);
                Event.strServerName = Server.strName;
                Event.nValue = static_cast<int32_t>(Server.nLastCommand);
                Event.nCount = Server.nCommandCount;
                Events.push_back(Event);
            }
            // Stored only after both checks, because they compare against the entry from the last
            // look.
            m_Servers[Server.strName] = Server;
        }
    // A kept server absent from every flow gets ServerGone with its last state and is dropped;
    // erase returns the next iterator, so the loop advances without ++It.
    for (auto It = m_Servers.begin(); It != m_Servers.end();)
    {
        if (Listed.count(It->first) != 0)
        {
            ++It;
            continue;
        }
        tagStatusEvent Event = MakeEvent(EStatusEvent::ServerGone, dNow);
        Event.strServerName = It->first;
        Event.bHasPrevious = true;
        Event.nPrevious = It->second.nState;
        Events.push_back(Event);
        It = m_Servers.erase(It);
    }
}

void CProgressTracker::TrackStall(double dNow, const tagProgressView& View,
                                  std::vector<tagStatusEvent>& Events)
{
    // A switch straight from one stall to another gives only the new Stall event, with no
    // StallCleared for the old one.
    if (View.Stall && (!m_Stall || !IsSameStall(*View.Stall, *m_Stall)))
    {
        tagStatusEvent Event = MakeEvent(EStatusEvent::Stall, dNow);
        Event.Stall = *View.Stall;
        Event.strServerName = View.Stall->strName;
        Event.nValue = View.Stall->nState;
        Events.push_back(Event);
    }
    else if (!View.Stall && m_Stall)
    {
        // Takes state and state time from this view when the server is still listed, otherwise the
        // stall's own state and the view's change time; seconds run from when the stall began.
        tagStatusEvent Event = MakeEvent(EStatusEvent::StallCleared, dNow);
        Event.Stall = *m_Stall;
        Event.strServerName = m_Stall->strName;
        const auto It = m_Servers.find(m_Stall->strName);
        Event.nValue = It != m_Servers.end() ? It->second.nState : m_Stall->nState;
        Event.dSeconds = SecondsBetween(
            m_Stall->nSince, It != m_Servers.end() ? It->second.nStateTime : View.nChangeTime);
        Events.push_back(Event);
    }
    m_Stall = View.Stall;
}
} // namespace quillmoor::status

namespace quillmoor::status
{
// Same rules as TrackStall, applied to the fall-back mark and its own kept copy.
void CProgressTracker::TrackFallBack(double dNow, const tagProgressView& View,
                                     std::vector<tagStatusEvent>& Events)
{
    if (View.FallBack && (!m_FallBack || !IsSameStall(*View.FallBack, *m_FallBack)))
    {
        tagStatusEvent Event = MakeEvent(EStatusEvent::FallBack, dNow);
        Event.Stall = *View.FallBack;
        Event.strServerName = View.FallBack->strName;
        Event.nValue = View.FallBack->nState;
        Events.push_back(Event);
    }
    else if (!View.FallBack && m_FallBack)
    {
        tagStatusEvent Event = MakeEvent(EStatusEvent::FallBackCleared, dNow);
        Event.Stall = *m_FallBack;
        Event.strServerName = m_FallBack->strName;
        const auto It = m_Servers.find(m_FallBack->strName);
        Event.nValue = It != m_Servers.end() ? It->second.nState : m_FallBack->nState;
        Event.dSeconds = SecondsBetween(
            m_FallBack->nSince, It != m_Servers.end() ? It->second.nStateTime : View.nChangeTime);
        Events.push_back(Event);
    }
    m_FallBack = View.FallBack;
}

void CProgressTracker::TrackDegraded(double dNow, const tagProgressView& View,
                                     std::vector<tagStatusEvent>& Events)
{
    std::map<std::string, tagProgressServer> Degraded;
    for (const tagProgressServer* pServer : ListDegraded(View))
    {
        Degraded.emplace(pServer->strName, *pServer);
        const auto It = m_Degraded.find(pServer->strName);
        // No event while the count, state and since of a server's mark stay the same; a change to
        // any of them reports the mark again.
        if (It != m_Degraded.end() && It->second.nDegraded == pServer->nDegraded &&
            It->second.nDegradedState == pServer->nDegradedState &&
            It->second.nDegradedSince == pServer->nDegradedSince)
            continue;
        tagStatusEvent Event = MakeEvent(EStatusEvent::Degraded, dNow);
        Event.strServerName = pServer->strName;
        Event.nValue = pServer->nDegradedState;
        Event.nCount = pServer->nDegraded;
        // The mark's since time travels in Event.Stall.nSince; the other Stall fields keep their
        // defaults.
        Event.Stall.nSince = pServer->nDegradedSince;
        Events.push_back(Event);
    }
    // Names marked at the last look but not now get DegradedCleared, with state and seconds found
    // as for a cleared stall.
    for (const auto& [strName, Before] : m_Degraded)
    {
        if (Degraded.count(strName) != 0)
            continue;
        tagStatusEvent Event = MakeEvent(EStatusEvent::DegradedCleared, dNow);
        Event.strServerName = strName;
        const auto It = m_Servers.find(strName);
        Event.nValue = It != m_Servers.end() ? It->second.nState : Before.nState;
        Event.dSeconds =
            SecondsBetween(Before.nDegradedSince,
                           It != m_Servers.end() ? It->second.nStateTime : View.nChangeTime);
        Events.push_back(Event);
    }
    m_Degraded = std::move(Degraded);
}
} // namespace quillmoor::status
