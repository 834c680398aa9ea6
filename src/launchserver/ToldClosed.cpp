/*
 * Keeps the names of launchers that were told Closed in a file beside the run file, one per line
 * under a '#' header, written and read through the trusted-file routines. SaveToldClosed writes it
 * as a launch server ends; TakeToldClosed reads it once in the successor and deletes it.
 */
#include "launchserver/ToldClosed.h"

#include <cstdio>

#include "launchserver/LaunchLog.h"
#include "launchserver/RunFile.h"
#include "launchserver/TrustedFile.h"

namespace quillmoor::launchserver
{
namespace
{
constexpr std::size_t kMaxFileSize = 64 * 1024;
constexpr const char* kHeader = "# quillmoor-launchserver: launchers told Closed as it ended\n";
} // namespace

std::string GetToldClosedFile(const std::string& strRunFile)
{
    return GetRunFileSibling(strRunFile, ".told");
}

void SaveToldClosed(const std::string& strPath, const std::vector<std::string>& Launchers)
{
    // With no path or no names nothing is written, and a file already there is left untouched.
    if (strPath.empty() || Launchers.empty())
        return;
    std::string strText = kHeader;
    for (const std::string& strName : Launchers)
        if (strName.find('\n') == std::string::npos)
            strText += strName + "\n";
    std::string strError;
    if (!WriteTrustedFile(strPath, strText, 0600, strError))
        LogWarning(strPath + ": " + strError +
                   "; the launch server that comes back will tell the launchers its state");
}

std::vector<std::string> TakeToldClosed(const std::string& strPath)
{
    std::vector<std::string> Launchers;
    if (strPath.empty())
        return Launchers;
    std::string strText;
    std::string strWhy;
    switch (ReadTrustedFile(strPath, kMaxFileSize, strText, strWhy))
    {
    case ETrustedRead::Missing:
        return Launchers;
    case ETrustedRead::Read:
        break;
    case ETrustedRead::Unreadable:
    case ETrustedRead::Refused:
    case ETrustedRead::TooLong:
        LogWarning(strPath + ": " + (strWhy.empty() ? "not a file this program wrote" : strWhy) +
                   "; ignored");
        return Launchers;
    }
    // Lines are split on '\n', and a last line without one still counts; empty lines and lines
    // starting with '#', the header among them, are skipped.
    std::size_t nStart = 0;
    while (nStart < strText.size())
    {
        std::size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        if (!strLine.empty() && strLine[0] != '#')
            Launchers.push_back(strLine);
    }
    // Removing the file after reading keeps a later launch server from acting on the same list
    // again.
    if (std::remove(strPath.c_str()) != 0)
        LogWarning(strPath + ": cannot remove it; the next launch server will read it again");
    return Launchers;
}
} // namespace quillmoor::launchserver
