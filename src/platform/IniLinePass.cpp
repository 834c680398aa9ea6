#include "platform/IniLinePass.h"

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

// The line up to a ";" that follows a blank.
std::string_view CutInlineComment(std::string_view strLine)
{
    for (std::size_t nPos = 1; nPos < strLine.size(); ++nPos)
        if (strLine[nPos] == ';' && IsSpace(strLine[nPos - 1]))
            return Trim(strLine.substr(0, nPos));
    return strLine;
}

// SimpleIni ends a line at a lone CR, trims blanks off both ends of a name or
// value and skips a line whose key is empty; the clean text writes such a
// byte as the escape and a letter, an empty text as the escape and '0'.
constexpr char kEscape = '\x01';
constexpr char kEmptyCode = '0';

struct tagEscape
{
    char cByte;
    char cCode;
    bool bOnlyAtEnds; // a blank inside a text reaches SimpleIni as it is
};

constexpr tagEscape kEscapes[] = {
    {kEscape, 'x', false},
    {'\r', 'r', false},
    {' ', 's', true},
    {'\t', 't', true},
};

void AppendEscaped(std::string& strOut, std::string_view strText)
{
    if (strText.empty())
    {
        strOut += kEscape;
        strOut += kEmptyCode;
        return;
    }
    for (std::size_t nPos = 0; nPos < strText.size(); ++nPos)
    {
        const bool bAtEnd = nPos == 0 || nPos + 1 == strText.size();
        const tagEscape* pEscape = nullptr;
        for (const tagEscape& escape : kEscapes)
            if (escape.cByte == strText[nPos] && (bAtEnd || !escape.bOnlyAtEnds))
                pEscape = &escape;
        if (pEscape == nullptr)
        {
            strOut += strText[nPos];
            continue;
        }
        strOut += kEscape;
        strOut += pEscape->cCode;
    }
}

// strLine is trimmed, holds no comment and is not empty; strComment is what
// was cut off it.
void ReadLine(tagIniLinePass& pass, std::string_view strLine, std::string_view strComment,
              int nLine)
{
    if (strLine.front() == '[')
    {
        const std::size_t nClose = strLine.find(']');
        if (nClose == std::string_view::npos)
        {
            pass.Problems.push_back({EIniProblem::BadLine, nLine});
            return;
        }
        const std::string_view strName = strLine.substr(1, nClose - 1);
        pass.Sections.push_back({std::string(strName), nLine});
        pass.strCleanText += '[';
        AppendEscaped(pass.strCleanText, strName);
        pass.strCleanText += ']';
        return;
    }
    const std::size_t nSeparator = strLine.find_first_of("=:");
    if (nSeparator == std::string_view::npos)
    {
        pass.Problems.push_back({EIniProblem::BadLine, nLine});
        return;
    }
    pass.KeyLines.push_back(nLine);
    pass.KeyComments.emplace_back(strComment);
    AppendEscaped(pass.strCleanText, Trim(strLine.substr(0, nSeparator)));
    pass.strCleanText += '=';
    AppendEscaped(pass.strCleanText, Trim(strLine.substr(nSeparator + 1)));
}
} // namespace

tagIniLinePass RunIniLinePass(std::string_view strText)
{
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (strText.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        strText.remove_prefix(kByteOrderMark.size());
    tagIniLinePass pass;
    // SimpleIni strips one byte order mark itself: this one, never the first
    // line's own bytes.
    pass.strCleanText.reserve(strText.size() + kByteOrderMark.size());
    pass.strCleanText.append(kByteOrderMark);
    int nLine = 0;
    while (!strText.empty())
    {
        const std::size_t nEnd = strText.find('\n');
        std::string_view strLine = strText.substr(0, nEnd);
        strText.remove_prefix(nEnd == std::string_view::npos ? strText.size() : nEnd + 1);
        ++nLine;
        if (strLine.find('\0') != std::string_view::npos)
            pass.Problems.push_back({EIniProblem::ZeroByte, nLine});
        else
        {
            strLine = Trim(strLine);
            if (!strLine.empty() && strLine.front() != ';' && strLine.front() != '#')
            {
                const std::string_view strKept = CutInlineComment(strLine);
                const std::string_view strRest = strLine.substr(strKept.size());
                ReadLine(pass, strKept, Trim(strRest), nLine);
            }
        }
        pass.strCleanText += '\n';
    }
    return pass;
}

std::string UnescapeIniText(std::string_view strText)
{
    std::string strOut;
    strOut.reserve(strText.size());
    for (std::size_t nPos = 0; nPos < strText.size(); ++nPos)
    {
        if (strText[nPos] != kEscape || nPos + 1 == strText.size())
        {
            strOut += strText[nPos];
            continue;
        }
        const char cCode = strText[++nPos];
        for (const tagEscape& escape : kEscapes)
            if (escape.cCode == cCode)
                strOut += escape.cByte;
    }
    return strOut;
}
