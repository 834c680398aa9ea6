#include "launchserver/ProcessStat.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>

#include "launchserver/DecimalText.h"

namespace quillmoor::launchserver
{
namespace
{
std::string ReadSmallFile(const std::string& strPath)
{
    std::ifstream file(strPath);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}
} // namespace

bool ParseProcessStat(const std::string& strText, tagProcessStat& stat)
{
    // "pid (name) state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime ...": the name may hold blanks and ')', so count
    // from the last ')'.
    const std::size_t nParen = strText.rfind(')');
    if (nParen == std::string::npos)
        return false;
    std::istringstream fields(strText.substr(nParen + 1));
    std::string strField;
    std::vector<std::string> values;
    while (values.size() < 20 && fields >> strField)
        values.push_back(strField);
    // Field 3 (state) is values[0], field 5 (pgrp) values[2], field 22 (starttime) values[19].
    if (values.size() < 20 || values[0].size() != 1)
        return false;
    unsigned long long nGroup = 0;
    unsigned long long nStartTime = 0;
    if (!ParseUnsignedDecimal(values[2], nGroup) || nGroup > 0x7fffffffULL ||
        !ParseUnsignedDecimal(values[19], nStartTime))
        return false;
    stat.cState = values[0][0];
    stat.nGroup = static_cast<pid_t>(nGroup);
    stat.nStartTime = nStartTime;
    return true;
}

bool ReadProcessStat(pid_t nPid, tagProcessStat& stat)
{
    if (nPid <= 0)
        return false;
    const std::string strText = ReadSmallFile("/proc/" + std::to_string(nPid) + "/stat");
    return !strText.empty() && ParseProcessStat(strText, stat);
}

bool IsZombie(const tagProcessStat& stat)
{
    // X (dead) shows for a moment while the kernel tears a process down.
    return stat.cState == 'Z' || stat.cState == 'X';
}

bool IsSameLiveProcess(const tagProcessId& process)
{
    tagProcessStat stat;
    return ReadProcessStat(process.nPid, stat) && !IsZombie(stat) &&
           stat.nStartTime == process.nStartTime;
}

std::vector<tagProcessId> ListGroupMembers(pid_t nGroup)
{
    std::vector<tagProcessId> members;
    if (nGroup <= 1)
        return members;
    DIR* pDirectory = ::opendir("/proc");
    if (pDirectory == nullptr)
        return members;
    while (const dirent* pEntry = ::readdir(pDirectory))
    {
        char* pEnd = nullptr;
        const long nPid = std::strtol(pEntry->d_name, &pEnd, 10);
        if (nPid <= 0 || *pEnd != '\0')
            continue;
        tagProcessStat stat;
        if (ReadProcessStat(static_cast<pid_t>(nPid), stat) && stat.nGroup == nGroup &&
            !IsZombie(stat))
            members.push_back({static_cast<pid_t>(nPid), stat.nStartTime});
    }
    ::closedir(pDirectory);
    return members;
}

std::string ReadBootId()
{
    std::string strId = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    while (!strId.empty() && (strId.back() == '\n' || strId.back() == ' '))
        strId.pop_back();
    return strId;
}
} // namespace quillmoor::launchserver
