/*
 * Turns a server's detail fields into printed lines. FormatDetailLines walks the fields in their
 * given order, skips the state ones, turns each key's underscores into spaces for its label, and
 * passes each value through DescribeDetailValue. That function turns digit-only values of "_at" or
 * "_since" keys into a local time with an age from FormatAge. Output values are cut at each
 * newline and printed one bar line apiece through ShowOutputLine, which lets double quotes through
 * as they are; every other value goes through status::EscapeText whole.
 */
#include "ctl/DetailText.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "status/StatusFormat.h"

namespace quillmoor::ctl
{
namespace
{
// The report line above tells the state already.
bool IsShownAbove(const std::string& strKey)
{
    return strKey == "state" || strKey == "state_name";
}

bool EndsWith(const std::string& strText, const std::string& strEnd)
{
    // The size check comes first so the compare's start position cannot go below zero when the
    // text is shorter than the ending.
    return strText.size() >= strEnd.size() &&
           strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

// The server's own lines: shown behind a bar whether there is one line or more.
bool IsServerOutput(const std::string& strKey)
{
    return strKey == "output" || EndsWith(strKey, "_output");
}

// A line the server wrote, as it was: its quotes stay, and only what could
// break the line or move the terminal (and the backslash that says so) is escaped.
std::string ShowOutputLine(const std::string& strLine)
{
    std::string strOut;
    // Each character is escaped on its own, so a double quote passes unchanged while every other
    // character gets what EscapeText makes of it.
    for (const char c : strLine)
        if (c == '"')
            strOut += c;
        else
            strOut += status::EscapeText(std::string(1, c));
    return strOut;
}

bool ReadMilliseconds(const std::string& strValue, int64_t& nMs)
{
    // Only plain digits, at most 15 of them, are taken, so stoll never throws: 15 digits stay far
    // below the int64_t maximum, and a sign, a space or an empty value leaves the value shown as
    // text.
    if (strValue.empty() || strValue.size() > 15 ||
        strValue.find_first_not_of("0123456789") != std::string::npos)
        return false;
    nMs = std::stoll(strValue);
    return true;
}

std::string LocalTime(int64_t nMs)
{
    const std::time_t nSeconds = static_cast<std::time_t>(nMs / 1000);
    std::tm Parts{};
    localtime_r(&nSeconds, &Parts);
    char szText[48];
    // nMs is never negative here because only digits reach it, so nMs % 1000 gives the three-digit
    // fraction, e.g. a value ending in 123 shows ".123".
    std::snprintf(szText, sizeof(szText), "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                  Parts.tm_year + 1900, Parts.tm_mon + 1, Parts.tm_mday, Parts.tm_hour,
                  Parts.tm_min, Parts.tm_sec, static_cast<int>(nMs % 1000));
    return szText;
}
} // namespace

int64_t UnixMillisecondsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatAge(double dSeconds)
{
    // Under a minute it shows one decimal below 10 s and whole seconds from 10 s up; a negative
    // age, from a time ahead of now, shows as 0.0 s.
    if (dSeconds < 60)
    {
        char szText[32];
        std::snprintf(szText, sizeof(szText), dSeconds < 10 ? "%.1f s" : "%.0f s",
                      dSeconds < 0 ? 0.0 : dSeconds);
        return szText;
    }
    const auto nSeconds = static_cast<long long>(dSeconds);
    const struct
    {
        long long nSize;
        const char* szUnit;
    } kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    // The loop stops one short of the end so kUnits[i + 1] always exists. For 182 s, 182 >= 60
    // gives "3 min 2 s"; for 187200 s, 187200 / 86400 = 2 d, then 14400 / 3600 = 4 h. The smaller
    // unit is cut, never rounded.
    for (std::size_t i = 0; i + 1 < std::size(kUnits); ++i)
        if (nSeconds >= kUnits[i].nSize)
            return std::to_string(nSeconds / kUnits[i].nSize) + " " + kUnits[i].szUnit + " " +
                   std::to_string(nSeconds % kUnits[i].nSize / kUnits[i + 1].nSize) + " " +
                   kUnits[i + 1].szUnit;
    return std::to_string(nSeconds) + " s";
}

std::string DescribeDetailValue(const std::string& strKey, const std::string& strValue,
                                int64_t nNowMs)
{
    int64_t nMs = 0;
    if ((EndsWith(strKey, "_at") || EndsWith(strKey, "_since")) && ReadMilliseconds(strValue, nMs))
        return LocalTime(nMs) + " (" + FormatAge((nNowMs - nMs) / 1000.0) + " ago)";
    return strValue;
}

std::string FormatDetailLines(const protocol::DetailFields& Detail, const std::string& strPrefix,
                              int64_t nNowMs)
{
    std::string strOut;
    for (const auto& [strKey, strValue] : Detail)
    {
        if (IsShownAbove(strKey))
            continue;
        std::string strLabel = strKey;
        for (char& c : strLabel)
            c = c == '_' ? ' ' : c;
        const std::string strShown = DescribeDetailValue(strKey, strValue, nNowMs);
        if (!IsServerOutput(strKey))
        {
            // A value that is not server output stays on one line, escaped as a whole.
            strOut += strPrefix + strLabel + ": " + status::EscapeText(strShown) + "\n";
            continue;
        }
        // Lines the server wrote: each behind a bar, one line or many.
        std::size_t nStart = 0;
        // An empty output value prints no line at all, and a trailing newline adds no empty bar
        // line, because the loop ends once nStart passes the last character; "a\n\nb" gives the
        // lines "a", "" and "b".
        while (nStart < strShown.size())
        {
            std::size_t nEnd = strShown.find('\n', nStart);
            if (nEnd == std::string::npos)
                nEnd = strShown.size();
            strOut += strPrefix + strLabel + ": | " +
                      ShowOutputLine(strShown.substr(nStart, nEnd - nStart)) + "\n";
            nStart = nEnd + 1;
        }
    }
    return strOut;
}
} // namespace quillmoor::ctl
