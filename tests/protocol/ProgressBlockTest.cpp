// The progress block is read by processes that are not the launcher, so its
// name, size and layout are fixed, and a reader of this version must be able
// to find everything by the offsets below. Blocks are built in heap buffers of
// exactly the block's size, so AddressSanitizer catches any write past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"
#include "protocol/ProgressBlock.h"

static_assert(kProgressMagicOffset == 0 && kProgressVersionOffset == 4);
static_assert(kProgressSequenceOffset == 8 && kProgressBlockSizeOffset == 16);
static_assert(kProgressHeaderSizeOffset == 20 && kProgressRecordSizeOffset == 24);
static_assert(kProgressCapacityOffset == 28 && kProgressChangeCountOffset == 32);
static_assert(kProgressChangeTimeOffset == 40 && kProgressStageOffset == 48);
static_assert(kProgressStageTimeOffset == 56 && kProgressFlowsOffset == 64);
// The flows start at 64 and flow 1 is at 72, so each flow entry is 8 bytes.
static_assert(ProgressFlowOffset(1) == 72 && kProgressStallFlowOffset == 80);
static_assert(kProgressStallSinceOffset == 96 && kProgressStallNameOffset == 104);
static_assert(kProgressHeaderSizeV1 == 360 && kProgressRecordSizeV1 == 288);
// The newer header fields begin at 360, the V1 header size, so a V1 reader's offsets stay valid.
static_assert(kProgressFallFlowOffset == 360 && kProgressFallNameOffset == 384);
// The newer record fields begin at 288, the V1 record size, for the same reason.
static_assert(kProgressRecordStartCommandTimeOffset == 288);
static_assert(kProgressRecordDegradedOffset == 328 && kProgressRecordDegradedSinceOffset == 336);
static_assert(kProgressHeaderSize == 640 && kProgressRecordSize == 344);
// A record's offset is 640 + (first index × 1000 + second index) × 344. For example (0, 999) is
// 640 + 999 × 344 = 344296, and (1, 0) is 640 + 1000 × 344 = 344640.
static_assert(ProgressRecordOffset(0, 0) == 640 && ProgressRecordOffset(0, 999) == 344296);
static_assert(ProgressRecordOffset(1, 0) == 344640 && ProgressRecordOffset(1, 999) == 688296);
// The block ends right after its last record, with nothing after it.
static_assert(kProgressBlockSize == ProgressRecordOffset(1, 999) + kProgressRecordSize);

namespace
{
using TBytes = std::vector<unsigned char>;

TBytes Bytes(std::initializer_list<int> Values)
{
    TBytes Out;
    for (const int v : Values)
        Out.push_back(static_cast<unsigned char>(v));
    return Out;
}

// Copies nSize bytes starting at nOffset; the caller keeps the range inside Block.
TBytes Slice(const TBytes& Block, uint32_t nOffset, uint32_t nSize)
{
    return TBytes(Block.begin() + nOffset, Block.begin() + nOffset + nSize);
}

TEST(ProgressBlock, NamesAreFixed)
{
    EXPECT_STREQ(kProgressBlockName, "Global\\_Quillmoor_Progress");
    EXPECT_STREQ(kProgressPosixName, "/_Quillmoor_Progress");
    EXPECT_EQ(SharedMemoryPosixName(kProgressBlockName), kProgressPosixName);
}

// Filling with 0xAA shows what initialisation leaves alone: bytes 8 to 15 keep 0xAA, and every
// byte from 32 to the end must be zero.
TEST(ProgressBlock, InitialisedHeaderHasItsGoldenBytes)
{
    TBytes Block(kProgressBlockSize, 0xAA);
    InitialiseProgressBlock(Block.data());
    // QMPG, version 1; the sequence number is left as it was; then the sizes.
    EXPECT_EQ(Slice(Block, 0, 32),
              Bytes({'Q',  'M',  'P',  'G',  0x01, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0xAA,
                     0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x68, 0xCB, 0x08, 0x00, 0x68, 0x01,
                     0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(TBytes(Block.begin() + 32, Block.end()), TBytes(kProgressBlockSize - 32, 0x00));
}

// The multi-byte values are stored low byte first, and -2 as an int64 is FE followed by seven FF.
// The getter must read the value back unchanged.
TEST(ProgressBlock, FieldsAreLittleEndianAtTheirOffsets)
{
    TBytes Block(kProgressBlockSize, 0x00);
    PutProgressField<int32_t>(Block.data(), kProgressStageOffset, 0x01020304);
    PutProgressField<int64_t>(Block.data(), kProgressStageTimeOffset, -2);
    PutProgressField<uint32_t>(Block.data(),
                               ProgressRecordOffset(1, 2) + kProgressRecordStateOffset, 5);
    EXPECT_EQ(Slice(Block, 48, 16), Bytes({0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0xfe, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(Slice(Block, 288360 + 2 * 288 + 256, 4), Bytes({0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(GetProgressField<int64_t>(Block.data(), kProgressStageTimeOffset), -2);
}

// A name keeps at most 255 bytes and the rest of its field is zeroed, so the field always ends in
// a zero. The 0xAA bytes before offset 4 and after the field must stay untouched.
TEST(ProgressBlock, NamesAreCutToTheirFieldAndAlwaysEndInZero)
{
    const struct
    {
        std::string strName;
        std::size_t nStored;
    } kCases[] = {
        {"", 0},
        {"Gate@Zone1", 10},
        {std::string(255, 'n'), 255},
        {std::string(256, 'n'), 255},
        {std::string(4000, 'n'), 255},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.strName.size());
        TBytes Block(kProgressRecordSize + 8, 0xAA);
        PutProgressName(Block.data(), 4, Case.strName);
        EXPECT_EQ(Slice(Block, 0, 4), TBytes(4, 0xAA));
        EXPECT_EQ(std::string(Block.begin() + 4, Block.begin() + 4 + Case.nStored),
                  Case.strName.substr(0, Case.nStored));
        EXPECT_EQ(Slice(Block, 4 + static_cast<uint32_t>(Case.nStored),
                        kProgressNameSize - static_cast<uint32_t>(Case.nStored)),
                  TBytes(kProgressNameSize - Case.nStored, 0x00));
        EXPECT_EQ(Block[4 + kProgressNameSize], 0xAA);
    }
}

// Odd starting values (7 and UINT64_MAX) stand for a write left unfinished, and UINT64_MAX also
// makes the counter wrap. In every case the finished value is even, differs from the start and is
// one more than the value during the write.
TEST(ProgressBlock, SequenceIsOddOnlyWhileWriting)
{
    for (const uint64_t nStart : {uint64_t{0}, uint64_t{7}, uint64_t{40}, UINT64_MAX})
    {
        SCOPED_TRACE(nStart);
        // Aligned to 8 because the 64-bit sequence field sits at offset 8.
        alignas(8) unsigned char Block[kProgressHeaderSize] = {};
        PutProgressField<uint64_t>(Block, kProgressSequenceOffset, nStart);
        BeginProgressWrite(Block);
        const uint64_t nWriting = GetProgressField<uint64_t>(Block, kProgressSequenceOffset);
        EXPECT_EQ(nWriting % 2, 1u);
        EndProgressWrite(Block);
        const uint64_t nDone = GetProgressField<uint64_t>(Block, kProgressSequenceOffset);
        EXPECT_EQ(nDone % 2, 0u);
        // A reader that copied before the write must see another number after it.
        EXPECT_NE(nDone, nStart);
        EXPECT_EQ(nDone, nWriting + 1);
    }
}

// Both stall flows must point the user at the control tool, yet their advice texts must differ.
TEST(ProgressBlock, StallAdviceNamesTheControlTool)
{
    for (const uint32_t nFlow : {PROGRESS_FLOW_START, PROGRESS_FLOW_CLOSE})
    {
        SCOPED_TRACE(nFlow);
        EXPECT_NE(std::string(GetStallAdvice(nFlow)).find("quillmoor-ctl close --all"),
                  std::string::npos);
    }
    EXPECT_NE(std::string(GetStallAdvice(PROGRESS_FLOW_CLOSE)),
              GetStallAdvice(PROGRESS_FLOW_START));
}
} // namespace
