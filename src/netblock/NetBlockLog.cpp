/*
 * Writes level-tagged lines through the platform's debug output, limits repeated lines per key,
 * and quotes text for logs.
 */
#include "netblock/NetBlockLog.h"

#include "platform/DebugOutput.h"

namespace quillmoor::netblock
{
void NetBlockLog(ENetBlockLogLevel nLevel, const std::string& strText)
{
    const char* szLevel = nLevel == ENetBlockLogLevel::Error     ? "error"
                          : nLevel == ENetBlockLogLevel::Warning ? "warning"
                                                                 : "info";
    OutputDebugLine(std::string("netblock: ") + szLevel + ": " + strText);
}

CLogLimiter::CLogLimiter(std::chrono::milliseconds Interval) : m_Interval(Interval) {}

void CLogLimiter::Log(ENetBlockLogLevel nLevel, const std::string& strKey,
                      const std::string& strText)
{
    const auto tNow = std::chrono::steady_clock::now();
    auto it = m_Entries.find(strKey);
    if (it == m_Entries.end())
    {
        // A full table is emptied wholesale, so every key may log once more.
        if (m_Entries.size() >= kMaxKeys)
            m_Entries.clear();
        m_Entries.emplace(strKey, tagEntry{tNow, 0});
        NetBlockLog(nLevel, strText);
        return;
    }
    // With a 30 s interval, lines at 0, 10, 20 and 40 s print the first and the last, the last
    // with "2 similar lines held back".
    if (tNow - it->second.tLast < m_Interval)
    {
        ++it->second.nSuppressed;
        return;
    }
    std::string strLine = strText;
    if (it->second.nSuppressed > 0)
        strLine += " (" + std::to_string(it->second.nSuppressed) + " similar lines held back)";
    it->second = tagEntry{tNow, 0};
    NetBlockLog(nLevel, strLine);
}

bool CLogLimiter::First(const std::string& strKey)
{
    // Shares the table with Log and never refreshes tLast, so a key answers true only once until
    // the table is cleared.
    if (m_Entries.count(strKey) != 0)
        return false;
    if (m_Entries.size() >= kMaxKeys)
        m_Entries.clear();
    m_Entries.emplace(strKey, tagEntry{std::chrono::steady_clock::now(), 0});
    return true;
}

std::string QuoteForLog(const std::string& strText)
{
    static const char kHex[] = "0123456789abcdef";
    constexpr std::size_t kMaxShown = 80;
    std::string strQuoted = "\"";
    for (std::size_t i = 0; i < strText.size() && i < kMaxShown; ++i)
    {
        const auto c = static_cast<unsigned char>(strText[i]);
        // Control bytes, non-ASCII bytes, quotes and backslashes become \x and two hex digits,
        // e.g. a newline becomes \x0a.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
        {
            strQuoted += "\\x";
            strQuoted += kHex[c >> 4];
            strQuoted += kHex[c & 0xf];
        }
        else
            strQuoted += static_cast<char>(c);
    }
    // Only the first 80 bytes are shown; "..." marks the cut.
    if (strText.size() > kMaxShown)
        strQuoted += "...";
    strQuoted += '"';
    return strQuoted;
}
} // namespace quillmoor::netblock
