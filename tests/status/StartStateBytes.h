// Start-state block images for the status tests, built byte by byte so the
// layout the tests expect is spelled out here and not borrowed from the code.
#pragma once

#include <cstdint>
#include <string>

inline void PutUint32Le(std::string& strBlock, std::size_t nOffset, uint32_t nValue)
{
    for (int i = 0; i < 4; ++i)
        strBlock[nOffset + i] = static_cast<char>((nValue >> (8 * i)) & 0xff);
}

// 1032 bytes: stage at 0, length at 4, the text at 8, zeros after it. The text
// is cut to what fits; nLength is stored as given so lies can be told.
inline std::string MakeStartStateBlock(int32_t nStage, const std::string& strText, uint32_t nLength)
{
    std::string strBlock(1032, '\0');
    PutUint32Le(strBlock, 0, static_cast<uint32_t>(nStage));
    PutUint32Le(strBlock, 4, nLength);
    strBlock.replace(8, std::min<std::size_t>(strText.size(), 1024), strText.substr(0, 1024));
    return strBlock;
}

inline std::string MakeStartStateBlock(int32_t nStage, const std::string& strText)
{
    return MakeStartStateBlock(nStage, strText, static_cast<uint32_t>(strText.size()));
}
