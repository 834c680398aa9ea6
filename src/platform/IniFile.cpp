#include "platform/IniFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ini.h>

#include "platform/AsciiCase.h"
#include "platform/DebugOutput.h"

namespace
{
// Far beyond any configuration; keeps a wrong file name from filling memory.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

std::string FoldKey(const std::string& strSection, const std::string& strKey)
{
    return FoldAsciiLowerCase(strSection + '\n' + strKey);
}

int StoreValue(void* pUser, const char* szSection, const char* szName, const char* szValue)
{
    if (szName == nullptr)
        return 1; // a section line alone
    auto* pValues = static_cast<std::map<std::string, std::string>*>(pUser);
    // emplace keeps the first of two equal keys
    pValues->emplace(FoldKey(szSection, szName), szValue != nullptr ? szValue : "");
    return 1;
}

// Hands libinih one line at a time from the text read into memory.
struct tagLineSource
{
    const std::string* m_pText;
    std::size_t m_nPos = 0;
    int m_nLine = 0;
    std::vector<int> m_LongLines;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

char* NextLine(char* szLine, int nMax, void* pStream)
{
    auto* pSource = static_cast<tagLineSource*>(pStream);
    const std::string& strText = *pSource->m_pText;
    if (pSource->m_nPos >= strText.size() || nMax < 2)
        return nullptr;
    std::size_t nEnd = strText.find('\n', pSource->m_nPos);
    const std::size_t nNext = nEnd == std::string::npos ? strText.size() : nEnd + 1;
    if (nEnd == std::string::npos)
        nEnd = strText.size();
    std::size_t nStart = pSource->m_nPos;
    // libinih would take an indented line as the continuation of the key above it.
    while (nStart < nEnd && IsBlank(strText[nStart]))
        ++nStart;
    pSource->m_nPos = nNext;
    ++pSource->m_nLine;
    std::size_t nLength = nEnd - nStart;
    // libinih would read the rest of a long line as a line of its own.
    if (nLength > static_cast<std::size_t>(nMax) - 1)
    {
        pSource->m_LongLines.push_back(pSource->m_nLine);
        nLength = 0;
    }
    std::memcpy(szLine, strText.data() + nStart, nLength);
    szLine[nLength] = '\0';
    return szLine;
}

// False (and reported, except for a missing file) when the file cannot be read.
bool ReadWholeFile(const std::string& strFileName, std::string& strText)
{
    if (strFileName.empty() || strFileName.find('\0') != std::string::npos)
        return false;
    const int hFile = ::open(strFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (hFile < 0)
    {
        if (errno != ENOENT)
            OutputDebugLine(strFileName + ": cannot open: " + std::strerror(errno));
        return false;
    }
    struct stat info;
    bool bRead = false;
    if (::fstat(hFile, &info) != 0 || !S_ISREG(info.st_mode))
        OutputDebugLine(strFileName + ": not a regular file");
    else if (info.st_size > kMaxFileSize)
        OutputDebugLine(strFileName + ": too large for a configuration file (" +
                        std::to_string(info.st_size) + " bytes)");
    else
    {
        strText.clear();
        char buffer[8192];
        for (;;)
        {
            const ssize_t nRead = ::read(hFile, buffer, sizeof(buffer));
            if (nRead < 0 && errno == EINTR)
                continue;
            if (nRead < 0)
            {
                OutputDebugLine(strFileName + ": read failed: " + std::strerror(errno));
                break;
            }
            if (nRead == 0)
            {
                bRead = true;
                break;
            }
            if (strText.size() + static_cast<std::size_t>(nRead) >
                static_cast<std::size_t>(kMaxFileSize))
            {
                OutputDebugLine(strFileName + ": too large for a configuration file");
                break;
            }
            strText.append(buffer, static_cast<std::size_t>(nRead));
        }
    }
    ::close(hFile);
    return bRead;
}
} // namespace

TMemIniFile::TMemIniFile(const std::string& strFileName) : m_strFileName(strFileName)
{
    std::string strText;
    if (!ReadWholeFile(strFileName, strText))
        return;
    tagLineSource source;
    source.m_pText = &strText;
    const int nResult = ::ini_parse_stream(NextLine, &source, StoreValue, &m_Values);
    if (nResult < 0)
    {
        OutputDebugLine(strFileName + ": out of memory while reading");
        m_Values.clear();
        return;
    }
    m_bLoaded = true;
    for (int nLine : source.m_LongLines)
        OutputDebugLine(strFileName + ":" + std::to_string(nLine) + ": line too long, ignored");
    if (nResult > 0)
        OutputDebugLine(
            strFileName + ":" + std::to_string(nResult) +
            ": neither a [section] nor a key=value line, ignored (the first such line)");
    m_nErrorLine = nResult;
    if (!source.m_LongLines.empty() &&
        (m_nErrorLine == 0 || source.m_LongLines.front() < m_nErrorLine))
        m_nErrorLine = source.m_LongLines.front();
}

std::string TMemIniFile::ReadString(const std::string& strSection, const std::string& strKey,
                                    const std::string& strDefault) const
{
    auto it = m_Values.find(FoldKey(strSection, strKey));
    return it != m_Values.end() ? it->second : strDefault;
}

int32_t TMemIniFile::ReadInteger(const std::string& strSection, const std::string& strKey,
                                 int32_t nDefault) const
{
    auto it = m_Values.find(FoldKey(strSection, strKey));
    if (it == m_Values.end())
        return nDefault;
    int32_t nValue = 0;
    if (!ParseIniInteger(it->second, nValue))
    {
        OutputDebugLine(m_strFileName + ": [" + strSection + "] " + strKey + " = \"" + it->second +
                        "\" is not a number, taken as " + std::to_string(nDefault));
        return nDefault;
    }
    return nValue;
}

bool TMemIniFile::HasKey(const std::string& strSection, const std::string& strKey) const
{
    return m_Values.count(FoldKey(strSection, strKey)) != 0;
}

bool ParseIniInteger(const std::string& strText, int32_t& nValue)
{
    if (strText.empty())
        return false;
    std::size_t nPos = 0;
    bool bNegative = false;
    if (strText[0] == '-' || strText[0] == '+')
    {
        bNegative = strText[0] == '-';
        nPos = 1;
    }
    int nBase = 10;
    if (strText.compare(nPos, 2, "0x") == 0 || strText.compare(nPos, 2, "0X") == 0)
    {
        nBase = 16;
        nPos += 2;
    }
    else if (strText.compare(nPos, 1, "$") == 0)
    {
        nBase = 16;
        nPos += 1;
    }
    if (nPos >= strText.size())
        return false;
    long long nMagnitude = 0;
    for (; nPos < strText.size(); ++nPos)
    {
        const char c = strText[nPos];
        int nDigit;
        if (c >= '0' && c <= '9')
            nDigit = c - '0';
        else if (nBase == 16 && c >= 'a' && c <= 'f')
            nDigit = c - 'a' + 10;
        else if (nBase == 16 && c >= 'A' && c <= 'F')
            nDigit = c - 'A' + 10;
        else
            return false;
        nMagnitude = nMagnitude * nBase + nDigit;
        if (nMagnitude > 0x100000000LL)
            return false;
    }
    const long long nSigned = bNegative ? -nMagnitude : nMagnitude;
    // Hexadecimal is how bit patterns get written, so any 32-bit one is taken:
    // "$FFFFFFFF" is -1.
    if (nBase == 16 && !bNegative && nSigned <= 0xFFFFFFFFLL)
    {
        nValue = static_cast<int32_t>(static_cast<uint32_t>(nSigned));
        return true;
    }
    if (nSigned < INT32_MIN || nSigned > INT32_MAX)
        return false;
    nValue = static_cast<int32_t>(nSigned);
    return true;
}
