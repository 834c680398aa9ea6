/*
 * Reads an INI file once into a CIniDocument and answers lookups from it. ReadString, ReadInteger
 * and HasKey match section and key without regard to case, and the first of repeated keys wins.
 * ParseIniInteger turns a value into a 32-bit integer, written in decimal or hexadecimal.
 */
#include "platform/IniFile.h"

#include <climits>

#include "platform/DebugOutput.h"
#include "platform/IniFileText.h"

TMemIniFile::TMemIniFile(const std::string& strFileName) : m_strFileName(strFileName)
{
    std::string strText;
    std::string strError;
    const EIniFileText nRead = ReadIniFileText(strFileName, strText, strError);
    // On any outcome but Read the document stays empty, so every lookup returns its default.
    if (nRead != EIniFileText::Read)
    {
        if (!strError.empty())
            OutputDebugLine(strError);
        return;
    }
    m_Document = CIniDocument(strText);
    m_bLoaded = true;
    const auto& problems = m_Document.GetProblems();
    if (problems.empty())
        return;
    // Only the first problem line is reported and kept in m_nErrorLine.
    m_nErrorLine = problems.front().nLine;
    const char* szWhat = problems.front().nKind == EIniProblem::ZeroByte
                             ? "holds a zero byte"
                             : "neither a [section] nor a key=value line";
    OutputDebugLine(strFileName + ":" + std::to_string(m_nErrorLine) + ": " + szWhat +
                    ", ignored (the first such line)");
}

std::string TMemIniFile::ReadString(const std::string& strSection, const std::string& strKey,
                                    const std::string& strDefault) const
{
    const tagIniEntry* pEntry = m_Document.Find(strSection, strKey);
    return pEntry != nullptr ? pEntry->strValue : strDefault;
}

int32_t TMemIniFile::ReadInteger(const std::string& strSection, const std::string& strKey,
                                 int32_t nDefault) const
{
    const tagIniEntry* pEntry = m_Document.Find(strSection, strKey);
    if (pEntry == nullptr)
        return nDefault;
    int32_t nValue = 0;
    // A value that does not parse is logged with its file, section and key, then treated as
    // absent.
    if (!ParseIniInteger(pEntry->strValue, nValue))
    {
        OutputDebugLine(m_strFileName + ": [" + strSection + "] " + strKey + " = \"" +
                        pEntry->strValue + "\" is not a number, taken as " +
                        std::to_string(nDefault));
        return nDefault;
    }
    return nValue;
}

bool TMemIniFile::HasKey(const std::string& strSection, const std::string& strKey) const
{
    return m_Document.Find(strSection, strKey) != nullptr;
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
    // Hex is marked by 0x, 0X or $ after an optional sign: "-0x10" gives base 16 and magnitude 16.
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
    // A sign or prefix with no digits after it, such as "-" or "0x", is not a number.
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
        // Stops once past 2^32, so the long long cannot overflow however many digits follow; the
        // bound still admits 0xFFFFFFFF and 2^31.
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
    // Decimal and negative hex must fit int32_t: "2147483648" is refused, while "-2147483648"
    // gives INT32_MIN.
    if (nSigned < INT32_MIN || nSigned > INT32_MAX)
        return false;
    nValue = static_cast<int32_t>(nSigned);
    return true;
}
