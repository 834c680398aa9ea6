/*
 * Loads an INI file through the inih ini_parse callback into a map from folded section-and-key
 * strings to values, and answers every read from that map. The constructor is the only writer.
 * ReadString, ReadInteger and HasKey fold their arguments the same way before the lookup, so case
 * never matters. ParseIniInteger turns a stored text into a 32-bit value for ReadInteger and for
 * other callers.
 */
#include "platform/Inifile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <ini.h>

namespace
{
// Joins section and key with a newline and lowers ASCII letters only, so ("Main", "Port") becomes
// "main\nport"; a name read from one line holds no newline, so ("ab", "c") and ("a", "bc") stay
// apart.
std::string FoldKey(const std::string& strSection, const std::string& strKey)
{
    std::string strFolded = strSection + '\n' + strKey;
    for (char& c : strFolded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return strFolded;
}

// ini_parse calls this for each item it reads; returning nonzero lets the parse go on.
int StoreValue(void* pUser, const char* szSection, const char* szName, const char* szValue)
{
    if (szName == nullptr)
        return 1; // a section line alone
    auto* pValues = static_cast<std::map<std::string, std::string>*>(pUser);
    // emplace keeps the first of two equal keys
    pValues->emplace(FoldKey(szSection, szName), szValue != nullptr ? szValue : "");
    return 1;
}
} // namespace

TMemIniFile::TMemIniFile(const std::string& strFileName)
{
    const int nResult = ::ini_parse(strFileName.c_str(), StoreValue, &m_Values);
    // A negative result means the file was not read; a positive one is the first line inih could
    // not read.
    m_bLoaded = nResult >= 0;
    m_nErrorLine = nResult > 0 ? nResult : 0;
}

std::string TMemIniFile::ReadString(const std::string& strSection, const std::string& strKey,
                                    const std::string& strDefault) const
{
    auto it = m_Values.find(FoldKey(strSection, strKey));
    return it != m_Values.end() ? it->second : strDefault;
}

int32_t TMemIniFile::ReadInteger(const std::string& strSection, const std::string& strKey, int32_t nDefault) const
{
    auto it = m_Values.find(FoldKey(strSection, strKey));
    int32_t nValue = 0;
    if (it == m_Values.end() || !ParseIniInteger(it->second, nValue))
        return nDefault;
    return nValue;
}

bool TMemIniFile::HasKey(const std::string& strSection, const std::string& strKey) const
{
    return m_Values.count(FoldKey(strSection, strKey)) != 0;
}

// Example: "-0x10" takes the sign and base 16, magnitude 16, result -16; "010" stays decimal and
// gives 10; "0x", "$", "+" or "" alone give false, as does any blank or other stray byte.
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
        // Stops at 0x100000000, one past 32 bits, so a long digit string cannot overflow the long
        // long; such a value fails below anyway.
        if (nMagnitude > 0x100000000LL)
            return false;
    }
    const long long nSigned = bNegative ? -nMagnitude : nMagnitude;
    // Hexadecimal values cover the full 32 bits, as "$FFFFFFFF" is -1 to the platform reader.
    if (nBase == 16 && !bNegative && nSigned <= 0xFFFFFFFFLL)
    {
        // "$FFFFFFFF" has magnitude 4294967295 and wraps to -1; a negative hexadecimal number goes
        // through the signed range check instead, and decimal "4294967295" fails that check.
        nValue = static_cast<int32_t>(static_cast<uint32_t>(nSigned));
        return true;
    }
    if (nSigned < INT32_MIN || nSigned > INT32_MAX)
        return false;
    nValue = static_cast<int32_t>(nSigned);
    return true;
}
