#include "startup/LauncherLog.h"

#include "platform/DebugOutput.h"
#include "platform/ProcessControl.h"

namespace
{
void LogLine(const char* szLevel, const std::string& strText)
{
    // The pid tells two copies apart when their output meets in one place.
    OutputDebugLine("quillmoor[" + std::to_string(GetCurrentProcessId()) + "]: " + szLevel + ": " +
                    strText);
}
} // namespace

void LogInfo(const std::string& strText)
{
    LogLine("info", strText);
}

void LogWarning(const std::string& strText)
{
    LogLine("warning", strText);
}

void LogError(const std::string& strText)
{
    LogLine("error", strText);
}
