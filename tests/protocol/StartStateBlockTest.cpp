// The start-state block is read by processes that are not the launcher, so its
// name, size and layout are fixed. Blocks are filled in heap buffers of exactly
// the block's size, so AddressSanitizer catches any write past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"
#include "protocol/LaunchStage.h"
#include "protocol/StartStateBlock.h"

// The layout is fixed: a 4-byte stage at offset 0, a 4-byte length at offset 4, then 1024 bytes of
// text, 1032 bytes in all.
static_assert(kStartStateStageOffset == 0);
static_assert(kStartStateLengthOffset == 4);
static_assert(kStartStateTextOffset == 8);
static_assert(kStartStateTextCapacity == 1024);
static_assert(kStartStateBlockSize == 1032);

namespace
{
using TBytes = std::vector<unsigned char>;

// The whole block: the given leading bytes, zeros after them.
TBytes Golden(TBytes Leading)
{
    // Every byte after the given leading ones must be zero, which checks that filling clears any
    // old text.
    Leading.resize(1032, 0x00);
    return Leading;
}

TBytes Fill(int32_t nStage, const char* pText, uint32_t nLength, unsigned char nOldByte = 0xAA)
{
    // The buffer starts full of nOldByte (0xAA by default), so the golden zeros show that every
    // byte of the block is written, not just the used ones.
    TBytes Block(kStartStateBlockSize, nOldByte);
    FillStartStateBlock(Block.data(), nStage, pText, nLength);
    return Block;
}

TEST(StartStateBlock, NamesAreFixed)
{
    EXPECT_STREQ(kStartStateBlockName, "Global\\_Quillmoor_StartState");
    EXPECT_STREQ(kStartStatePosixName, "/_Quillmoor_StartState");
    EXPECT_EQ(SharedMemoryPosixName(kStartStateBlockName), kStartStatePosixName);
}

TEST(StartStateBlock, EveryWriteHasItsGoldenBytes)
{
    // This string is 15 characters long, so the golden length field holds 0x0f.
    const std::string strTwoLines = "a@G:3\r\nb@G:-1\r\n";
    const struct
    {
        const char* szCase;
        TBytes Block;
        TBytes Expected;
    } kCases[] = {
        {"stage and text",
         Fill(LaunchStage::StartOK, strTwoLines.data(), static_cast<uint32_t>(strTwoLines.size())),
         Golden({0x03, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 'a', '@',  'G', ':',
                 '3',  '\r', '\n', 'b',  '@',  'G',  ':',  '-',  '1', '\r', '\n'})},
        {"no text", Fill(LaunchStage::WaitToStart, nullptr, 5), Golden({0x01, 0x00, 0x00, 0x00})},
        {"length 0", Fill(LaunchStage::ClosedOK, "abc", 0), Golden({0x05, 0x00, 0x00, 0x00})},
        {"negative stage", Fill(-2, "z", 1), Golden({0xfe, 0xff, 0xff, 0xff, 0x01, 0, 0, 0, 'z'})},
        {"stage in little-endian order", Fill(0x01020304, nullptr, 0, 0x00),
         Golden({0x04, 0x03, 0x02, 0x01})},
    };
    // Together the cases show three things: a null text stores length 0 and no text, a length of 0
    // does the same, and a negative stage is kept in two's complement.
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        EXPECT_EQ(Case.Block, Case.Expected);
    }
}

TEST(StartStateBlock, LongTextIsCutToTheTextArea)
{
    std::string strText(2000, '\0');
    for (std::size_t i = 0; i < strText.size(); ++i)
        strText[i] = static_cast<char>('A' + i % 26);
    // 1024 fills the text area exactly, while 1025 and 2000 ask for more than it holds.
    for (const uint32_t nLength : {1024u, 1025u, 2000u})
    {
        SCOPED_TRACE(nLength);
        const TBytes Block = Fill(LaunchStage::Closing, strText.data(), nLength);
        // Whatever length is asked for, the length field holds 1024 (00 04 00 00) and only the
        // first 1024 characters follow, so the block ends at its 1032 bytes.
        TBytes Expected = {0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
        Expected.insert(Expected.end(), strText.begin(), strText.begin() + 1024);
        EXPECT_EQ(Block, Expected);
    }
}
} // namespace
