/*
 * Writes one trace line per event to an optional file. SetPath closes any open descriptor and
 * opens the new path for appending. Write builds a timestamped line and issues it with a single
 * write(), and FakeNetHex renders the payload bytes. Nothing is written while no file is open.
 */
#include "FakeNetLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

CFakeNetLog::~CFakeNetLog()
{
    SetPath(std::string());
}

void CFakeNetLog::SetPath(const std::string& strPath)
{
    if (m_nFd >= 0)
        ::close(m_nFd);
    m_nFd = -1;
    m_strPath = strPath;
    if (strPath.empty())
        return;
    // A failed open leaves the log off but keeps m_strPath, so GetPath still reports the requested
    // path.
    m_nFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_nFd < 0)
        std::fprintf(stderr, "fakenetblock: cannot open the log %s: %s\n", strPath.c_str(),
                     std::strerror(errno));
}

void CFakeNetLog::Write(const char* szWord, const std::string& strName, const unsigned char* pData,
                        int32_t nCount)
{
    if (m_nFd < 0)
        return;
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    std::string strLine = std::to_string(nMs) + " " + szWord;
    if (!strName.empty())
        strLine += " " + strName;
    // A count of -1 leaves out the hex field, while 0 writes "-"; the bytes {0x0a, 0xff} append "
    // 0aff".
    if (nCount >= 0)
        strLine += " " + FakeNetHex(pData, nCount);
    strLine += '\n';
    // O_APPEND makes one write one line, even with several writers.
    const ssize_t nWritten = ::write(m_nFd, strLine.data(), strLine.size());
    (void)nWritten;
}

std::string FakeNetHex(const unsigned char* pData, int32_t nCount)
{
    if (pData == nullptr || nCount <= 0)
        return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string strHex;
    strHex.reserve(static_cast<std::size_t>(nCount) * 2);
    for (int32_t i = 0; i < nCount; ++i)
    {
        strHex += kDigits[pData[i] >> 4];
        strHex += kDigits[pData[i] & 0x0F];
    }
    return strHex;
}
