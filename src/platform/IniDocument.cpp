#include "platform/IniDocument.h"

#include "platform/AsciiCase.h"

namespace
{
// isspace in the C locale, whatever locale the program has set.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view strText)
{
    while (!strText.empty() && IsSpace(strText.front()))
        strText.remove_prefix(1);
    while (!strText.empty() && IsSpace(strText.back()))
        strText.remove_suffix(1);
    return strText;
}

// The position of the first of szStops, or of a ";" that follows a blank
// (an inline comment); the size of the text when there is neither.
std::size_t FindStopOrComment(std::string_view strText, std::string_view strStops)
{
    bool bAfterSpace = false;
    for (std::size_t nPos = 0; nPos < strText.size(); ++nPos)
    {
        const char c = strText[nPos];
        if (strStops.find(c) != std::string_view::npos || (bAfterSpace && c == ';'))
            return nPos;
        bAfterSpace = IsSpace(c);
    }
    return strText.size();
}

std::string FoldName(const std::string& strSection, const std::string& strKey)
{
    return FoldAsciiLowerCase(strSection + '\n' + strKey);
}
} // namespace

CIniDocument::CIniDocument(std::string_view strText)
{
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (strText.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        strText.remove_prefix(kByteOrderMark.size());
    int nLine = 0;
    while (!strText.empty())
    {
        const std::size_t nEnd = strText.find('\n');
        ReadLine(strText.substr(0, nEnd), ++nLine);
        strText.remove_prefix(nEnd == std::string_view::npos ? strText.size() : nEnd + 1);
    }
}

void CIniDocument::ReadLine(std::string_view strLine, int nLine)
{
    if (strLine.find('\0') != std::string_view::npos)
    {
        m_Problems.push_back({EIniProblem::ZeroByte, nLine});
        return;
    }
    strLine = Trim(strLine);
    if (strLine.empty() || strLine.front() == ';' || strLine.front() == '#')
        return;
    if (strLine.front() == '[')
    {
        const std::string_view strRest = strLine.substr(1);
        const std::size_t nClose = FindStopOrComment(strRest, "]");
        if (nClose == strRest.size() || strRest[nClose] != ']')
        {
            m_Problems.push_back({EIniProblem::BadLine, nLine});
            return;
        }
        m_strSection.assign(strRest.substr(0, nClose));
        m_Sections.push_back({m_strSection, nLine});
        return;
    }
    const std::size_t nSeparator = FindStopOrComment(strLine, "=:");
    if (nSeparator == strLine.size() || strLine[nSeparator] == ';')
    {
        m_Problems.push_back({EIniProblem::BadLine, nLine});
        return;
    }
    std::string_view strValue = strLine.substr(nSeparator + 1);
    strValue = Trim(strValue.substr(0, FindStopOrComment(strValue, {})));
    m_Entries.push_back({m_strSection, std::string(Trim(strLine.substr(0, nSeparator))),
                         std::string(strValue), nLine});
    const tagIniEntry& Entry = m_Entries.back();
    // emplace keeps the first of two equal keys
    m_FirstEntries.emplace(FoldName(Entry.strSection, Entry.strKey), m_Entries.size() - 1);
}

const tagIniEntry* CIniDocument::Find(const std::string& strSection,
                                      const std::string& strKey) const
{
    if (strSection.find('\n') != std::string::npos || strKey.find('\n') != std::string::npos)
        return nullptr; // no line holds one
    const auto it = m_FirstEntries.find(FoldName(strSection, strKey));
    return it != m_FirstEntries.end() ? &m_Entries[it->second] : nullptr;
}
