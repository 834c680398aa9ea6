/*
 * Builds and parses the control messages between the control tool and a launch server: two-byte
 * requests, the three-byte command, and replies made of "key=value" lines. BuildLinesReply drops
 * unusable keys and escapes values with Escape. While the encoded reply exceeds
 * kMaxDetailReplySize, it shortens the longest value through CutEscaped. ReadLinesReply reverses
 * this with Unescape and refuses anything malformed. Detail and retry replies share the line
 * format and differ only in sub type.
 */
#include "protocol/ServerDetailProtocol.h"

#include <algorithm>

namespace quillmoor::protocol
{
namespace
{
constexpr const char* kTruncationMark = "...";

// Backslash is doubled so Unescape can tell it from an escape. Newline and carriage return get
// letters, and other bytes below 0x20 and 0x7f become \xHH, so a tab is "\x09". Bytes from 0x80 up
// pass through unchanged.
std::string Escape(const std::string& strValue)
{
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    strOut.reserve(strValue.size());
    for (const char c : strValue)
    {
        const auto nByte = static_cast<unsigned char>(c);
        if (c == '\\')
            strOut += "\\\\";
        else if (c == '\n')
            strOut += "\\n";
        else if (c == '\r')
            strOut += "\\r";
        else if (nByte < 0x20 || nByte == 0x7f)
        {
            strOut += "\\x";
            strOut += kHex[nByte >> 4];
            strOut += kHex[nByte & 0xf];
        }
        else
            strOut += c;
    }
    return strOut;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Refuses a trailing lone backslash, any letter after a backslash other than \, n, r or x, and \x
// without two hex digits. Hex is read in either case, so "\x1B" and "\x1b" both give byte 27.
bool Unescape(const std::string& strText, std::string& strValue)
{
    strValue.clear();
    for (std::size_t i = 0; i < strText.size(); ++i)
    {
        if (strText[i] != '\\')
        {
            strValue += strText[i];
            continue;
        }
        if (++i >= strText.size())
            return false;
        switch (strText[i])
        {
        case '\\':
            strValue += '\\';
            break;
        case 'n':
            strValue += '\n';
            break;
        case 'r':
            strValue += '\r';
            break;
        case 'x':
        {
            // i is on the 'x', so both digits at i+1 and i+2 must lie inside the text.
            if (i + 2 >= strText.size())
                return false;
            const int nHigh = HexValue(strText[i + 1]);
            const int nLow = HexValue(strText[i + 2]);
            if (nHigh < 0 || nLow < 0)
                return false;
            strValue += static_cast<char>(nHigh * 16 + nLow);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string Encode(const std::vector<std::pair<std::string, std::string>>& Escaped,
                   uint8_t nSubType)
{
    std::string strReply;
    strReply += static_cast<char>(kControlMainType);
    strReply += static_cast<char>(nSubType);
    for (const auto& Field : Escaped)
        strReply += Field.first + "=" + Field.second + "\n";
    return strReply;
}

// Cuts an escaped value without splitting an escape sequence.
std::string CutEscaped(const std::string& strEscaped, std::size_t nKeep)
{
    // Steps over whole escapes (2 bytes for \\, \n or \r, and 4 for \xHH) and stops before any
    // step that would pass nKeep. For example, "ab\x01cd" with nKeep 4 keeps "ab" and returns
    // "ab...".
    std::size_t nEnd = 0;
    while (nEnd < strEscaped.size())
    {
        std::size_t nStep = 1;
        if (strEscaped[nEnd] == '\\')
            nStep = nEnd + 1 < strEscaped.size() && strEscaped[nEnd + 1] == 'x' ? 4 : 2;
        if (nEnd + nStep > nKeep)
            break;
        nEnd += nStep;
    }
    return strEscaped.substr(0, nEnd) + kTruncationMark;
}
} // namespace

bool IsDetailKey(const std::string& strKey)
{
    // Only lowercase ASCII letters, digits and '_' are allowed, 1 to 64 of them, so a key can
    // never hold '=' or a newline, which the line format depends on.
    return !strKey.empty() && strKey.size() <= 64 &&
           std::all_of(strKey.begin(), strKey.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
           });
}

std::string BuildDetailRequest()
{
    return std::string{static_cast<char>(kControlMainType),
                       static_cast<char>(kDetailRequestSubType)};
}

bool IsDetailRequest(const unsigned char* data, std::size_t count)
{
    return count >= 2 && data[0] == kControlMainType && data[1] == kDetailRequestSubType;
}

namespace
{
std::string BuildLinesReply(const DetailFields& Fields, uint8_t nSubType)
{
    std::vector<std::pair<std::string, std::string>> Escaped;
    for (const auto& Field : Fields)
        if (IsDetailKey(Field.first))
            Escaped.emplace_back(Field.first, Escape(Field.second));

    std::string strReply = Encode(Escaped, nSubType);
    // Each round shortens the reply, so the loop ends. For example, a 16390-byte reply has an
    // excess of 6; a 100-byte longest value keeps 91 bytes plus "..." for 94, which reaches the
    // cap exactly unless an escape boundary cuts earlier.
    while (strReply.size() > kMaxDetailReplySize)
    {
        auto Longest =
            std::max_element(Escaped.begin(), Escaped.end(), [](const auto& a, const auto& b) {
                return a.second.size() < b.second.size();
            });
        const std::size_t nExcess = strReply.size() - kMaxDetailReplySize;
        const std::size_t nMark = std::char_traits<char>::length(kTruncationMark);
        // A longest value of 3 bytes or less means every value is that short and cutting would not
        // shrink anything, so the whole field is dropped.
        if (Longest->second.size() <= nMark)
        {
            Escaped.erase(Longest); // only keys are left to give up
        }
        else
        {
            const std::size_t nKeep = Longest->second.size() > nExcess + nMark
                                          ? Longest->second.size() - nExcess - nMark
                                          : 0;
            Longest->second = CutEscaped(Longest->second, nKeep);
        }
        strReply = Encode(Escaped, nSubType);
    }
    return strReply;
}

bool ReadLinesReply(const unsigned char* data, std::size_t count, uint8_t nSubType,
                    DetailFields& Fields)
{
    Fields.clear();
    if (count < 2 || count > kMaxDetailReplySize || data[0] != kControlMainType ||
        data[1] != nSubType)
        return false;
    const std::string strBody(reinterpret_cast<const char*>(data) + 2, count - 2);
    std::size_t nStart = 0;
    while (nStart < strBody.size())
    {
        const std::size_t nEnd = strBody.find('\n', nStart);
        // Every line, the last included, must end in a newline; a body that is empty after the
        // header is a valid reply with no fields.
        if (nEnd == std::string::npos)
            return false;
        const std::string strLine = strBody.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        // Only the first '=' splits the line, so a value may itself hold '='.
        const std::size_t nEquals = strLine.find('=');
        if (nEquals == std::string::npos)
            return false;
        std::string strKey = strLine.substr(0, nEquals);
        std::string strValue;
        // On a false return, Fields keeps the fields read before the bad line.
        if (!IsDetailKey(strKey) || !Unescape(strLine.substr(nEquals + 1), strValue))
            return false;
        Fields.emplace_back(std::move(strKey), std::move(strValue));
    }
    return true;
}
} // namespace

std::string BuildDetailReply(const DetailFields& Fields)
{
    return BuildLinesReply(Fields, kDetailReplySubType);
}

bool ReadDetailReply(const unsigned char* data, std::size_t count, DetailFields& Fields)
{
    return ReadLinesReply(data, count, kDetailReplySubType, Fields);
}

std::string BuildControlCommand(uint8_t nCommand)
{
    return std::string{static_cast<char>(kControlMainType),
                       static_cast<char>(kControlCommandSubType), static_cast<char>(nCommand)};
}

bool IsControlPacket(const unsigned char* data, std::size_t count)
{
    // Checks only the main type, so any sub type, known or not, marks the sender as the control
    // tool.
    return count >= 2 && data[0] == kControlMainType;
}

bool ReadControlCommand(const unsigned char* data, std::size_t count, uint8_t& nCommand)
{
    if (count < 3 || data[0] != kControlMainType || data[1] != kControlCommandSubType)
        return false;
    nCommand = data[2];
    return true;
}

std::string BuildRetryRequest()
{
    return std::string{static_cast<char>(kControlMainType),
                       static_cast<char>(kRetryRequestSubType)};
}

bool IsRetryRequest(const unsigned char* data, std::size_t count)
{
    return count >= 2 && data[0] == kControlMainType && data[1] == kRetryRequestSubType;
}

std::string BuildRetryReply(const DetailFields& Fields)
{
    return BuildLinesReply(Fields, kRetryReplySubType);
}

bool ReadRetryReply(const unsigned char* data, std::size_t count, DetailFields& Fields)
{
    return ReadLinesReply(data, count, kRetryReplySubType, Fields);
}

std::string FindDetail(const DetailFields& Fields, const std::string& strKey,
                       const std::string& strDefault)
{
    // With a repeated key, the first one wins.
    for (const auto& Field : Fields)
        if (Field.first == strKey)
            return Field.second;
    return strDefault;
}
} // namespace quillmoor::protocol
