#include "status/EventFormat.h"

#include <cstdio>

#include "flows/ServerState.h"
#include "status/LaunchStageName.h"
#include "status/StatusFormat.h"

namespace
{
std::string JsonNameOrNull(const std::string& strName)
{
    return strName.empty() ? std::string("null") : QuoteJson(strName);
}

std::string DescribeValue(EStatusEvent eKind, int32_t nValue)
{
    return eKind == EStatusEvent::Stage ? DescribeStage(nValue) : DescribeServerState(nValue);
}

std::string ValueName(EStatusEvent eKind, int32_t nValue)
{
    return eKind == EStatusEvent::Stage ? GetLaunchStageName(nValue) : GetServerStateName(nValue);
}

// ", after 1.517 s at WaitToStart (1)"
std::string DescribeDuration(const tagStatusEvent& Event, EStatusEvent eValueKind)
{
    if (!Event.bHasPrevious)
        return std::string();
    return std::string(", after ") + (Event.bLowerBound ? "at least " : "") +
           FormatSeconds(Event.dSeconds) + " s at " + DescribeValue(eValueKind, Event.nPrevious);
}

std::string JsonPrevious(const tagStatusEvent& Event, EStatusEvent eValueKind)
{
    if (!Event.bHasPrevious)
        return ",\"previous\":null";
    return ",\"previous\":" + std::to_string(Event.nPrevious) +
           ",\"previousName\":" + JsonNameOrNull(ValueName(eValueKind, Event.nPrevious)) +
           ",\"seconds\":" + FormatSeconds(Event.dSeconds) +
           ",\"lowerBound\":" + (Event.bLowerBound ? "true" : "false");
}
} // namespace

std::string FormatSeconds(double dSeconds)
{
    char szBuffer[48];
    std::snprintf(szBuffer, sizeof(szBuffer), "%.3f", dSeconds < 0 ? 0.0 : dSeconds);
    return szBuffer;
}

std::string FormatStatusEventText(const tagStatusEvent& Event, const std::string& strBlock,
                                  const std::string& strClock)
{
    std::string strLine = strClock + " ";
    switch (Event.eKind)
    {
    case EStatusEvent::Presence:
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
        strLine += "server " + Event.strServerName + " " + DescribeServerState(Event.nValue) +
                   DescribeDuration(Event, EStatusEvent::Server);
        break;
    case EStatusEvent::ServerGone:
        strLine += "server " + Event.strServerName + " no longer listed" +
                   DescribeDuration(Event, EStatusEvent::Server);
        break;
    case EStatusEvent::RawLine:
        strLine +=
            "raw line " + std::to_string(Event.nLine) + " \"" + EscapeText(Event.strText) + "\"";
        break;
    case EStatusEvent::Warning:
        strLine += "warning: " + EscapeText(Event.strText);
        break;
    }
    return strLine;
}

std::string FormatStatusEventJson(const tagStatusEvent& Event, const std::string& strBlock,
                                  const std::string& strTime)
{
    std::string strLine = "{\"time\":" + QuoteJson(strTime) +
                          ",\"elapsed\":" + FormatSeconds(Event.dElapsed) +
                          ",\"block\":" + QuoteJson(strBlock);
    switch (Event.eKind)
    {
    case EStatusEvent::Presence:
        strLine += std::string(",\"event\":\"presence\",\"presence\":\"") +
                   GetPresenceName(Event.ePresence) + "\",\"launcherRunning\":" +
                   (Event.ePresence == ESharedMemoryPresence::Held ? "true" : "false");
        break;
    case EStatusEvent::Stage:
        strLine += ",\"event\":\"stage\",\"stage\":" + std::to_string(Event.nValue) +
                   ",\"stageName\":" + JsonNameOrNull(GetLaunchStageName(Event.nValue)) +
                   JsonPrevious(Event, EStatusEvent::Stage);
        break;
    case EStatusEvent::Server:
        strLine += ",\"event\":\"server\",\"server\":" + QuoteJson(Event.strServerName) +
                   ",\"state\":" + std::to_string(Event.nValue) +
                   ",\"stateName\":" + JsonNameOrNull(GetServerStateName(Event.nValue)) +
                   JsonPrevious(Event, EStatusEvent::Server);
        break;
    case EStatusEvent::ServerGone:
        strLine += ",\"event\":\"serverGone\",\"server\":" + QuoteJson(Event.strServerName) +
                   JsonPrevious(Event, EStatusEvent::Server);
        break;
    case EStatusEvent::RawLine:
        strLine += ",\"event\":\"rawLine\",\"line\":" + std::to_string(Event.nLine) +
                   ",\"text\":" + QuoteJson(Event.strText);
        break;
    case EStatusEvent::Warning:
        strLine += ",\"event\":\"warning\",\"message\":" + QuoteJson(Event.strText);
        break;
    }
    return strLine + "}";
}
