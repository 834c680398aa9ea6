#include "status/ProgressReader.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "protocol/ProgressBlock.h"

namespace quillmoor::status
{
namespace
{
// A write changes a few fields and takes well under a microsecond; a reader
// that keeps meeting writes is up against a drain of many reports.
constexpr int kMaxTries = 100;
constexpr std::chrono::microseconds kTryPause{200};
// What the block's own size field may ask a reader to copy, at most.
constexpr uint32_t kMaxBlockRead = 8u << 20;
constexpr uint32_t kSequenceEnd = kProgressSequenceOffset + sizeof(uint64_t);

bool ReadSequence(const FReadBlock& fnRead, uint64_t& nSequence)
{
    unsigned char Head[kSequenceEnd];
    if (fnRead(Head, kSequenceEnd) != kSequenceEnd)
        return false;
    nSequence = GetProgressField<uint64_t>(Head, kProgressSequenceOffset);
    return true;
}
} // namespace

tagStableRead ReadProgressConsistent(const FReadBlock& fnRead, int nMaxTries,
                                     std::chrono::microseconds Pause)
{
    tagStableRead Result;
    std::string strBuffer;
    for (int nTry = 0; nTry < nMaxTries; ++nTry)
    {
        if (nTry > 0 && Pause.count() > 0)
            std::this_thread::sleep_for(Pause);
        Result.nReads = nTry + 1;

        strBuffer.assign(kProgressHeaderSizeV1, '\0');
        auto* pBuffer = reinterpret_cast<unsigned char*>(strBuffer.data());
        const int64_t nHead = fnRead(pBuffer, kProgressHeaderSizeV1);
        if (nHead < 0)
        {
            Result.eResult = EStableRead::Failed;
            return Result;
        }
        // Too short for a sequence number, or no progress block: nothing to
        // wait for; the decoder says what is wrong with it.
        if (nHead < static_cast<int64_t>(kProgressHeaderSizeV1) ||
            GetProgressField<uint32_t>(pBuffer, kProgressMagicOffset) != kProgressMagic)
        {
            Result.eResult = EStableRead::Stable;
            Result.strBytes = strBuffer.substr(0, static_cast<std::size_t>(nHead));
            return Result;
        }
        const uint64_t nBefore = GetProgressField<uint64_t>(pBuffer, kProgressSequenceOffset);
        if ((nBefore & 1) != 0)
            continue;
        const uint32_t nSize =
            std::clamp(GetProgressField<uint32_t>(pBuffer, kProgressBlockSizeOffset),
                       kProgressHeaderSizeV1, kMaxBlockRead);
        strBuffer.assign(nSize, '\0');
        pBuffer = reinterpret_cast<unsigned char*>(strBuffer.data());
        const int64_t nRead = fnRead(pBuffer, nSize);
        if (nRead < 0)
        {
            Result.eResult = EStableRead::Failed;
            return Result;
        }
        uint64_t nAfter = 0;
        if (nRead < static_cast<int64_t>(kSequenceEnd) || !ReadSequence(fnRead, nAfter))
            continue;
        if (nAfter != nBefore ||
            GetProgressField<uint64_t>(pBuffer, kProgressSequenceOffset) != nBefore)
            continue;
        strBuffer.resize(static_cast<std::size_t>(nRead));
        Result.eResult = EStableRead::Stable;
        Result.strBytes = std::move(strBuffer);
        return Result;
    }
    Result.eResult = EStableRead::NeverStill;
    return Result;
}

tagStartStateSample SampleProgress(const std::string& strBlockName, bool bOwnBeside)
{
    return SampleBlock(strBlockName, bOwnBeside, [](const FReadBlock& fnRead) {
        return ReadProgressConsistent(fnRead, kMaxTries, kTryPause);
    });
}
} // namespace quillmoor::status
