// libFuzzer target for the INI reader: any bytes give a document whose parts
// keep the reader's promises, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/IniDocument.h"

namespace
{
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsTrimmedLinePart(std::string_view strText)
{
    return strText.find('\n') == std::string_view::npos &&
           strText.find('\0') == std::string_view::npos &&
           (strText.empty() || (!IsSpace(strText.front()) && !IsSpace(strText.back())));
}

void Check(bool bPromise)
{
    if (!bPromise)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    const std::string_view strText(reinterpret_cast<const char*>(pData), nSize);
    const CIniDocument document(strText);
    std::size_t nLines = 0;
    for (char c : strText)
        nLines += c == '\n' ? 1 : 0;
    nLines += !strText.empty() && strText.back() != '\n' ? 1 : 0;

    int nLastLine = 0;
    for (const tagIniSection& section : document.GetSections())
    {
        Check(section.nLine > nLastLine && static_cast<std::size_t>(section.nLine) <= nLines);
        Check(section.strName.find('\n') == std::string::npos);
        nLastLine = section.nLine;
    }
    nLastLine = 0;
    for (const tagIniEntry& entry : document.GetEntries())
    {
        Check(entry.nLine > nLastLine && static_cast<std::size_t>(entry.nLine) <= nLines);
        Check(IsTrimmedLinePart(entry.strKey) && IsTrimmedLinePart(entry.strValue));
        // A value never keeps an inline comment.
        Check(entry.strValue.find(" ;") == std::string::npos &&
              entry.strValue.find("\t;") == std::string::npos);
        const tagIniEntry* pFirst = document.Find(entry.strSection, entry.strKey);
        Check(pFirst != nullptr && pFirst->nLine <= entry.nLine);
        Check(document.IsFirstOfItsName(entry) == (pFirst == &entry));
        nLastLine = entry.nLine;
    }
    nLastLine = 0;
    for (const tagIniProblem& problem : document.GetProblems())
    {
        Check(problem.nLine > nLastLine && static_cast<std::size_t>(problem.nLine) <= nLines);
        nLastLine = problem.nLine;
    }
    return 0;
}
