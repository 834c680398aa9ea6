// The launcher's Quillmoor.ini as quillmoor-ctl reads it: the library to load,
// the group, and the servers of both flows, loaded by the launcher's own flows
// so that the tool sees exactly the names and orders the launcher sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::ctl
{
struct tagGroupServer
{
    std::string strFullName;  // Store@Zone1
    int32_t nStartOrder = -1; // -1: not in that flow
    int32_t nCloseOrder = -1;
};

class CGroupConfig
{
public:
    // False, with strError naming the file and key, when the file cannot say
    // which library to load or which servers there are.
    bool Load(const std::string& strFile, std::string& strError);

    const std::string& GetFile() const { return m_strFile; }
    // As the launcher would load it from the file's folder.
    const std::string& GetBlockDllName() const { return m_strBlockDllName; }
    const std::string& GetLauncherName() const { return m_strLauncherName; }
    const std::string& GetGroupName() const { return m_strGroupName; }
    // The start flow in its order, then the servers that only the close flow holds.
    const std::vector<tagGroupServer>& GetServers() const { return m_Servers; }
    // What keeps the launcher from starting or from walking a flow, though every
    // server can still be asked.
    const std::vector<std::string>& GetProblems() const { return m_Problems; }

    // A full name, or a configured name that the group completes.
    const tagGroupServer* Find(const std::string& strName) const;
    // The servers named (every server with bAll) in the order to close them: the
    // close flow's order, then what only the start flow holds, last started first.
    // False, naming the first unknown name, when a flow lacks one.
    bool SelectInCloseOrder(bool bAll, const std::vector<std::string>& Names,
                            std::vector<tagGroupServer>& Selected, std::string& strError) const;
    // The servers named, in the order of GetServers; every server without
    // names. False as for SelectInCloseOrder.
    bool SelectInGroupOrder(const std::vector<std::string>& Names,
                            std::vector<tagGroupServer>& Selected, std::string& strError) const;

private:
    std::string m_strFile;
    std::string m_strBlockDllName;
    std::string m_strLauncherName;
    std::string m_strGroupName;
    std::vector<tagGroupServer> m_Servers;
    std::vector<std::string> m_Problems;
};

// A BlockDllName with a "/" that is not absolute, taken from the folder of the
// file that names it: the launcher runs in that folder. Other names go to the
// loader as written.
std::string ResolveBlockDllName(const std::string& strBlockDllName, const std::string& strIniFile);
} // namespace quillmoor::ctl
