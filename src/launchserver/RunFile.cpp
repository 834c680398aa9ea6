/*
 * Writes, reads and removes the run file that ties a launch server to the server it spawned.
 * MakeRunRecord fills a record from /proc for the server pid and the calling process,
 * FormatRunRecord turns it into key=value lines, and WriteRunFile stores them through
 * WriteTrustedFile. ReadRunFile reads them back through ReadTrustedFile and ParseRunRecord, which
 * takes only known keys, each once, and checks every value. GetRunFileSibling derives the paths of
 * files kept beside the run file.
 */
#include "launchserver/RunFile.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <unistd.h>

#include "launchserver/DecimalText.h"
#include "launchserver/TrustedFile.h"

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
    // Any value outside 2 through kMaxPid fails: "1" and "4194305" are refused, and "4194304" is
    // taken.
    if (!ParseUnsignedDecimal(strText, nValue) || nValue <= 1 || nValue > kMaxPid)
        return false;
    nPid = static_cast<pid_t>(nValue);
    return true;
}

bool IsBootId(const std::string& strText)
{
    // Only lowercase hex digits and dashes are accepted, at most 64 of them.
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
    // This fails when either stat cannot be read, for example when the server has already exited;
    // bReady and bClosing stay as the caller set them.
    if (!ReadProcessStat(nServerPid, server) || !ReadProcessStat(::getpid(), owner))
        return false;
    record.Server = {nServerPid, server.nStartTime};
    record.nGroup = server.nGroup;
    record.Owner = {::getpid(), owner.nStartTime};
    // An unreadable boot id leaves strBootId empty, and IsBootId refuses that when the file is
    // read back.
    record.strBootId = ReadBootId();
    return true;
}

std::string FormatRunRecord(const tagRunRecord& record)
{
    // The ready and closing lines are written only when set, and ParseRunRecord reads a missing
    // one as false, so a record survives the round trip.
    return "# quillmoor-launchserver: the server it runs; removed once that server has ended\n"
           "pid=" +
           std::to_string(record.Server.nPid) +
           "\nstarttime=" + std::to_string(record.Server.nStartTime) +
           "\npgid=" + std::to_string(record.nGroup) +
           "\nowner=" + std::to_string(record.Owner.nPid) +
           "\nownerstarttime=" + std::to_string(record.Owner.nStartTime) +
           "\nbootid=" + record.strBootId + "\n" + (record.bReady ? "ready=1\n" : "") +
           (record.bClosing ? "closing=1\n" : "");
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
        // A trailing carriage return is dropped, so a file with CRLF line ends parses the same.
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        if (strLine.empty() || strLine[0] == '#')
            continue;
        const std::size_t nEqual = strLine.find('=');
        static const char* const kKeys[] = {
            "pid", "starttime", "pgid", "owner", "ownerstarttime", "bootid", "closing", "ready"};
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
        // emplace keeps the first value and reports a repeat, so a key given twice rejects the
        // whole file.
        if (!values.emplace(strKey, strLine.substr(nEqual + 1)).second)
        {
            strWhy = strKey + " is given twice";
            return false;
        }
    }
    // closing and ready are optional, and the other six keys must all be present.
    for (const char* szKey : {"pid", "starttime", "pgid", "owner", "ownerstarttime", "bootid"})
        if (values.count(szKey) == 0)
        {
            strWhy = std::string(szKey) + " is missing";
            return false;
        }
    unsigned long long nStartTime = 0;
    unsigned long long nOwnerStartTime = 0;
    // Values are checked in a fixed order, and only the first bad one is reported in strWhy;
    // operator[] adds nothing, since every required key exists by now.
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
    else if (values.count("closing") != 0 && values["closing"] != "1")
        strWhy = "closing \"" + values["closing"] + "\" is not 1";
    else if (values.count("ready") != 0 && values["ready"] != "1")
        strWhy = "ready \"" + values["ready"] + "\" is not 1";
    else
    {
        record.bClosing = values.count("closing") != 0;
        record.bReady = values.count("ready") != 0;
        record.Server.nStartTime = nStartTime;
        record.Owner.nStartTime = nOwnerStartTime;
        record.strBootId = values["bootid"];
        return true;
    }
    return false;
}

std::string GetRunFileSibling(const std::string& strRunFile, const std::string& strExtension)
{
    if (strRunFile.empty())
        return std::string();
    const std::string strSuffix = ".run";
    const std::size_t nSlash = strRunFile.rfind('/');
    const std::size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
    // The name must be longer than ".run": "/srv/web.run" with ".log" gives "/srv/web.log", while
    // "/srv/.run" and "/srv/web" get the extension appended.
    if (strRunFile.size() > nNameStart + strSuffix.size() &&
        strRunFile.compare(strRunFile.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0)
        return strRunFile.substr(0, strRunFile.size() - strSuffix.size()) + strExtension;
    return strRunFile + strExtension;
}

bool WriteRunFile(const std::string& strPath, const tagRunRecord& record, std::string& strError)
{
    return WriteTrustedFile(strPath, FormatRunRecord(record), 0644, strError);
}

ERunFileRead ReadRunFile(const std::string& strPath, tagRunRecord& record, std::string& strWhy)
{
    std::string strText;
    switch (ReadTrustedFile(strPath, kMaxRunFileSize, strText, strWhy))
    {
    case ETrustedRead::Missing:
        return ERunFileRead::Missing;
    case ETrustedRead::Unreadable:
        return ERunFileRead::Unreadable;
    case ETrustedRead::Refused:
        return ERunFileRead::Refused;
    case ETrustedRead::TooLong:
        // A file longer than kMaxRunFileSize is treated as not being a run file at all.
        return ERunFileRead::Invalid;
    case ETrustedRead::Read:
        break;
    }
    return ParseRunRecord(strText, record, strWhy) ? ERunFileRead::Valid : ERunFileRead::Invalid;
}

bool RemoveRunFile(const std::string& strPath, std::string& strError)
{
    // A file that is already gone counts as removed, so removing it twice succeeds.
    if (::unlink(strPath.c_str()) == 0 || errno == ENOENT)
        return true;
    strError = "cannot remove " + strPath + ": " + std::strerror(errno);
    return false;
}
} // namespace quillmoor::launchserver
