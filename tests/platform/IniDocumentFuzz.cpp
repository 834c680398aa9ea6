// libFuzzer target for the INI reader: any bytes give a document whose parts
// keep the reader's promises, never a crash, and read exactly as the
// hand-written reader before SimpleIni read them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IniDocument.h"

namespace
{
// The same set serves IsSpace and Trim, so both agree on what a blank is whatever locale the
// process runs in.
constexpr std::string_view kSpaces = " \t\n\v\f\r"; // isspace in the C locale

bool IsSpace(char c)
{
    return kSpaces.find(c) != std::string_view::npos;
}

// True when a key or value could have come from one trimmed line: it holds no newline and no zero
// byte, and has no blank at either end. The empty text passes.
bool IsTrimmedLinePart(std::string_view strText)
{
    return strText.find('\n') == std::string_view::npos &&
           strText.find('\0') == std::string_view::npos &&
           (strText.empty() || (!IsSpace(strText.front()) && !IsSpace(strText.back())));
}

// __builtin_trap is not removed by NDEBUG as assert is, so libFuzzer records every broken promise
// as a crash.
void Check(bool bPromise)
{
    if (!bPromise)
        __builtin_trap();
}

// An all-blank text gives an empty view. Otherwise both ends are cut: " a b\t" has its first
// non-blank at 1 and its last at 3, giving length 3 and "a b".
std::string_view Trim(std::string_view strText)
{
    const std::size_t nFirst = strText.find_first_not_of(kSpaces);
    if (nFirst == std::string_view::npos)
        return {};
    return strText.substr(nFirst, strText.find_last_not_of(kSpaces) + 1 - nFirst);
}

// The position of the first of strStops, or of a ";" that follows a blank;
// the size of the text when there is neither.
std::size_t FindStopOrComment(std::string_view strText, std::string_view strStops)
{
    // bAfterSpace starts false, so a ';' at position 0 is no comment. "v;x" keeps its ';', while
    // "v ;x" stops at 2.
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

// The hand-written reader, one line at a time: the reference every text must
// read the same by, line numbers included.
struct tagReferenceReading
{
    std::vector<tagIniSection> Sections;
    std::vector<tagIniEntry> Entries;
    std::vector<tagIniProblem> Problems;
    std::string strSection;

    // A zero byte anywhere makes the whole line a ZeroByte problem, checked before trimming. Blank
    // and comment lines add nothing.
    void ReadLine(std::string_view strLine, int nLine)
    {
        if (strLine.find('\0') != std::string_view::npos)
            return Problems.push_back({EIniProblem::ZeroByte, nLine});
        strLine = Trim(strLine);
        if (strLine.empty() || strLine.front() == ';' || strLine.front() == '#')
            return;
        if (strLine.front() == '[')
        {
            const std::string_view strRest = strLine.substr(1);
            const std::size_t nClose = FindStopOrComment(strRest, "]");
            if (nClose == strRest.size() || strRest[nClose] != ']')
                return Problems.push_back({EIniProblem::BadLine, nLine});
            // strSection carries over to every later entry until the next section line. Entries
            // before any section get the empty name. Text after the closing ']' is ignored, so
            // "[B]junk" names B.
            strSection.assign(strRest.substr(0, nClose));
            return Sections.push_back({strSection, nLine});
        }
        const std::size_t nSeparator = FindStopOrComment(strLine, "=:");
        if (nSeparator == strLine.size() || strLine[nSeparator] == ';')
            return Problems.push_back({EIniProblem::BadLine, nLine});
        std::string_view strValue = strLine.substr(nSeparator + 1);
        // FindStopOrComment with no stops only looks for a comment: the value is cut at the first
        // ';' that follows a blank, then trimmed.
        strValue = Trim(strValue.substr(0, FindStopOrComment(strValue, {})));
        Entries.push_back({strSection,
                           std::string(Trim(strLine.substr(0, nSeparator))),
                           std::string(strValue),
                           nLine,
                           {}});
    }
};

void CheckReadAsReference(std::string_view strText, const CIniDocument& document)
{
    // The byte order mark is removed only at the very start and only once; a second one stays part
    // of the first key.
    if (strText.substr(0, 3) == "\xEF\xBB\xBF")
        strText.remove_prefix(3);
    tagReferenceReading reference;
    // Each LF ends a line, so blank lines still advance the count, and a CR stays in the line
    // until Trim drops it at an end. A last line without LF is read, but nothing follows a final
    // LF.
    for (int nLine = 1; !strText.empty(); ++nLine)
    {
        const std::size_t nEnd = strText.find('\n');
        reference.ReadLine(strText.substr(0, nEnd), nLine);
        strText.remove_prefix(nEnd == std::string_view::npos ? strText.size() : nEnd + 1);
    }
    const auto& sections = document.GetSections();
    // The four-iterator std::equal also fails when the sizes differ, so the document may neither
    // hold more nor fewer sections than the reference.
    Check(std::equal(
        sections.begin(), sections.end(), reference.Sections.begin(), reference.Sections.end(),
        [](const auto& a, const auto& b) { return a.strName == b.strName && a.nLine == b.nLine; }));
    // Each entry paired with its own key line, one for one.
    const auto& entries = document.GetEntries();
    Check(std::equal(entries.begin(), entries.end(), reference.Entries.begin(),
                     reference.Entries.end(), [](const auto& a, const auto& b) {
                         return a.strSection == b.strSection && a.strKey == b.strKey &&
                                a.strValue == b.strValue && a.nLine == b.nLine;
                     }));
    const auto& problems = document.GetProblems();
    Check(std::equal(
        problems.begin(), problems.end(), reference.Problems.begin(), reference.Problems.end(),
        [](const auto& a, const auto& b) { return a.nKind == b.nKind && a.nLine == b.nLine; }));
}
} // namespace

// Each input is taken as a whole file's text. The return value 0 is what libFuzzer expects from a
// target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    const std::string_view strText(reinterpret_cast<const char*>(pData), nSize);
    const CIniDocument document(strText);
    // nLines is the number of LF bytes, plus one for a last line without LF, and so the highest
    // line number any item may carry: "a\nb" gives 2, "a\n" gives 1.
    std::size_t nLines = 0;
    for (char c : strText)
        nLines += c == '\n' ? 1 : 0;
    nLines += !strText.empty() && strText.back() != '\n' ? 1 : 0;

    // Each list must rise strictly in line order, so no line yields two sections, two entries or
    // two problems.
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
        // Find must return an entry with this section and key on this line or an earlier one, and
        // IsFirstOfItsName must be true exactly for the entry Find returns.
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
    // After the self-contained promises, the whole reading must match the line-by-line reference,
    // item for item and line number for line number.
    CheckReadAsReference(strText, document);
    return 0;
}
