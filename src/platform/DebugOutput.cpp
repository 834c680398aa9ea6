#include "platform/DebugOutput.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/time.h>
#include <unistd.h>

namespace
{
std::atomic<bool> g_bTimes{false};
} // namespace

void SetDebugOutputTimes(bool bTimes)
{
    g_bTimes.store(bTimes, std::memory_order_relaxed);
}

std::string FormatDebugOutputTime()
{
    timeval Now{};
    ::gettimeofday(&Now, nullptr);
    tm Local{};
    ::localtime_r(&Now.tv_sec, &Local);
    char szText[40];
    const std::size_t nLength = std::strftime(szText, sizeof(szText), "%Y-%m-%d %H:%M:%S", &Local);
    std::snprintf(szText + nLength, sizeof(szText) - nLength, ".%03ld",
                  static_cast<long>(Now.tv_usec / 1000));
    return szText;
}

void OutputDebugLine(const std::string& strText)
{
    // The text often carries names from files, peers or shared memory: control
    // characters are shown escaped so one call stays one harmless line.
    static const char kHex[] = "0123456789abcdef";
    std::size_t nLength = strText.size();
    while (nLength > 0 && (strText[nLength - 1] == '\n' || strText[nLength - 1] == '\r'))
        --nLength;
    std::string strLine;
    if (g_bTimes.load(std::memory_order_relaxed))
        strLine = FormatDebugOutputTime() + ' ';
    strLine.reserve(strLine.size() + nLength + 1);
    for (std::size_t i = 0; i < nLength; ++i)
    {
        const auto c = static_cast<unsigned char>(strText[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
        {
            strLine += "\\x";
            strLine += kHex[c >> 4];
            strLine += kHex[c & 0xf];
        }
        else
            strLine += static_cast<char>(c);
    }
    strLine += '\n';
    // One write for the whole line, so lines of several threads do not interleave.
    std::size_t nDone = 0;
    while (nDone < strLine.size())
    {
        const ssize_t nWritten =
            ::write(STDERR_FILENO, strLine.data() + nDone, strLine.size() - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return; // nowhere to report that the report failed
        nDone += static_cast<std::size_t>(nWritten);
    }
}
