/*
 * Turns a series of samples of the start-state block into change events. The first call to Update
 * fixes the start time that every event's dElapsed is measured from. The tracker remembers the
 * last presence, stage, state per server, raw lines and problem text. It emits an event only where
 * a sample differs from that memory. Each previous value carries when it began and whether it was
 * already there at the first look, which makes its duration only a lower bound.
 */
#include "status/StartStateTracker.h"

#include <algorithm>
#include <set>

#include "status/StatusFormat.h"

namespace quillmoor::status
{
tagStatusEvent CStartStateTracker::MakeChange(EStatusEvent eKind, double dNow,
                                              const tagSeenValue* pPrevious) const
{
    tagStatusEvent Event;
    Event.eKind = eKind;
    Event.dElapsed = dNow - m_dStart;
    if (pPrevious != nullptr)
    {
        Event.bHasPrevious = true;
        Event.nPrevious = pPrevious->nValue;
        // If stage 2 was first seen at 3.0 and changes at 7.5, dSeconds is 4.5.
        Event.dSeconds = dNow - pPrevious->dSince;
        Event.bLowerBound = pPrevious->bFromFirstLook;
    }
    return Event;
}

std::vector<tagStatusEvent> CStartStateTracker::Update(double dNow, ESharedMemoryPresence ePresence,
                                                       const tagStartState* pState)
{
    std::vector<tagStatusEvent> Events;
    if (!m_bStarted)
    {
        m_bStarted = true;
        m_dStart = dNow;
    }

    // The first call always emits a presence event, even when it has no content.
    if (!m_bHasPresence || ePresence != m_ePresence)
    {
        tagStatusEvent Event = MakeChange(EStatusEvent::Presence, dNow, nullptr);
        Event.ePresence = ePresence;
        Events.push_back(Event);
        m_bHasPresence = true;
        m_ePresence = ePresence;
    }
    // Without a state, the stage and server memory are kept, so no server is reported gone.
    if (pState == nullptr)
        return Events;

    // Whatever is there at the first look had begun before we looked: its
    // time is only known to be at least what we measure.
    const bool bFirstLook = !m_bHasContent;
    m_bHasContent = true;

    // An incomplete header leaves the remembered stage as it was.
    if (pState->bHeaderComplete && (!m_bHasStage || pState->nStage != m_Stage.nValue))
    {
        tagStatusEvent Event =
            MakeChange(EStatusEvent::Stage, dNow, m_bHasStage ? &m_Stage : nullptr);
        Event.nValue = pState->nStage;
        Events.push_back(Event);
        m_Stage = {pState->nStage, dNow, bFirstLook};
        m_bHasStage = true;
    }

    std::set<std::string> Listed;
    std::vector<std::string> RawLines;
    for (std::size_t i = 0; i < pState->Lines.size(); ++i)
    {
        const tagStartStateLine& Line = pState->Lines[i];
        if (!Line.bWellFormed)
        {
            // Raw lines are matched by text, not by position; nLine is the line's 1-based index in
            // this sample.
            if (std::find(m_RawLines.begin(), m_RawLines.end(), Line.strRaw) == m_RawLines.end())
            {
                tagStatusEvent Event = MakeChange(EStatusEvent::RawLine, dNow, nullptr);
                Event.nLine = static_cast<uint32_t>(i + 1);
                Event.strText = Line.strRaw;
                Events.push_back(Event);
            }
            RawLines.push_back(Line.strRaw);
            continue;
        }
        // The same name twice in one text: the first line speaks for it.
        if (!Listed.insert(Line.strServerName).second)
            continue;
        const auto It = m_Servers.find(Line.strServerName);
        // An unchanged state keeps its original dSince, so the duration runs from when the value
        // first appeared.
        if (It != m_Servers.end() && It->second.nValue == Line.nState)
            continue;
        tagStatusEvent Event =
            MakeChange(EStatusEvent::Server, dNow, It != m_Servers.end() ? &It->second : nullptr);
        Event.strServerName = Line.strServerName;
        Event.nValue = Line.nState;
        Events.push_back(Event);
        m_Servers[Line.strServerName] = {Line.nState, dNow, bFirstLook};
    }
    // A remembered server missing from this sample is reported gone with how long its last state
    // held, then forgotten; if it returns, it has no previous value.
    for (auto It = m_Servers.begin(); It != m_Servers.end();)
    {
        if (Listed.count(It->first) != 0)
        {
            ++It;
            continue;
        }
        tagStatusEvent Event = MakeChange(EStatusEvent::ServerGone, dNow, &It->second);
        Event.strServerName = It->first;
        Events.push_back(Event);
        It = m_Servers.erase(It);
    }
    // The memory is replaced, not added to, so a raw line that vanishes and comes back is reported
    // again.
    m_RawLines = std::move(RawLines);

    const std::string strProblems = DescribeStartStateProblems(*pState);
    // Clearing the problems emits nothing but does reset the memory, so the same problem coming
    // back is reported again.
    if (strProblems != m_strProblems && !strProblems.empty())
    {
        tagStatusEvent Event = MakeChange(EStatusEvent::Warning, dNow, nullptr);
        Event.strText = strProblems.substr(0, strProblems.size() - 1);
        Events.push_back(Event);
    }
    m_strProblems = strProblems;
    return Events;
}
} // namespace quillmoor::status
