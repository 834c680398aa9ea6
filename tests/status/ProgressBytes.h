// Progress block images for the status tests, built byte by byte at the
// offsets written out here, so the layout the tests expect is not borrowed
// from the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "status/ProgressDecoder.h"

namespace progress_bytes
{
// Version 1's layout: a 360-byte header, then room for kCapacity records of 288 bytes for each of
// the two flows.
inline constexpr uint32_t kHeaderSize = 360;
inline constexpr uint32_t kRecordSize = 288;
inline constexpr uint32_t kCapacity = 1000;
// 360 + 2 × 1000 × 288 = 576360 bytes, the size Make gives a block left at its defaults.
inline constexpr uint32_t kBlockSize = kHeaderSize + 2 * kCapacity * kRecordSize;
// Version 2's: records that carry the road's times from byte 288 on.
inline constexpr uint32_t kHeaderSizeV2 = 640;
// Make writes road times only when a record reaches byte 328, so records of 344 bytes carry them.
inline constexpr uint32_t kRecordSizeV2 = 344;

// The decoder's records are the images' input: what is written is read back.
using tagServer = quillmoor::status::tagProgressServer;
using tagStall = quillmoor::status::tagProgressStall;

struct tagFlow
{
    int32_t nOrder = 0;
    std::vector<tagServer> Servers;
    std::optional<uint32_t> nCount; // as stored; the servers' number when not given
};

struct tagBlock
{
    uint64_t nSequence = 2;
    uint64_t nChanges = 1;
    int64_t nChangeTime = 0;
    int32_t nStage = 0;
    int64_t nStageTime = 0;
    // Flows[0] is the start flow and Flows[1] the close flow, as the decoder tests read them back.
    tagFlow Flows[2];
    std::optional<tagStall> Stall;
    // For other layouts: what the header says, and where the records really are.
    uint32_t nVersion = 1;
    // Make sizes the image and places every record by these three, so a test can build a later
    // layout, or a header that lies about itself, by changing one of them.
    uint32_t nHeaderSize = kHeaderSize;
    uint32_t nRecordSize = kRecordSize;
    uint32_t nCapacity = kCapacity;
};

// Writes Value little-endian, low byte first, whatever the host's order: Put<uint32_t>(s, 4, 1)
// sets bytes 4 to 7 to 01 00 00 00. Signed values pass through uint64_t, so -1 as int32_t writes
// four 0xff bytes. The string must already reach nOffset + sizeof(T).
template <typename T> void Put(std::string& strBlock, std::size_t nOffset, T Value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        strBlock[nOffset + i] = static_cast<char>((static_cast<uint64_t>(Value) >> (8 * i)) & 0xff);
}

inline void PutName(std::string& strBlock, std::size_t nOffset, const std::string& strName)
{
    // Replaces exactly as many bytes as it inserts, so the image keeps its size. A shorter name is
    // followed by the zeros the image began with; a name of 256 or more fills the field with no
    // zero after it.
    strBlock.replace(nOffset, std::min<std::size_t>(strName.size(), 256), strName.substr(0, 256));
}

inline std::string Make(const tagBlock& Block)
{
    // Computed in size_t, so capacity times record size does not wrap at 32 bits.
    const std::size_t nSize =
        Block.nHeaderSize + std::size_t{2} * Block.nCapacity * Block.nRecordSize;
    std::string strBlock(nSize, '\0');
    // The magic the decoder checks first; an image without it is refused as another block.
    strBlock.replace(0, 4, "QMPG");
    Put<uint32_t>(strBlock, 4, Block.nVersion);
    Put<uint64_t>(strBlock, 8, Block.nSequence);
    // The size written is the image's real size, even when a test changes the layout fields.
    Put<uint32_t>(strBlock, 16, static_cast<uint32_t>(nSize));
    Put<uint32_t>(strBlock, 20, Block.nHeaderSize);
    Put<uint32_t>(strBlock, 24, Block.nRecordSize);
    Put<uint32_t>(strBlock, 28, Block.nCapacity);
    Put<uint64_t>(strBlock, 32, Block.nChanges);
    Put<int64_t>(strBlock, 40, Block.nChangeTime);
    Put<int32_t>(strBlock, 48, Block.nStage);
    Put<int64_t>(strBlock, 56, Block.nStageTime);
    for (std::size_t nFlow = 0; nFlow < 2; ++nFlow)
    {
        const tagFlow& Flow = Block.Flows[nFlow];
        // The header keeps each flow's count at 64 + 8 × flow and its walk order four bytes later.
        // A set nCount may claim more servers than records written.
        Put<uint32_t>(strBlock, 64 + 8 * nFlow,
                      Flow.nCount.value_or(static_cast<uint32_t>(Flow.Servers.size())));
        Put<int32_t>(strBlock, 68 + 8 * nFlow, Flow.nOrder);
        for (std::size_t i = 0; i < Flow.Servers.size(); ++i)
        {
            const tagServer& Server = Flow.Servers[i];
            // Both flows share one array of records: the start flow's from the header on, the
            // close flow's after nCapacity slots. With version 1 sizes, close record 0 sits at 360
            // + 1000 × 288 = 288360. Servers past nCapacity spill into the next flow's slots.
            const std::size_t nRecord =
                Block.nHeaderSize + (nFlow * Block.nCapacity + i) * Block.nRecordSize;
            PutName(strBlock, nRecord, Server.strName);
            Put<int32_t>(strBlock, nRecord + 256, Server.nState);
            Put<uint32_t>(strBlock, nRecord + 260, Server.nLastCommand);
            Put<int64_t>(strBlock, nRecord + 264, Server.nStateTime);
            Put<int64_t>(strBlock, nRecord + 272, Server.nCommandTime);
            Put<uint32_t>(strBlock, nRecord + 280, Server.nCommandCount);
            // The five road times fill bytes 288 to 328, so they are written only when a record
            // holds all of them; a 320-byte record gets none.
            if (Block.nRecordSize >= 328)
            {
                Put<int64_t>(strBlock, nRecord + 288, Server.Road.nStartCommand);
                Put<int64_t>(strBlock, nRecord + 296, Server.Road.nStarting);
                Put<int64_t>(strBlock, nRecord + 304, Server.Road.nStartOk);
                Put<int64_t>(strBlock, nRecord + 312, Server.Road.nCloseCommand);
                Put<int64_t>(strBlock, nRecord + 320, Server.Road.nClosed);
            }
        }
    }
    if (Block.Stall)
    {
        // Without a Stall these header bytes stay zero. The stall name at 104 runs for at most 256
        // bytes, ending at 360, the version 1 header's end.
        Put<uint32_t>(strBlock, 80, Block.Stall->nFlow);
        Put<int32_t>(strBlock, 84, Block.Stall->nOrder);
        Put<int32_t>(strBlock, 88, Block.Stall->nState);
        Put<int32_t>(strBlock, 92, Block.Stall->nStage);
        Put<int64_t>(strBlock, 96, Block.Stall->nSince);
        PutName(strBlock, 104, Block.Stall->strName);
    }
    return strBlock;
}
} // namespace progress_bytes
