#include "launchserver/RunFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "launchserver/DecimalText.h"

namespace quillmoor::launchserver
{
namespace
{
// A run file is a few lines; anything bigger is not one.
constexpr std::size_t kMaxRunFileSize = 4096;
// The kernel's upper bound for pid_max.
constexpr unsigned long long kMaxPid = 4194304;

// pid 0 and 1 are never ours to signal.
bool ParsePid(const std::string& strText, pid_t& nPid)
{
    unsigned long long nValue = 0;
    if (!ParseUnsignedDecimal(strText, nValue) || nValue <= 1 || nValue > kMaxPid)
        return false;
    nPid = static_cast<pid_t>(nValue);
    return true;
}

bool IsBootId(const std::string& strText)
{
    if (strText.empty() || strText.size() > 64)
        return false;
    for (char c : strText)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
    return true;
}
} // namespace

bool MakeRunRecord(pid_t nServerPid, tagRunRecord& record)
{
    tagProcessStat server;
    tagProcessStat owner;
    if (!ReadProcessStat(nServerPid, server) || !ReadProcessStat(::getpid(), owner))
        return false;
    record.Server = {nServerPid, server.nStartTime};
    record.nGroup = server.nGroup;
    record.Owner = {::getpid(), owner.nStartTime};
    record.strBootId = ReadBootId();
    return true;
}

std::string FormatRunRecord(const tagRunRecord& record)
{
    return "# quillmoor-launchserver: the server it runs; removed once that server has ended\n"
           "pid=" +
           std::to_string(record.Server.nPid) +
           "\nstarttime=" + std::to_string(record.Server.nStartTime) +
           "\npgid=" + std::to_string(record.nGroup) +
           "\nowner=" + std::to_string(record.Owner.nPid) +
           "\nownerstarttime=" + std::to_string(record.Owner.nStartTime) +
           "\nbootid=" + record.strBootId + "\n";
}

bool ParseRunRecord(const std::string& strText, tagRunRecord& record, std::string& strWhy)
{
    std::map<std::string, std::string> values;
    std::size_t nStart = 0;
    int nLine = 0;
    while (nStart < strText.size())
    {
        std::size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        std::string strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        ++nLine;
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        if (strLine.empty() || strLine[0] == '#')
            continue;
        const std::size_t nEqual = strLine.find('=');
        static const char* const kKeys[] = {"pid",   "starttime",      "pgid",
                                            "owner", "ownerstarttime", "bootid"};
        const std::string strKey =
            nEqual == std::string::npos ? std::string() : strLine.substr(0, nEqual);
        bool bKnown = false;
        for (const char* szKey : kKeys)
            bKnown = bKnown || strKey == szKey;
        if (!bKnown)
        {
            strWhy = "line " + std::to_string(nLine) + " is not one of its key=value lines";
            return false;
        }
        if (!values.emplace(strKey, strLine.substr(nEqual + 1)).second)
        {
            strWhy = strKey + " is given twice";
            return false;
        }
    }
    for (const char* szKey : {"pid", "starttime", "pgid", "owner", "ownerstarttime", "bootid"})
        if (values.count(szKey) == 0)
        {
            strWhy = std::string(szKey) + " is missing";
            return false;
        }
    unsigned long long nStartTime = 0;
    unsigned long long nOwnerStartTime = 0;
    if (!ParsePid(values["pid"], record.Server.nPid))
        strWhy = "pid \"" + values["pid"] + "\" is not a process id above 1";
    else if (!ParsePid(values["pgid"], record.nGroup))
        strWhy = "pgid \"" + values["pgid"] + "\" is not a process group id above 1";
    else if (!ParsePid(values["owner"], record.Owner.nPid))
        strWhy = "owner \"" + values["owner"] + "\" is not a process id above 1";
    else if (!ParseUnsignedDecimal(values["starttime"], nStartTime))
        strWhy = "starttime \"" + values["starttime"] + "\" is not a number";
    else if (!ParseUnsignedDecimal(values["ownerstarttime"], nOwnerStartTime))
        strWhy = "ownerstarttime \"" + values["ownerstarttime"] + "\" is not a number";
    else if (!IsBootId(values["bootid"]))
        strWhy = "bootid \"" + values["bootid"] + "\" is not a boot id";
    else
    {
        record.Server.nStartTime = nStartTime;
        record.Owner.nStartTime = nOwnerStartTime;
        record.strBootId = values["bootid"];
        return true;
    }
    return false;
}

bool WriteRunFile(const std::string& strPath, const tagRunRecord& record, std::string& strError)
{
    const std::string strTemporary = strPath + ".tmp";
    const std::string strText = FormatRunRecord(record);
    const int hFile =
        ::open(strTemporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (hFile < 0)
    {
        strError = "cannot create " + strTemporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t nWritten = 0;
    while (nWritten < strText.size())
    {
        const ssize_t nCount = ::write(hFile, strText.data() + nWritten, strText.size() - nWritten);
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount <= 0)
        {
            strError = "cannot write " + strTemporary + ": " + std::strerror(errno);
            ::close(hFile);
            ::unlink(strTemporary.c_str());
            return false;
        }
        nWritten += static_cast<std::size_t>(nCount);
    }
    if (::close(hFile) != 0 || std::rename(strTemporary.c_str(), strPath.c_str()) != 0)
    {
        strError = "cannot write " + strPath + ": " + std::strerror(errno);
        ::unlink(strTemporary.c_str());
        return false;
    }
    return true;
}

ERunFileRead ReadRunFile(const std::string& strPath, tagRunRecord& record, std::string& strWhy)
{
    const int hFile = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (hFile < 0)
    {
        const int nError = errno;
        if (nError == ENOENT)
            return ERunFileRead::Missing;
        strWhy = std::strerror(nError);
        // A symbolic link is refused by O_NOFOLLOW: not something this program wrote.
        return nError == ELOOP ? ERunFileRead::Invalid : ERunFileRead::Unreadable;
    }
    std::string strText;
    char buffer[1024];
    for (;;)
    {
        const ssize_t nCount = ::read(hFile, buffer, sizeof(buffer));
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount < 0)
        {
            const int nError = errno;
            ::close(hFile);
            strWhy = std::strerror(nError);
            return ERunFileRead::Unreadable;
        }
        if (nCount == 0)
            break;
        strText.append(buffer, static_cast<std::size_t>(nCount));
        if (strText.size() > kMaxRunFileSize)
        {
            ::close(hFile);
            strWhy = "longer than " + std::to_string(kMaxRunFileSize) + " bytes";
            return ERunFileRead::Invalid;
        }
    }
    ::close(hFile);
    return ParseRunRecord(strText, record, strWhy) ? ERunFileRead::Valid : ERunFileRead::Invalid;
}

bool RemoveRunFile(const std::string& strPath, std::string& strError)
{
    if (::unlink(strPath.c_str()) == 0 || errno == ENOENT)
        return true;
    strError = "cannot remove " + strPath + ": " + std::strerror(errno);
    return false;
}
} // namespace quillmoor::launchserver
