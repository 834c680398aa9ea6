// Log lines of the network block library on standard error, with a level.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace quillmoor::netblock
{
enum class ENetBlockLogLevel
{
    Error,
    Warning,
    Info,
};

void NetBlockLog(ENetBlockLogLevel nLevel, const std::string& strText);

// Keeps a repeated complaint (a retrying peer, a flood of bad messages) to one
// line now and then, with the number of lines held back since.
class CLogLimiter
{
public:
    explicit CLogLimiter(std::chrono::milliseconds Interval = std::chrono::seconds(30));

    // Logs under strKey unless a line with the same key went out within the interval.
    void Log(ENetBlockLogLevel nLevel, const std::string& strKey, const std::string& strText);
    // True the first time a key is seen: for things said once per peer.
    bool First(const std::string& strKey);

private:
    struct tagEntry
    {
        std::chrono::steady_clock::time_point tLast;
        std::size_t nSuppressed = 0;
    };
    // Keys carry names chosen by peers: cap the table so they cannot grow it without end.
    static constexpr std::size_t kMaxKeys = 4096;
    std::chrono::milliseconds m_Interval;
    std::map<std::string, tagEntry> m_Entries;
};

// A name or payload shown in a log line: printable, shortened, quoted.
std::string QuoteForLog(const std::string& strText);
} // namespace quillmoor::netblock
