/*
 * Reads the launcher's ini into one list of servers and answers which of them a command means.
 * Load resets the object, reads the [Network] keys, lets the launcher's own start and close flows
 * parse the file, and merges their names into m_Servers. Start-flow entries come first in order,
 * then close-only ones, each with its position in either flow or -1. A missing library or group
 * name fails the load, while a missing node name or an empty flow only adds a problem line. Find
 * and both Select methods work on m_Servers after a successful Load.
 */
#include "ctl/GroupConfig.h"

#include <algorithm>

#include "flows/CloseFlowControl.h"
#include "flows/StartFlowControl.h"
#include "platform/FileExists.h"
#include "platform/IniFile.h"

namespace quillmoor::ctl
{
namespace
{
// The entries' full names by order number.
template <typename TFlow> std::vector<std::string> NamesInOrder(const TFlow& Flow)
{
    // Entries whose info lookup gives null are skipped, so a name's position in this vector, not
    // the flow's own number, becomes its order in Load.
    std::vector<std::string> Names;
    for (int32_t i = 0; i < Flow.GetServerCount(); ++i)
        if (const tagServerFlowStateInfo* pInfo = Flow.GetServerInfoByOrder(i))
            Names.push_back(pInfo->strServerName);
    return Names;
}
} // namespace

std::string ResolveBlockDllName(const std::string& strBlockDllName, const std::string& strIniFile)
{
    const std::size_t nSlash = strIniFile.rfind('/');
    // The slash test runs first, so front() is never reached for an empty name. With "lib/libq.so"
    // and ini "/opt/q/Quillmoor.ini" the result is "/opt/q/lib/libq.so"; "libq.so",
    // "/usr/lib/libq.so", or an ini path without a slash come back unchanged.
    if (strBlockDllName.find('/') == std::string::npos || strBlockDllName.front() == '/' ||
        nSlash == std::string::npos)
        return strBlockDllName;
    return strIniFile.substr(0, nSlash + 1) + strBlockDllName;
}

bool CGroupConfig::Load(const std::string& strFile, std::string& strError)
{
    *this = CGroupConfig();
    m_strFile = strFile;
    if (!FileExists(strFile))
    {
        strError = strFile + ": no such file (run in the launcher's folder, or give --config)";
        return false;
    }
    const TMemIniFile IniFile(strFile);
    if (!IniFile.IsLoaded())
    {
        strError = strFile + " cannot be read";
        return false;
    }
    const std::string strBlockDllName = IniFile.ReadString("Network", "BlockDllName", "");
    m_strLauncherName = IniFile.ReadString("Network", "ServerName", "");
    m_strGroupName = IniFile.ReadString("Network", "GroupName", "");
    if (strBlockDllName.empty() || m_strGroupName.empty())
    {
        // When both keys are missing, BlockDllName is the one named.
        strError = strFile + ": [Network] " +
                   (strBlockDllName.empty() ? "BlockDllName" : "GroupName") +
                   " is missing or empty; the launcher would not start either";
        return false;
    }
    // The name is resolved against the ini path as given, so a relative config path gives a
    // relative library path.
    m_strBlockDllName = ResolveBlockDllName(strBlockDllName, strFile);

    CStartFlowControl StartFlow;
    CCloseFlowControl CloseFlow;
    if (!StartFlow.LoadFlow(strFile) || !CloseFlow.LoadFlow(strFile))
    {
        // The start flow's error text wins whenever it has one.
        strError =
            !StartFlow.GetLoadError().empty() ? StartFlow.GetLoadError() : CloseFlow.GetLoadError();
        return false;
    }
    const std::vector<std::string> StartNames = NamesInOrder(StartFlow);
    const std::vector<std::string> CloseNames = NamesInOrder(CloseFlow);
    // Example: start flow A, B and close flow B, C give A(0, -1), B(1, 0), C(-1, 1).
    for (std::size_t i = 0; i < StartNames.size(); ++i)
        m_Servers.push_back({StartNames[i], static_cast<int32_t>(i), -1});
    for (std::size_t i = 0; i < CloseNames.size(); ++i)
    {
        auto it = std::find_if(m_Servers.begin(), m_Servers.end(), [&](const tagGroupServer& s) {
            return s.strFullName == CloseNames[i];
        });
        // A name listed twice in the close flow keeps one entry, with the later position.
        if (it == m_Servers.end())
            it = m_Servers.insert(m_Servers.end(), {CloseNames[i], -1, -1});
        it->nCloseOrder = static_cast<int32_t>(i);
    }

    // These are only noted, and the load still succeeds, since every server can still be asked.
    if (m_strLauncherName.empty())
        m_Problems.push_back(strFile +
                             ": [Network] ServerName is missing or empty: the launcher has no "
                             "node name and will not start");
    if (StartNames.empty())
        m_Problems.push_back(strFile +
                             ": [StartFlow] holds no server (ServerCount is 0 or missing): the "
                             "launcher can never reach WaitToStart");
    if (CloseNames.empty())
        m_Problems.push_back(strFile +
                             ": [CloseFlow] holds no server (ServerCount is 0 or missing): the "
                             "launcher would close nothing");
    return true;
}

const tagGroupServer* CGroupConfig::Find(const std::string& strName) const
{
    for (const tagGroupServer& Server : m_Servers)
        if (Server.strFullName == strName || Server.strFullName == strName + "@" + m_strGroupName)
            return &Server;
    return nullptr;
}

bool CGroupConfig::SelectInGroupOrder(const std::vector<std::string>& Names,
                                      std::vector<tagGroupServer>& Selected,
                                      std::string& strError) const
{
    // No names means every server; the close-order selection also drops repeated names and rejects
    // unknown ones, and here only its set of servers is kept.
    if (!SelectInCloseOrder(Names.empty(), Names, Selected, strError))
        return false;
    // Rebuilt by walking m_Servers, so the result follows the start flow, then the close-only
    // servers, whatever order the names came in.
    std::vector<tagGroupServer> InOrder;
    for (const tagGroupServer& Server : m_Servers)
        if (std::any_of(Selected.begin(), Selected.end(), [&](const tagGroupServer& s) {
                return s.strFullName == Server.strFullName;
            }))
            InOrder.push_back(Server);
    Selected = std::move(InOrder);
    return true;
}

bool CGroupConfig::SelectInCloseOrder(bool bAll, const std::vector<std::string>& Names,
                                      std::vector<tagGroupServer>& Selected,
                                      std::string& strError) const
{
    std::vector<tagGroupServer> Chosen;
    if (bAll)
        Chosen = m_Servers;
    // With bAll the names add nothing new, but each is still looked up, so an unknown name still
    // fails.
    for (const std::string& strName : Names)
    {
        const tagGroupServer* pServer = Find(strName);
        if (pServer == nullptr)
        {
            // The first unknown name stops the selection and Selected is left as it was.
            strError = "'" + strName + "' is not a server of " + m_strFile + "'s flows";
            return false;
        }
        if (std::none_of(Chosen.begin(), Chosen.end(), [&](const tagGroupServer& s) {
                return s.strFullName == pServer->strFullName;
            }))
            Chosen.push_back(*pServer);
    }
    // Close-flow entries first by their order; the rest last started first.
    std::stable_sort(
        Chosen.begin(), Chosen.end(), [](const tagGroupServer& a, const tagGroupServer& b) {
            const bool bInA = a.nCloseOrder >= 0;
            const bool bInB = b.nCloseOrder >= 0;
            if (bInA != bInB)
                return bInA;
            return bInA ? a.nCloseOrder < b.nCloseOrder : a.nStartOrder > b.nStartOrder;
        });
    Selected = std::move(Chosen);
    return true;
}
} // namespace quillmoor::ctl
