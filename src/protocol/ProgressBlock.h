// The progress block: a named shared-memory block in which the launcher shows
// what it is doing right now, beside the start-state block that it publishes
// only at some stages. It holds the real stage, where each flow's walk stands,
// every server's latest state with the time it got there, the last command
// each one was sent, and the mark of a walk that cannot go on by itself.
//
// Readers copy it without a lock: the sequence number is odd while the
// launcher writes, so a copy counts only when the number read before it and
// the one read after it are the same even value. Offsets are fixed and
// little-endian; a reader finds the server records through the header's sizes,
// so a later version may append fields to the header and to each record.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

inline constexpr const char* kProgressBlockName = "Global\\_Quillmoor_Progress";
// What the block is called in /dev/shm.
inline constexpr const char* kProgressPosixName = "/_Quillmoor_Progress";

// "QMPG" in its first four bytes.
inline constexpr uint32_t kProgressMagic = 0x47504d51;
inline constexpr uint32_t kProgressVersion = 2;
inline constexpr uint32_t kProgressServerCapacity = 1000; // records per flow
inline constexpr uint32_t kProgressNameSize = 256;        // 255 bytes and a NUL

// Which walk a flow field or the stall mark is about.
enum EProgressFlow : uint32_t
{
    PROGRESS_FLOW_NONE = 0, // the stall mark only: no stall
    PROGRESS_FLOW_START = 1,
    PROGRESS_FLOW_CLOSE = 2,
};

// Why a server that the start walk had brought to StartOK is marked while the
// stage is StartOK.
enum EProgressDegraded : uint32_t
{
    PROGRESS_DEGRADED_NONE = 0,
    PROGRESS_DEGRADED_STATE = 1, // it reports a state other than StartOK
    PROGRESS_DEGRADED_LINK = 2,  // its launch server's link is gone
};

// Header. Times are milliseconds since 1970-01-01 UTC, signed 64-bit.
inline constexpr uint32_t kProgressMagicOffset = 0;        // u32
inline constexpr uint32_t kProgressVersionOffset = 4;      // u32
inline constexpr uint32_t kProgressSequenceOffset = 8;     // u64, odd while being written
inline constexpr uint32_t kProgressBlockSizeOffset = 16;   // u32, bytes of the whole block
inline constexpr uint32_t kProgressHeaderSizeOffset = 20;  // u32, where the records begin
inline constexpr uint32_t kProgressRecordSizeOffset = 24;  // u32, bytes per server record
inline constexpr uint32_t kProgressCapacityOffset = 28;    // u32, records per flow
inline constexpr uint32_t kProgressChangeCountOffset = 32; // u64, changes written so far
inline constexpr uint32_t kProgressChangeTimeOffset = 40;  // i64, time of the last change
inline constexpr uint32_t kProgressStageOffset = 48;       // i32, the launcher's real stage
inline constexpr uint32_t kProgressStageTimeOffset = 56;   // i64, when it was set
// Per flow, 8 bytes: the start flow's, then the close flow's.
inline constexpr uint32_t kProgressFlowsOffset = 64;
inline constexpr uint32_t kProgressFlowSize = 8;
inline constexpr uint32_t kProgressFlowCountOffset = 0; // u32, entries in the flow
inline constexpr uint32_t kProgressFlowOrderOffset = 4; // i32, the walk's current order number
// The stall mark: the entry that the walk stands on and that nothing moves on.
inline constexpr uint32_t kProgressStallFlowOffset = 80;  // u32, EProgressFlow
inline constexpr uint32_t kProgressStallOrderOffset = 84; // i32, the entry's order number
inline constexpr uint32_t kProgressStallStateOffset = 88; // i32, the state it reports
inline constexpr uint32_t kProgressStallStageOffset = 92; // i32, the stage at the time
inline constexpr uint32_t kProgressStallSinceOffset = 96; // i64, when the walk stalled there
inline constexpr uint32_t kProgressStallNameOffset = 104; // char[256], its full name
inline constexpr uint32_t kProgressHeaderSizeV1 = 360;
// Version 2. The fall-back mark: an entry that the start walk has already
// passed and that no longer runs while the walk is still at Starting.
inline constexpr uint32_t kProgressFallFlowOffset = 360;  // u32, EProgressFlow, NONE: no mark
inline constexpr uint32_t kProgressFallOrderOffset = 364; // i32, the entry's order number
inline constexpr uint32_t kProgressFallStateOffset = 368; // i32, the state it reported
inline constexpr uint32_t kProgressFallStageOffset = 372; // i32, the stage at the time
inline constexpr uint32_t kProgressFallSinceOffset = 376; // i64, when it fell back
inline constexpr uint32_t kProgressFallNameOffset = 384;  // char[256], its full name
inline constexpr uint32_t kProgressHeaderSize = 640;
// Both marks lay out their fields alike, from their flow field on.
inline constexpr uint32_t kProgressMarkOrderOffset = 4;
inline constexpr uint32_t kProgressMarkStateOffset = 8;
inline constexpr uint32_t kProgressMarkStageOffset = 12;
inline constexpr uint32_t kProgressMarkSinceOffset = 16;
inline constexpr uint32_t kProgressMarkNameOffset = 24;
static_assert(kProgressStallOrderOffset == kProgressStallFlowOffset + kProgressMarkOrderOffset &&
              kProgressFallOrderOffset == kProgressFallFlowOffset + kProgressMarkOrderOffset);
static_assert(kProgressStallStateOffset == kProgressStallFlowOffset + kProgressMarkStateOffset &&
              kProgressFallStateOffset == kProgressFallFlowOffset + kProgressMarkStateOffset);
static_assert(kProgressStallStageOffset == kProgressStallFlowOffset + kProgressMarkStageOffset &&
              kProgressFallStageOffset == kProgressFallFlowOffset + kProgressMarkStageOffset);
static_assert(kProgressStallSinceOffset == kProgressStallFlowOffset + kProgressMarkSinceOffset &&
              kProgressFallSinceOffset == kProgressFallFlowOffset + kProgressMarkSinceOffset);
static_assert(kProgressStallNameOffset == kProgressStallFlowOffset + kProgressMarkNameOffset &&
              kProgressFallNameOffset == kProgressFallFlowOffset + kProgressMarkNameOffset);

// One server record; a flow's records follow each other by order number, the
// start flow's first (capacity records each, used or not).
inline constexpr uint32_t kProgressRecordNameOffset = 0;           // char[256], full name
inline constexpr uint32_t kProgressRecordStateOffset = 256;        // i32, latest reported state
inline constexpr uint32_t kProgressRecordCommandOffset = 260;      // u32, last command, 0: none
inline constexpr uint32_t kProgressRecordStateTimeOffset = 264;    // i64, when it got that state
inline constexpr uint32_t kProgressRecordCommandTimeOffset = 272;  // i64, when the last went out
inline constexpr uint32_t kProgressRecordCommandCountOffset = 280; // u32, times in a row
inline constexpr uint32_t kProgressRecordSizeV1 = 288;
// Version 2: the last road's times (0: not in it) and the degraded mark.
inline constexpr uint32_t kProgressRecordStartCommandTimeOffset = 288; // i64, first start command
inline constexpr uint32_t kProgressRecordStartingTimeOffset = 296;     // i64, first Starting
inline constexpr uint32_t kProgressRecordStartOkTimeOffset = 304;      // i64, StartOK
inline constexpr uint32_t kProgressRecordCloseCommandTimeOffset = 312; // i64, first close command
inline constexpr uint32_t kProgressRecordClosedTimeOffset = 320;       // i64, Closed
inline constexpr uint32_t kProgressRecordDegradedOffset = 328;         // u32, EProgressDegraded
inline constexpr uint32_t kProgressRecordDegradedStateOffset = 332; // i32, the state reported then
inline constexpr uint32_t kProgressRecordDegradedSinceOffset = 336; // i64, when it was marked
inline constexpr uint32_t kProgressRecordSize = 344;

inline constexpr uint32_t kProgressBlockSize =
    kProgressHeaderSize + 2 * kProgressServerCapacity * kProgressRecordSize;

static_assert(kProgressFlowsOffset + 2 * kProgressFlowSize == kProgressStallFlowOffset);
static_assert(kProgressStallNameOffset + kProgressNameSize == kProgressHeaderSizeV1);
static_assert(kProgressFallNameOffset + kProgressNameSize == kProgressHeaderSize);
static_assert(kProgressRecordCommandCountOffset + 8 == kProgressRecordSizeV1);
static_assert(kProgressRecordDegradedSinceOffset + 8 == kProgressRecordSize);
static_assert(kProgressSequenceOffset % 8 == 0 && kProgressHeaderSize % 8 == 0 &&
              kProgressRecordSize % 8 == 0);
static_assert(kProgressBlockSize == 688640);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the block's numbers are stored as the host lays them out");

// 0 for the start flow, 1 for the close flow.
inline constexpr uint32_t ProgressFlowOffset(uint32_t nFlowIndex)
{
    return kProgressFlowsOffset + nFlowIndex * kProgressFlowSize;
}

inline constexpr uint32_t ProgressRecordOffset(uint32_t nFlowIndex, uint32_t nOrder)
{
    return kProgressHeaderSize +
           (nFlowIndex * kProgressServerCapacity + nOrder) * kProgressRecordSize;
}

template <typename T> void PutProgressField(unsigned char* pBlock, uint32_t nOffset, T Value)
{
    std::memcpy(pBlock + nOffset, &Value, sizeof(Value));
}

template <typename T> T GetProgressField(const unsigned char* pBlock, uint32_t nOffset)
{
    T Value;
    std::memcpy(&Value, pBlock + nOffset, sizeof(Value));
    return Value;
}

// A name field: at most 255 bytes of the name, the rest zero.
inline void PutProgressName(unsigned char* pBlock, uint32_t nOffset, const std::string& strName)
{
    const std::size_t nLength = std::min<std::size_t>(strName.size(), kProgressNameSize - 1);
    std::memset(pBlock + nOffset, 0, kProgressNameSize);
    std::memcpy(pBlock + nOffset, strName.data(), nLength);
}

// Clears all kProgressBlockSize bytes but the sequence number, which readers
// may be looking at, and writes what a reader checks first.
inline void InitialiseProgressBlock(unsigned char* pBlock)
{
    std::memset(pBlock, 0, kProgressSequenceOffset);
    std::memset(pBlock + kProgressSequenceOffset + 8, 0,
                kProgressBlockSize - kProgressSequenceOffset - 8);
    PutProgressField<uint32_t>(pBlock, kProgressMagicOffset, kProgressMagic);
    PutProgressField<uint32_t>(pBlock, kProgressVersionOffset, kProgressVersion);
    PutProgressField<uint32_t>(pBlock, kProgressBlockSizeOffset, kProgressBlockSize);
    PutProgressField<uint32_t>(pBlock, kProgressHeaderSizeOffset, kProgressHeaderSize);
    PutProgressField<uint32_t>(pBlock, kProgressRecordSizeOffset, kProgressRecordSize);
    PutProgressField<uint32_t>(pBlock, kProgressCapacityOffset, kProgressServerCapacity);
}

// The writer's side of the sequence number. pBlock is a mapped view, so the
// number is 8-byte aligned. Begin makes it odd before any field changes; End
// makes it even again once every field is in place.
inline void BeginProgressWrite(unsigned char* pBlock)
{
    std::atomic_ref<uint64_t> Sequence(
        *reinterpret_cast<uint64_t*>(pBlock + kProgressSequenceOffset));
    const uint64_t nNow = Sequence.load(std::memory_order_relaxed);
    Sequence.store(nNow | 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

inline void EndProgressWrite(unsigned char* pBlock)
{
    std::atomic_ref<uint64_t> Sequence(
        *reinterpret_cast<uint64_t*>(pBlock + kProgressSequenceOffset));
    const uint64_t nNow = Sequence.load(std::memory_order_relaxed);
    Sequence.store((nNow | 1) + 1, std::memory_order_release);
}

// What the operator does about a walk that stands still: the one line that
// the launcher writes and that quillmoor-status repeats.
const char* GetStallAdvice(uint32_t nFlow);
