/*
 * Converts between launch stage numbers and their names, parses a stage typed in any letter case
 * or as a digit, and lists the names for messages. The name table's order is the numbering, and a
 * static_assert ties its length to kLaunchStageCount.
 */
#include "protocol/LaunchStage.h"

#include <cstddef>

namespace
{
const char* const kStageNames[] = {"NotYetReady", "WaitToStart", "Starting",
                                   "StartOK",     "Closing",     "ClosedOK"};
constexpr int32_t kStageCount = static_cast<int32_t>(sizeof(kStageNames) / sizeof(kStageNames[0]));
static_assert(kStageCount == kLaunchStageCount);

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares case-insensitively for ASCII letters only; a shorter left side matches only when
// szRight also ends there, so "Start" does not match "StartOK".
bool EqualsFolded(const std::string& strLeft, const char* szRight)
{
    std::size_t i = 0;
    for (; i < strLeft.size(); ++i)
    {
        if (szRight[i] == '\0' || FoldAscii(strLeft[i]) != FoldAscii(szRight[i]))
            return false;
    }
    return szRight[i] == '\0';
}
} // namespace

std::string GetLaunchStageName(int32_t nStage)
{
    if (nStage < 0 || nStage >= kStageCount)
        return std::string();
    return kStageNames[nStage];
}

bool ParseLaunchStage(const std::string& strText, int32_t& nStage)
{
    // One digit is all a stage number can be; longer digit strings ("03") are refused
    // rather than guessed at.
    if (strText.size() == 1 && strText[0] >= '0' && strText[0] < '0' + kStageCount)
    {
        nStage = strText[0] - '0';
        return true;
    }
    // Linear scan where the first name equal under folding wins, so "startok" gives 3.
    for (int32_t i = 0; i < kStageCount; ++i)
    {
        if (EqualsFolded(strText, kStageNames[i]))
        {
            nStage = i;
            return true;
        }
    }
    return false;
}

std::string GetLaunchStageNameList()
{
    std::string strList;
    for (int32_t i = 0; i < kStageCount; ++i)
    {
        if (i > 0)
            strList += ", ";
        strList += kStageNames[i];
    }
    return strList;
}
