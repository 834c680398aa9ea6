// The start-state block as another process sees it: stage, text length, and the
// text's "FullName:code" lines. Bytes in, record out; the bytes come from a
// process we do not trust, so anything at all decodes, and what does not read
// as a server line is kept as a raw line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::status
{
struct tagStartStateLine
{
    bool bWellFormed = false;  // printable "FullName:code" ended by CR LF
    std::string strServerName; // set when well formed
    int32_t nState = 0;        // set when well formed; any value, not range checked
    std::string strRaw;        // the line's bytes without its CR LF
    bool bTerminated = false;  // false for the last line of a text that stops mid-line
};

struct tagStartState
{
    uint32_t nBlockBytes = 0;     // bytes decoded (at most one block's worth)
    bool bHeaderComplete = false; // the stage and the length were both there
    int32_t nStage = 0;
    uint32_t nTextLength = 0;    // as stored
    uint32_t nTextBytes = 0;     // as decoded
    bool bLengthClamped = false; // the stored length ran past the text area or the bytes given
    std::vector<tagStartStateLine> Lines;
};

tagStartState DecodeStartState(const unsigned char* pBytes, std::size_t nCount);
tagStartState DecodeStartState(const std::string& strBytes);
} // namespace quillmoor::status
