#include "platform/IniDocument.h"

#include <algorithm>
#include <new>

#include "platform/AsciiCase.h"
#include "platform/IniLinePass.h"

// Bytes in, bytes out: no conversion, so no ICU or ConvertUTF; the
// implementation is compiled here, with our sanitizers and fuzzing.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace
{
std::string FoldName(const std::string& strSection, const std::string& strKey)
{
    return FoldAsciiLowerCase(strSection + '\n' + strKey);
}

struct tagLoadedEntry
{
    int nOrder;
    const char* szSection;
    const char* szKey;
    const char* szValue;
};

// Every entry SimpleIni read, in the order it read them.
std::vector<tagLoadedEntry> LoadedEntries(const CSimpleIniCaseA& Ini)
{
    std::vector<tagLoadedEntry> entries;
    CSimpleIniCaseA::TNamesDepend sections;
    Ini.GetAllSections(sections);
    for (const CSimpleIniCaseA::Entry& section : sections)
    {
        const CSimpleIniCaseA::TKeyVal* pKeys = Ini.GetSection(section.pItem);
        if (pKeys == nullptr)
            continue;
        for (const auto& [key, szValue] : *pKeys)
            entries.push_back({key.nOrder, section.pItem, key.pItem, szValue});
    }
    std::sort(entries.begin(), entries.end(),
              [](const tagLoadedEntry& a, const tagLoadedEntry& b) { return a.nOrder < b.nOrder; });
    return entries;
}
} // namespace

CIniDocument::CIniDocument(std::string_view strText)
{
    tagIniLinePass pass = RunIniLinePass(strText);
    m_Sections = std::move(pass.Sections);
    m_Problems = std::move(pass.Problems);
    // Case-sensitive, so that each entry keeps its section as its own line
    // writes it; Find folds case. Several equal keys kept, no multi-line values.
    CSimpleIniCaseA ini(false, true, false);
    const SI_Error nLoaded = ini.LoadData(pass.strCleanText.data(), pass.strCleanText.size());
    if (nLoaded == SI_NOMEM)
        throw std::bad_alloc();
    const std::vector<tagLoadedEntry> loaded =
        nLoaded < 0 ? std::vector<tagLoadedEntry>{} : LoadedEntries(ini);
    if (loaded.size() != pass.KeyLines.size())
    {
        // Never a value under another line's number: no key line counts.
        for (const int nLine : pass.KeyLines)
            m_Problems.push_back({EIniProblem::BadLine, nLine});
        std::sort(m_Problems.begin(), m_Problems.end(),
                  [](const tagIniProblem& a, const tagIniProblem& b) { return a.nLine < b.nLine; });
        return;
    }
    m_Entries.reserve(loaded.size());
    for (std::size_t nIndex = 0; nIndex < loaded.size(); ++nIndex)
    {
        m_Entries.push_back({UnescapeIniText(loaded[nIndex].szSection),
                             UnescapeIniText(loaded[nIndex].szKey),
                             UnescapeIniText(loaded[nIndex].szValue), pass.KeyLines[nIndex],
                             pass.KeyComments[nIndex]});
        const tagIniEntry& Entry = m_Entries.back();
        // emplace keeps the first of two equal keys
        m_FirstEntries.emplace(FoldName(Entry.strSection, Entry.strKey), m_Entries.size() - 1);
    }
}

const tagIniEntry* CIniDocument::Find(const std::string& strSection,
                                      const std::string& strKey) const
{
    if (strSection.find('\n') != std::string::npos || strKey.find('\n') != std::string::npos)
        return nullptr; // no line holds one
    const auto it = m_FirstEntries.find(FoldName(strSection, strKey));
    return it != m_FirstEntries.end() ? &m_Entries[it->second] : nullptr;
}
