/*
 * Writes the launch server's log lines to stderr. Level threshold, journal style and capture hook
 * are globals shared by every thread and guarded by one mutex. LogMessage holds that mutex while
 * it filters, formats, writes and calls the capture, so lines from different threads never
 * interleave. The journal style is decided lazily on the first message unless SetLogJournalStyle
 * set it earlier.
 */
#include "launchserver/LaunchLog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <sys/time.h>

#include "platform/AsciiCase.h"

namespace quillmoor::launchserver
{
namespace
{
std::mutex g_LogMutex;
ELogLevel g_nLogThreshold = ELogLevel::Info;
int g_nJournalStyle = -1; // -1: decide from the environment on first use
LogCaptureFunc g_fnLogCapture;

bool UseJournalStyle()
{
    // Read under the caller's lock, so the environment is consulted only once, and only when
    // SetLogJournalStyle has not set the style.
    if (g_nJournalStyle < 0)
        g_nJournalStyle = std::getenv("JOURNAL_STREAM") != nullptr ? 1 : 0;
    return g_nJournalStyle == 1;
}

std::string FormatTimestamp()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char szText[40];
    // "YYYY-MM-DD HH:MM:SS" is 19 characters. The milliseconds add 4 more: a tv_usec of 456789
    // gives ".456". The 23 characters fit the 40-byte buffer.
    const std::size_t nLength = std::strftime(szText, sizeof(szText), "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(szText + nLength, sizeof(szText) - nLength, ".%03ld",
                  static_cast<long>(now.tv_usec / 1000));
    return szText;
}
} // namespace

void SetLogThreshold(ELogLevel nLevel)
{
    std::lock_guard<std::mutex> lock(g_LogMutex);
    g_nLogThreshold = nLevel;
}

ELogLevel GetLogThreshold()
{
    std::lock_guard<std::mutex> lock(g_LogMutex);
    return g_nLogThreshold;
}

void SetLogJournalStyle(bool bJournal)
{
    std::lock_guard<std::mutex> lock(g_LogMutex);
    g_nJournalStyle = bJournal ? 1 : 0;
}

void SetLogCapture(LogCaptureFunc fnCapture)
{
    std::lock_guard<std::mutex> lock(g_LogMutex);
    g_fnLogCapture = std::move(fnCapture);
}

void LogMessage(ELogLevel nLevel, const std::string& strText)
{
    // The capture below runs under this lock, so it must not log itself: std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(g_LogMutex);
    // Smaller numbers are more severe. At the Info threshold (6), Debug (7) is dropped, while
    // Warning (4) and Error (3) pass.
    if (static_cast<int>(nLevel) > static_cast<int>(g_nLogThreshold))
        return;
    std::string strLine;
    if (UseJournalStyle())
        strLine = "<" + std::to_string(static_cast<int>(nLevel)) + ">";
    else
        strLine = FormatTimestamp() + " ";
    strLine += GetLogLevelName(nLevel);
    strLine += ": ";
    // A message never spans lines: journald would split it and lose the level.
    for (char c : strText)
        strLine += (c == '\n' || c == '\r') ? ' ' : c;
    strLine += '\n';
    std::fwrite(strLine.data(), 1, strLine.size(), stderr);
    std::fflush(stderr);
    if (g_fnLogCapture)
        g_fnLogCapture(nLevel, strText);
}

bool ParseLogLevel(const std::string& strText, ELogLevel& nLevel)
{
    const std::string strFolded = FoldAsciiLowerCase(strText);
    static const struct
    {
        const char* szName;
        ELogLevel nLevel;
    } kLevels[] = {{"error", ELogLevel::Error},
                   {"warning", ELogLevel::Warning},
                   {"info", ELogLevel::Info},
                   {"debug", ELogLevel::Debug}};
    for (const auto& level : kLevels)
        if (strFolded == level.szName)
        {
            nLevel = level.nLevel;
            return true;
        }
    // nLevel is left unchanged when no name matches.
    return false;
}

const char* GetLogLevelName(ELogLevel nLevel)
{
    switch (nLevel)
    {
    case ELogLevel::Error:
        return "error";
    case ELogLevel::Warning:
        return "warning";
    case ELogLevel::Info:
        return "info";
    case ELogLevel::Debug:
        return "debug";
    }
    // Reached only for a value outside the four enumerators, which is then named as info.
    return "info";
}
} // namespace quillmoor::launchserver
