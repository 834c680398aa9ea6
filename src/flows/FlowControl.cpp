/*
 * Loads one flow from a configuration file: each ServerName_i of the flow's section becomes an
 * entry keyed "name@GroupName", with order i and state None. Lookups go by full name, by order
 * number or by list index. Text dumps write one line per entry. The two flows are explicit
 * instantiations that differ only in the section they read.
 */
#include "flows/FlowControl.h"

#include <cstdio>

#include "platform/FileExists.h"
#include "platform/IniFile.h"

const char* GetFlowSectionName(EFlowSection eSection)
{
    // Any value other than StartFlow yields "CloseFlow".
    return eSection == EFlowSection::StartFlow ? "StartFlow" : "CloseFlow";
}

template <EFlowSection Section>
AFlowControl<Section>::AFlowControl() : m_pIniFile(nullptr), m_ServerList(true), m_nCurrentOrder(0)
{
}

template <EFlowSection Section> AFlowControl<Section>::~AFlowControl()
{
    delete m_pIniFile;
    m_pIniFile = nullptr;
}

template <EFlowSection Section> bool AFlowControl<Section>::LoadFlow(const std::string& strPath)
{
    // For example, the Section value StartFlow gives "StartFlow".
    const std::string strSection = GetFlowSectionName(Section);
    m_strLoadError.clear();
    if (!FileExists(strPath))
    {
        m_strLoadError = strPath + ": no such file";
        return false;
    }
    // The file is read once, so a later call with another path still reads the first file's
    // contents.
    if (m_pIniFile == nullptr)
        m_pIniFile = new TMemIniFile(strPath);

    // A missing ServerCount reads as 0, which loads an empty list and succeeds.
    const int32_t nServerCount = m_pIniFile->ReadInteger(strSection, "ServerCount", 0);
    if (nServerCount < 0)
    {
        m_strLoadError = strPath + ": [" + strSection + "] ServerCount is negative";
        return false;
    }
    // A missing GroupName gives names ending in "@".
    const std::string strGroupName = m_pIniFile->ReadString("Network", "GroupName", "");

    // Clearing first makes a reload replace the entries instead of adding to them. After a
    // failure, the entries added before it remain.
    m_ServerList.Clear();
    for (int32_t i = 0; i < nServerCount; ++i)
    {
        char szKey[32];
        std::snprintf(szKey, sizeof(szKey), "ServerName_%d", i);
        const std::string strName = m_pIniFile->ReadString(strSection, szKey, "");
        if (strName.empty())
        {
            m_strLoadError = strPath + ": [" + strSection + "] " + szKey + " is missing or empty";
            return false;
        }
        auto* pInfo = new tagServerFlowStateInfo;
        pInfo->nOrder = i;
        pInfo->nState = ServerState::None;
        // For example, ServerName_0=Store with GroupName Zone1 gives "Store@Zone1" at order 0.
        pInfo->strServerName = strName + "@" + strGroupName;
        const std::string strFullName = pInfo->strServerName;
        // Add fails for a full name already in the list, so two keys with the same name make the
        // load fail.
        if (!m_ServerList.Add(strFullName, pInfo))
        {
            m_strLoadError =
                strPath + ": [" + strSection + "] " + szKey + " repeats " + strFullName;
            return false;
        }
    }
    return m_ServerList.GetCount() == nServerCount;
}

template <EFlowSection Section>
tagServerFlowStateInfo*
AFlowControl<Section>::FindServerInfo(const std::string& strServerName) const
{
    return m_ServerList.Find(strServerName);
}

template <EFlowSection Section>
tagServerFlowStateInfo* AFlowControl<Section>::GetServerInfoByOrder(int32_t nOrder) const
{
    // The list is not ordered by order number, so a linear scan is needed; nullptr if no entry has
    // that order.
    for (int32_t i = 0; i < m_ServerList.GetCount(); ++i)
    {
        tagServerFlowStateInfo* pInfo = m_ServerList.GetAt(i);
        if (pInfo != nullptr && pInfo->nOrder == nOrder)
            return pInfo;
    }
    return nullptr;
}

template <EFlowSection Section>
tagServerFlowStateInfo* AFlowControl<Section>::GetServerInfoAt(int32_t nIndex) const
{
    return m_ServerList.GetAt(nIndex);
}

template <EFlowSection Section> int32_t AFlowControl<Section>::GetServerCount() const
{
    return m_ServerList.GetCount();
}

// Null entries are skipped, and an empty list returns true.
template <EFlowSection Section> bool AFlowControl<Section>::IsAllInState(int32_t nState) const
{
    for (int32_t i = 0; i < m_ServerList.GetCount(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = m_ServerList.GetAt(i);
        if (pInfo != nullptr && pInfo->nState != nState)
            return false;
    }
    return true;
}

template <EFlowSection Section>
template <typename TStateText>
std::string AFlowControl<Section>::BuildStateText(TStateText StateText) const
{
    std::string strText;
    for (int32_t i = 0; i < m_ServerList.GetCount(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = m_ServerList.GetAt(i);
        if (pInfo == nullptr)
            continue;
        // Produces lines such as "Store@Zone1:3\r\n".
        strText += pInfo->strServerName;
        strText += ':';
        strText += StateText(pInfo->nState);
        strText += "\r\n";
    }
    return strText;
}

template <EFlowSection Section> std::string AFlowControl<Section>::GetStateCodeText() const
{
    return BuildStateText([](int32_t nState) { return std::to_string(nState); });
}

template <EFlowSection Section> std::string AFlowControl<Section>::GetStateNameText() const
{
    return BuildStateText(GetServerStateName);
}

// The member definitions live only in this file, so both flows are instantiated here for other
// files to link against.
template class AFlowControl<EFlowSection::StartFlow>;
template class AFlowControl<EFlowSection::CloseFlow>;
