// The launch server's own log: one line per message on standard error, with a
// level. Under systemd (JOURNAL_STREAM set) each line starts with the kernel
// style "<N>" priority so journald files it at the right level.
#pragma once

#include <functional>
#include <string>

namespace quillmoor::launchserver
{
enum class ELogLevel
{
    Error = 3,
    Warning = 4,
    Info = 6,
    Debug = 7,
};

// Messages above the threshold are dropped; Info when nothing is set.
void SetLogThreshold(ELogLevel nLevel);
ELogLevel GetLogThreshold();
// Forces the journald prefix on or off; by default it follows JOURNAL_STREAM.
void SetLogJournalStyle(bool bJournal);

// Every message that passes the threshold also goes to the capture, if one is
// set (tests read the causes that the launch server logs). Empty to remove it.
using LogCaptureFunc = std::function<void(ELogLevel, const std::string&)>;
void SetLogCapture(LogCaptureFunc fnCapture);

void LogMessage(ELogLevel nLevel, const std::string& strText);
inline void LogError(const std::string& strText)
{
    LogMessage(ELogLevel::Error, strText);
}
inline void LogWarning(const std::string& strText)
{
    LogMessage(ELogLevel::Warning, strText);
}
inline void LogInfo(const std::string& strText)
{
    LogMessage(ELogLevel::Info, strText);
}
inline void LogDebug(const std::string& strText)
{
    LogMessage(ELogLevel::Debug, strText);
}

// "error", "warning", "info" or "debug", letter case ignored.
bool ParseLogLevel(const std::string& strText, ELogLevel& nLevel);
const char* GetLogLevelName(ELogLevel nLevel);
} // namespace quillmoor::launchserver
