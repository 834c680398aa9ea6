/*
 * Checks a parsed launcher ini and returns warnings without changing anything the launcher reads.
 * A checker made for one call walks every section and then every entry, tags each warning with its
 * line, and sorts the warnings by line before handing them back. Section and key names match
 * ignoring ASCII case; a name that matches none is offered the nearest known name, or the full
 * list when none is near.
 */
#include "coordination/LauncherIniCheck.h"

#include <algorithm>
#include <cstdint>

#include "platform/AsciiCase.h"
#include "platform/NearestName.h"

namespace
{
const std::vector<std::string> kSections = {"Network", "StartFlow", "CloseFlow"};
const std::vector<std::string> kNetworkKeys = {"BlockDllName", "ServerName", "GroupName"};
constexpr char kServerCountKey[] = "ServerCount";
constexpr char kServerNamePrefix[] = "ServerName_";
// Past this many entries a near name is looked for among the first ones only.
constexpr int32_t kMostNamesOffered = 1000;

bool IsSameName(const std::string& strFirst, const std::string& strSecond)
{
    return FoldAsciiLowerCase(strFirst) == FoldAsciiLowerCase(strSecond);
}

// The index of an entry key as the flows read it ("ServerName_%d": decimal,
// no sign, no leading zero), or -1.
int64_t EntryIndex(const std::string& strKey)
{
    // Example: "servername_12" gives 12, because the prefix is compared ignoring case, while
    // "ServerName_012", "ServerName_+1" and "ServerName_" give -1. The cap of ten digits keeps the
    // value below 10^10, well inside int64_t, so stoll cannot overflow.
    const std::size_t nPrefix = sizeof(kServerNamePrefix) - 1;
    if (strKey.size() <= nPrefix || !IsSameName(strKey.substr(0, nPrefix), kServerNamePrefix))
        return -1;
    const std::string strDigits = strKey.substr(nPrefix);
    if (strDigits.size() > 10 || (strDigits.size() > 1 && strDigits[0] == '0') ||
        strDigits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(strDigits);
}

// ServerCount as the flow reads it: the first one, 0 when missing or not a number.
int32_t ServerCountOf(const CIniDocument& Document, const std::string& strSection)
{
    const tagIniEntry* pEntry = Document.Find(strSection, kServerCountKey);
    int32_t nCount = 0;
    // A value that is missing or does not parse counts as 0, so every ServerName_N in that section
    // is then reported as past the count.
    if (pEntry == nullptr || !ParseIniInteger(pEntry->strValue, nCount))
        return 0;
    return nCount;
}

std::string ListNames(const std::vector<std::string>& Names, const char* szOpen,
                      const char* szClose)
{
    std::string strList;
    // Example: {"A", "B"} with "[" and "]" gives "[A], [B]".
    for (std::size_t i = 0; i < Names.size(); ++i)
        strList += (i == 0 ? "" : ", ") + std::string(szOpen) + Names[i] + szClose;
    return strList;
}

class CLauncherIniCheck
{
public:
    CLauncherIniCheck(const std::string& strFileName, const CIniDocument& Document)
        : m_strFileName(strFileName), m_Document(Document)
    {
    }

    std::vector<std::string> Run()
    {
        for (const tagIniSection& Section : m_Document.GetSections())
            CheckSection(Section);
        for (const tagIniEntry& Entry : m_Document.GetEntries())
            CheckEntry(Entry);
        // Section warnings are collected before entry warnings, so a stable sort by line gives
        // file order, and two warnings on one line keep the order they were made in.
        std::stable_sort(m_Lines.begin(), m_Lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> Warnings;
        for (auto& Line : m_Lines)
            Warnings.push_back(std::move(Line.second));
        return Warnings;
    }

private:
    void Warn(int nLine, const std::string& strText)
    {
        m_Lines.emplace_back(nLine, m_strFileName + ":" + std::to_string(nLine) + ": " + strText);
    }

    std::string KnownSection(const std::string& strName) const
    {
        for (const std::string& strKnown : kSections)
            if (IsSameName(strName, strKnown))
                return strKnown;
        return std::string();
    }

    void CheckSection(const tagIniSection& Section)
    {
        // A known section in any case gives no warning.
        if (!KnownSection(Section.strName).empty())
            return;
        const std::string strNearest = FindNearestName(Section.strName, kSections);
        Warn(Section.nLine,
             "unknown section [" + Section.strName + "] ignored" +
                 (strNearest.empty() ? "; the known sections are " + ListNames(kSections, "[", "]")
                                     : "; did you mean [" + strNearest + "]?"));
    }

    void CheckEntry(const tagIniEntry& Entry)
    {
        const std::string strSection = KnownSection(Entry.strSection);
        if (Entry.strSection.empty())
        {
            Warn(Entry.nLine, Entry.strKey + " outside any section ignored");
            return;
        }
        // An unknown section is named once, on its own line.
        if (strSection.empty())
            return;
        const std::string strWhere = "[" + Entry.strSection + "] ";
        // Only the first entry with a given key counts; the warning names the line of the entry
        // that Find returns for the key.
        if (!m_Document.IsFirstOfItsName(Entry))
        {
            Warn(Entry.nLine,
                 strWhere + Entry.strKey + " repeated, ignored: line " +
                     std::to_string(m_Document.Find(Entry.strSection, Entry.strKey)->nLine) +
                     " counts");
            return;
        }
        // strSection holds the known spelling whatever case the file uses, so "[network]" is
        // checked here too.
        if (strSection == "Network")
        {
            for (const std::string& strKnown : kNetworkKeys)
                if (IsSameName(Entry.strKey, strKnown))
                    return;
            WarnUnknownKey(Entry, strWhere, kNetworkKeys, ListNames(kNetworkKeys, "", ""));
            return;
        }
        // ServerCount is accepted in both flow sections; any other key there must be a
        // ServerName_N below the count.
        if (IsSameName(Entry.strKey, kServerCountKey))
            return;
        const int32_t nCount = ServerCountOf(m_Document, Entry.strSection);
        const int64_t nIndex = EntryIndex(Entry.strKey);
        // Example: with ServerCount 3, ServerName_0 to ServerName_2 pass, ServerName_5 is warned
        // as past the count, and ServerNme_1 goes on to the unknown-key warning.
        if (nIndex >= 0 && nIndex < nCount)
            return;
        if (nIndex >= 0)
        {
            Warn(Entry.nLine,
                 strWhere + Entry.strKey + " ignored: ServerCount is " + std::to_string(nCount));
            return;
        }
        std::vector<std::string> Known = {kServerCountKey};
        // With ServerCount 5000, the nearest name is sought only among ServerCount and
        // ServerName_0 to ServerName_999, while the listed range still reads up to
        // ServerName_4999. A count of zero or less offers no ServerName candidates, and the list
        // names ServerCount alone.
        for (int32_t i = 0; i < std::min(nCount, kMostNamesOffered); ++i)
            Known.push_back(kServerNamePrefix + std::to_string(i));
        WarnUnknownKey(Entry, strWhere, Known,
                       nCount > 0 ? std::string(kServerCountKey) + ", " + kServerNamePrefix +
                                        "0 to " + kServerNamePrefix + std::to_string(nCount - 1)
                                  : std::string(kServerCountKey));
    }

    void WarnUnknownKey(const tagIniEntry& Entry, const std::string& strWhere,
                        const std::vector<std::string>& Known, const std::string& strKnownList)
    {
        const std::string strNearest = FindNearestName(Entry.strKey, Known);
        Warn(Entry.nLine, strWhere + "unknown key " + Entry.strKey + " ignored" +
                              (strNearest.empty() ? "; the known keys are " + strKnownList
                                                  : "; did you mean " + strNearest + "?"));
    }

    // Held by reference only: the checker lives inside one CheckLauncherIni call, which owns both
    // values for its whole run.
    const std::string& m_strFileName;
    const CIniDocument& m_Document;
    // The line number is kept next to the finished text so that Run can sort on it.
    std::vector<std::pair<int, std::string>> m_Lines;
};
} // namespace

std::vector<std::string> CheckLauncherIni(const std::string& strFileName,
                                          const CIniDocument& Document)
{
    return CLauncherIniCheck(strFileName, Document).Run();
}
