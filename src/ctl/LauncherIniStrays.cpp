#include "ctl/LauncherIniStrays.h"

#include <cstdlib>

#include "netblock/NearestName.h"
#include "platform/AsciiCase.h"
#include "platform/IniDocument.h"
#include "platform/IniFile.h"
#include "platform/IniFileText.h"

namespace quillmoor::ctl
{
namespace
{
const std::vector<std::string> kSections = {"Network", "StartFlow", "CloseFlow"};
const std::vector<std::string> kNetworkKeys = {"BlockDllName", "ServerName", "GroupName"};
constexpr const char* kEntryPrefix = "servername_"; // folded: ServerName_0, ServerName_1, ...

bool IsKnown(const std::vector<std::string>& Names, const std::string& strName)
{
    for (const std::string& strKnown : Names)
        if (FoldAsciiLowerCase(strKnown) == FoldAsciiLowerCase(strName))
            return true;
    return false;
}

std::string Nearest(const std::string& strWord, const std::vector<std::string>& Names)
{
    const std::string strNearest = netblock::FindNearestName(strWord, Names);
    return strNearest.empty() ? std::string() : " (did you mean " + strNearest + "?)";
}

// The N of "ServerName_N" as the launcher writes the key (no sign, no leading zero); -1 else.
long EntryIndex(const std::string& strKey)
{
    const std::string strFolded = FoldAsciiLowerCase(strKey);
    const std::string strPrefix = kEntryPrefix;
    if (strFolded.compare(0, strPrefix.size(), strPrefix) != 0)
        return -1;
    const std::string strDigits = strFolded.substr(strPrefix.size());
    if (strDigits.empty() || strDigits.size() > 9 ||
        strDigits.find_first_not_of("0123456789") != std::string::npos ||
        (strDigits.size() > 1 && strDigits[0] == '0'))
        return -1;
    return std::strtol(strDigits.c_str(), nullptr, 10);
}

// A flow section's key: ServerCount, or ServerName_N below it.
std::string CheckFlowKey(const CIniDocument& Document, const tagIniEntry& Entry,
                         const std::string& strWhere)
{
    if (FoldAsciiLowerCase(Entry.strKey) == "servercount")
        return {};
    const tagIniEntry* pCount = Document.Find(Entry.strSection, "ServerCount");
    int32_t nCount = 0;
    if (pCount == nullptr || !ParseIniInteger(pCount->strValue, nCount))
        nCount = 0;
    const long nIndex = EntryIndex(Entry.strKey);
    if (nIndex >= 0 && nIndex < nCount)
        return {};
    if (nIndex >= 0)
        return strWhere + " is at or above ServerCount (" + std::to_string(nCount) +
               "): the launcher never reads it";
    return strWhere + " is not a key the launcher reads" +
           Nearest(Entry.strKey, {"ServerCount", "ServerName_0", "ServerName_1", "ServerName_2"}) +
           "; its entries are ServerName_0, ServerName_1, ... below ServerCount";
}
} // namespace

std::vector<std::string> FindLauncherIniStrays(const std::string& strFile)
{
    std::string strText;
    std::string strError;
    if (ReadIniFileText(strFile, strText, strError) != EIniFileText::Read)
        return {};
    const CIniDocument Document(strText);
    std::vector<std::string> Strays;
    for (const tagIniProblem& Problem : Document.GetProblems())
        Strays.push_back(strFile + ": line " + std::to_string(Problem.nLine) +
                         (Problem.nKind == EIniProblem::ZeroByte
                              ? " holds a zero byte"
                              : " is neither a [section] nor a key=value line") +
                         ": the launcher skips it");
    for (const tagIniSection& Section : Document.GetSections())
        if (!IsKnown(kSections, Section.strName))
            Strays.push_back(strFile + ": line " + std::to_string(Section.nLine) + ": section [" +
                             Section.strName + "] is not one the launcher reads" +
                             Nearest(Section.strName, kSections));
    for (const tagIniEntry& Entry : Document.GetEntries())
    {
        const std::string strWhere = strFile + ": line " + std::to_string(Entry.nLine) + ": [" +
                                     Entry.strSection + "] " + Entry.strKey;
        if (Entry.strSection.empty())
        {
            Strays.push_back(strFile + ": line " + std::to_string(Entry.nLine) + ": " +
                             Entry.strKey +
                             " stands before any [section]: the launcher never "
                             "reads it");
            continue;
        }
        if (!IsKnown(kSections, Entry.strSection))
            continue; // said for its section
        if (!Document.IsFirstOfItsName(Entry))
        {
            Strays.push_back(strWhere + " is given again: the launcher takes the first, on line " +
                             std::to_string(Document.Find(Entry.strSection, Entry.strKey)->nLine));
            continue;
        }
        std::string strStray;
        if (FoldAsciiLowerCase(Entry.strSection) == "network")
        {
            if (!IsKnown(kNetworkKeys, Entry.strKey))
                strStray = strWhere + " is not a key the launcher reads" +
                           Nearest(Entry.strKey, kNetworkKeys);
        }
        else
            strStray = CheckFlowKey(Document, Entry, strWhere);
        if (!strStray.empty())
            Strays.push_back(strStray);
    }
    return Strays;
}
} // namespace quillmoor::ctl
