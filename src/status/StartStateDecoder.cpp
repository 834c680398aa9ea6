/*
 * Decodes one copy of the start-state block into a tagStartState. It first reads the stage and the
 * stored text length from the header as little-endian words. The text it decodes is the smallest
 * of the stored length, the text capacity and the bytes actually given. It then splits that text
 * on CR LF and passes each piece to DecodeLine. Only a terminated, printable "name:code" line is
 * marked well formed; anything else is kept as a raw line with state 0.
 */
#include "status/StartStateDecoder.h"

#include <algorithm>

#include "protocol/StartStateBlock.h"

namespace quillmoor::status
{
namespace
{
// Bytes 01 00 00 00 give 1 whatever the host's byte order is.
uint32_t ReadUint32Le(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// An empty string passes, so an empty line between two CR LFs is rejected later, by the missing
// colon.
bool IsPrintable(const std::string& strBytes)
{
    return std::all_of(strBytes.begin(), strBytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f;
    });
}

// Decimal as the launcher writes it ("%d"): an optional minus and digits, in range.
bool ParseStateCode(const std::string& strText, int32_t& nValue)
{
    std::size_t i = 0;
    const bool bNegative = !strText.empty() && strText[0] == '-';
    if (bNegative)
        i = 1;
    // Both "" and a lone "-" are rejected here.
    if (i == strText.size())
        return false;
    int64_t nMagnitude = 0;
    for (; i < strText.size(); ++i)
    {
        const char c = strText[i];
        if (c < '0' || c > '9')
            return false;
        nMagnitude = nMagnitude * 10 + (c - '0');
        // The limit is 2^31 rather than INT32_MAX so that "-2147483648" still parses; it also
        // stops a long run of digits from overflowing the accumulator.
        if (nMagnitude > (int64_t{1} << 31))
            return false;
    }
    const int64_t nSigned = bNegative ? -nMagnitude : nMagnitude;
    // Only the positive side can get here out of range: "2147483648" is refused here, while its
    // negative form is not.
    if (nSigned > INT32_MAX)
        return false;
    nValue = static_cast<int32_t>(nSigned);
    return true;
}

tagStartStateLine DecodeLine(std::string strRaw, bool bTerminated)
{
    tagStartStateLine Line;
    Line.bTerminated = bTerminated;
    // A cut line may look complete ("Store@Zone1:1" of "...:12"), so only whole lines count.
    if (bTerminated && IsPrintable(strRaw))
    {
        // Names may hold ':' themselves; the code never does.
        const std::size_t nColon = strRaw.rfind(':');
        // The check nColon > 0 rejects an empty name, so ":5" stays raw.
        if (nColon != std::string::npos && nColon > 0 &&
            ParseStateCode(strRaw.substr(nColon + 1), Line.nState))
        {
            Line.bWellFormed = true;
            Line.strServerName = strRaw.substr(0, nColon);
        }
    }
    // ParseStateCode writes only on success, so a raw line always reports state 0.
    if (!Line.bWellFormed)
        Line.nState = 0;
    Line.strRaw = std::move(strRaw);
    return Line;
}
} // namespace

tagStartState DecodeStartState(const unsigned char* pBytes, std::size_t nCount)
{
    tagStartState State;
    if (pBytes == nullptr)
        nCount = 0;
    // Bytes past one block are ignored, and nBlockBytes records how many were kept.
    nCount = std::min<std::size_t>(nCount, kStartStateBlockSize);
    State.nBlockBytes = static_cast<uint32_t>(nCount);
    // With less than a header, only nBlockBytes is set: bHeaderComplete stays false and there are
    // no lines.
    if (nCount < kStartStateTextOffset)
        return State;

    State.bHeaderComplete = true;
    State.nStage = static_cast<int32_t>(ReadUint32Le(pBytes + kStartStateStageOffset));
    State.nTextLength = ReadUint32Le(pBytes + kStartStateLengthOffset);
    const uint32_t nAvailable = static_cast<uint32_t>(nCount) - kStartStateTextOffset;
    // For example, a stored length of 500 with 100 bytes left after the header decodes 100 bytes
    // and sets bLengthClamped.
    State.nTextBytes = std::min({State.nTextLength, kStartStateTextCapacity, nAvailable});
    State.bLengthClamped = State.nTextBytes < State.nTextLength;

    const std::string strText(reinterpret_cast<const char*>(pBytes + kStartStateTextOffset),
                              State.nTextBytes);
    std::size_t nPos = 0;
    // "A:1\r\nB" gives a terminated A line and an unterminated B line; a text ending in CR LF
    // leaves no empty last line.
    while (nPos < strText.size())
    {
        const std::size_t nEnd = strText.find("\r\n", nPos);
        if (nEnd == std::string::npos)
        {
            State.Lines.push_back(DecodeLine(strText.substr(nPos), false));
            break;
        }
        State.Lines.push_back(DecodeLine(strText.substr(nPos, nEnd - nPos), true));
        nPos = nEnd + 2;
    }
    return State;
}

tagStartState DecodeStartState(const std::string& strBytes)
{
    return DecodeStartState(reinterpret_cast<const unsigned char*>(strBytes.data()),
                            strBytes.size());
}
} // namespace quillmoor::status
