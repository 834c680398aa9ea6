/*
 * Turns one tagStatusEvent into a single line, either as text (the caller's clock string, a space,
 * then a phrase picked by the event's kind) or as a JSON object built in TJson and serialised by
 * WriteJson. DescribeValue and ValueName read a value as a launch stage only for the Stage kind
 * and as a server state otherwise. The stall, fall-back and degraded kinds reuse the describers
 * and JSON builders of ProgressFormat, so their wording matches the live report.
 */
#include "status/EventFormat.h"

#include <nlohmann/json.hpp>

#include "flows/ServerState.h"
#include "protocol/LaunchCommandName.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"
#include "status/ClockText.h"
#include "status/ProgressFormat.h"
#include "status/StatusFormat.h"
#include "status/StatusJson.h"

namespace quillmoor::status
{
namespace
{
// Any kind other than Stage is read as a server state, which is why ServerGone events pass
// EStatusEvent::Server here.
std::string DescribeValue(EStatusEvent eKind, int32_t nValue)
{
    return eKind == EStatusEvent::Stage ? DescribeStage(nValue) : DescribeServerState(nValue);
}

// The bare name, for the JSON's ...Name fields; GetLaunchStageName gives empty text outside stages
// 0 to 5.
std::string ValueName(EStatusEvent eKind, int32_t nValue)
{
    return eKind == EStatusEvent::Stage ? GetLaunchStageName(nValue) : GetServerStateName(nValue);
}

// ", after 1.517 s at WaitToStart (1)"
std::string DescribeDuration(const tagStatusEvent& Event, EStatusEvent eValueKind)
{
    // Without a previous value there is no span to report, so the text ends at the current value.
    if (!Event.bHasPrevious)
        return std::string();
    // bLowerBound puts "at least" before the seconds; nPrevious is described with the same kind as
    // the current value.
    return std::string(", after ") + (Event.bLowerBound ? "at least " : "") +
           FormatSeconds(Event.dSeconds) + " s at " + DescribeValue(eValueKind, Event.nPrevious);
}

// "stage" or "state" and its name.
void AddValue(TJson& Out, const std::string& strKey, const tagStatusEvent& Event,
              EStatusEvent eValueKind)
{
    // Writes two keys, strKey and strKey + "Name", e.g. "state" and "stateName".
    Out[strKey] = Event.nValue;
    Out[strKey + "Name"] = JsonNameOrNull(ValueName(eValueKind, Event.nValue));
}

void AddPrevious(TJson& Out, const tagStatusEvent& Event, EStatusEvent eValueKind)
{
    // A first sighting gets "previous": null and none of previousName, seconds or lowerBound, so a
    // reader must test previous before the rest.
    if (!Event.bHasPrevious)
    {
        Out["previous"] = nullptr;
        return;
    }
    Out["previous"] = Event.nPrevious;
    Out["previousName"] = JsonNameOrNull(ValueName(eValueKind, Event.nPrevious));
    Out["seconds"] = Event.dSeconds;
    Out["lowerBound"] = Event.bLowerBound;
}
} // namespace

std::string FormatStatusEventText(const tagStatusEvent& Event, const std::string& strBlock,
                                  const std::string& strClock)
{
    std::string strLine = strClock + " ";
    switch (Event.eKind)
    {
    case EStatusEvent::Presence:
        // Only Held means a launcher is running; the other cases say it ended or that the block
        // cannot be opened.
        switch (Event.ePresence)
        {
        case ESharedMemoryPresence::Held:
            strLine += "launcher running: " + strBlock + " is held";
            break;
        case ESharedMemoryPresence::Abandoned:
            strLine += "launcher ended: " + strBlock + " left behind";
            break;
        case ESharedMemoryPresence::Missing:
            strLine += "launcher ended: " + strBlock + " is gone";
            break;
        case ESharedMemoryPresence::Unreadable:
            strLine += "cannot open " + strBlock;
            break;
        }
        break;
    case EStatusEvent::Stage:
        strLine +=
            "stage " + DescribeStage(Event.nValue) + DescribeDuration(Event, EStatusEvent::Stage);
        break;
    case EStatusEvent::Server:
        // EscapeText is applied to every name and text taken from the event before it goes into
        // the line.
        strLine += "server " + EscapeText(Event.strServerName) + " " +
                   DescribeServerState(Event.nValue) +
                   DescribeDuration(Event, EStatusEvent::Server);
        break;
    case EStatusEvent::ServerGone:
        // ServerGone has no current state, only the span it spent at its last one.
        strLine += "server " + EscapeText(Event.strServerName) + " no longer listed" +
                   DescribeDuration(Event, EStatusEvent::Server);
        break;
    case EStatusEvent::RawLine:
        strLine +=
            "raw line " + std::to_string(Event.nLine) + " \"" + EscapeText(Event.strText) + "\"";
        break;
    case EStatusEvent::Warning:
        strLine += "warning: " + EscapeText(Event.strText);
        break;
    case EStatusEvent::Command:
        // The command number travels in nValue; it is cast to uint32_t to look up its name and
        // printed as a number too, e.g. "command <name> (2) to <server>".
        strLine += "command " +
                   std::string(GetLaunchCommandName(static_cast<uint32_t>(Event.nValue))) + " (" +
                   std::to_string(Event.nValue) + ") to " + EscapeText(Event.strServerName);
        break;
    case EStatusEvent::Stall:
        strLine += "stall: " + DescribeStall(Event.Stall) + ", since " +
                   FormatClockTime(Event.Stall.nSince, false) + "; " +
                   GetStallAdvice(Event.Stall.nFlow);
        break;
    case EStatusEvent::StallCleared:
        // The state the stall stood at comes from Stall.nState, not from nPrevious, and the
        // seconds from dSeconds.
        strLine += std::string("stall cleared: the ") + GetFlowWord(Event.Stall.nFlow) +
                   " goes on, " + EscapeText(Event.strServerName) + " reports " +
                   DescribeServerState(Event.nValue) + ", after " + FormatSeconds(Event.dSeconds) +
                   " s at " + DescribeServerState(Event.Stall.nState);
        break;
    case EStatusEvent::FallBack:
        // A fall-back concerns the start flow, so the advice is the start flow's whatever
        // Stall.nFlow holds.
        strLine += "fall-back: " + DescribeFallBack(Event.Stall) + ", since " +
                   FormatClockTime(Event.Stall.nSince, false) + "; " +
                   GetStallAdvice(PROGRESS_FLOW_START);
        break;
    case EStatusEvent::FallBackCleared:
        strLine += "fall-back cleared: " + EscapeText(Event.strServerName) + " reports " +
                   DescribeServerState(Event.nValue) + ", after " + FormatSeconds(Event.dSeconds) +
                   " s at " + DescribeServerState(Event.Stall.nState);
        break;
    case EStatusEvent::Degraded:
    {
        // A throw-away tagProgressServer lets DescribeDegraded be reused: nCount carries the
        // degraded kind and nValue the state the server reported.
        tagProgressServer Server;
        Server.strName = Event.strServerName;
        Server.nDegraded = Event.nCount;
        Server.nDegradedState = Event.nValue;
        strLine += "degraded: " + DescribeDegraded(Server) + ", since " +
                   FormatClockTime(Event.Stall.nSince, false);
        break;
    }
    case EStatusEvent::DegradedCleared:
        strLine += "degraded cleared: " + EscapeText(Event.strServerName) + " reports " +
                   DescribeServerState(Event.nValue) + ", after " + FormatSeconds(Event.dSeconds) +
                   " s degraded";
        break;
    }
    return strLine;
}

std::string FormatStatusEventJson(const tagStatusEvent& Event, const std::string& strBlock,
                                  const std::string& strTime)
{
    TJson Out;
    // Every object starts with time, elapsed and block, then "event" names the kind and the keys
    // that follow depend on it.
    Out["time"] = strTime;
    Out["elapsed"] = Event.dElapsed;
    Out["block"] = strBlock;
    switch (Event.eKind)
    {
    case EStatusEvent::Presence:
        Out["event"] = "presence";
        Out["presence"] = GetPresenceName(Event.ePresence);
        Out["launcherRunning"] = Event.ePresence == ESharedMemoryPresence::Held;
        break;
    case EStatusEvent::Stage:
        Out["event"] = "stage";
        AddValue(Out, "stage", Event, EStatusEvent::Stage);
        AddPrevious(Out, Event, EStatusEvent::Stage);
        break;
    case EStatusEvent::Server:
    case EStatusEvent::ServerGone:
    {
        // Server and ServerGone share one shape; only a listed server has a current state, and
        // both carry previous through AddPrevious.
        const bool bListed = Event.eKind == EStatusEvent::Server;
        Out["event"] = bListed ? "server" : "serverGone";
        Out["server"] = Event.strServerName;
        if (bListed)
            AddValue(Out, "state", Event, EStatusEvent::Server);
        AddPrevious(Out, Event, EStatusEvent::Server);
        break;
    }
    case EStatusEvent::RawLine:
        Out["event"] = "rawLine";
        Out["line"] = Event.nLine;
        Out["text"] = Event.strText;
        break;
    case EStatusEvent::Warning:
        Out["event"] = "warning";
        Out["message"] = Event.strText;
        break;
    case EStatusEvent::Command:
        Out["event"] = "command";
        Out["server"] = Event.strServerName;
        Out["command"] = Event.nValue;
        Out["commandName"] = GetLaunchCommandName(static_cast<uint32_t>(Event.nValue));
        Out["count"] = Event.nCount;
        break;
    case EStatusEvent::Stall:
    {
        Out["event"] = "stall";
        // StallJson measures seconds from nSince to its second argument; passing nSince itself
        // makes that 0, so the key is dropped and the remaining keys are copied flat into the
        // event object.
        TJson Stall = StallJson(Event.Stall, Event.Stall.nSince);
        Stall.erase("seconds");
        for (auto& Member : Stall.items())
            Out[Member.key()] = Member.value();
        break;
    }
    case EStatusEvent::StallCleared:
        Out["event"] = "stallCleared";
        Out["flow"] = GetFlowWord(Event.Stall.nFlow);
        Out["server"] = Event.strServerName;
        AddValue(Out, "state", Event, EStatusEvent::Server);
        Out["previous"] = Event.Stall.nState;
        Out["previousName"] = JsonNameOrNull(GetServerStateName(Event.Stall.nState));
        Out["seconds"] = Event.dSeconds;
        break;
    case EStatusEvent::FallBack:
    {
        Out["event"] = "fallBack";
        // As for a stall: seconds would be 0 here, so it is dropped and the rest is merged flat.
        TJson FallBack = FallBackJson(Event.Stall, Event.Stall.nSince);
        FallBack.erase("seconds");
        for (auto& Member : FallBack.items())
            Out[Member.key()] = Member.value();
        break;
    }
    case EStatusEvent::FallBackCleared:
        Out["event"] = "fallBackCleared";
        Out["server"] = Event.strServerName;
        AddValue(Out, "state", Event, EStatusEvent::Server);
        Out["previous"] = Event.Stall.nState;
        Out["previousName"] = JsonNameOrNull(GetServerStateName(Event.Stall.nState));
        Out["seconds"] = Event.dSeconds;
        break;
    case EStatusEvent::Degraded:
        Out["event"] = "degraded";
        Out["server"] = Event.strServerName;
        // Any degraded kind other than the link one is reported as "state".
        Out["cause"] = Event.nCount == PROGRESS_DEGRADED_LINK ? "link" : "state";
        AddValue(Out, "state", Event, EStatusEvent::Server);
        // since is UTC here, where the text line shows the same time in local time.
        Out["since"] = FormatClockTime(Event.Stall.nSince, true);
        break;
    case EStatusEvent::DegradedCleared:
        Out["event"] = "degradedCleared";
        Out["server"] = Event.strServerName;
        AddValue(Out, "state", Event, EStatusEvent::Server);
        Out["seconds"] = Event.dSeconds;
        break;
    }
    return WriteJson(Out);
}
} // namespace quillmoor::status
