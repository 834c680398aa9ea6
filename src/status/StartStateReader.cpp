#include "status/StartStateReader.h"

#include <algorithm>
#include <thread>

#include "protocol/StartStateBlock.h"

namespace quillmoor::status
{
namespace
{
// A whole write takes microseconds; two copies a millisecond apart that agree
// were not taken in the middle of one unless the writer stalled that long.
constexpr int kMaxReads = 10;
constexpr std::chrono::microseconds kReadPause{1000};
} // namespace

tagStableRead ReadUntilStable(const FReadBlock& fnRead, uint32_t nSize, int nMaxReads,
                              std::chrono::microseconds Pause)
{
    tagStableRead Result;
    std::string strBuffer(nSize, '\0');
    std::string strPrevious;
    bool bHavePrevious = false;
    for (int i = 0; i < nMaxReads; ++i)
    {
        if (i > 0 && Pause.count() > 0)
            std::this_thread::sleep_for(Pause);
        const int64_t nRead = fnRead(reinterpret_cast<unsigned char*>(strBuffer.data()), nSize);
        Result.nReads = i + 1;
        if (nRead < 0)
        {
            Result.eResult = EStableRead::Failed;
            return Result;
        }
        std::string strNow =
            strBuffer.substr(0, static_cast<std::size_t>(std::min<int64_t>(nRead, nSize)));
        if (bHavePrevious && strNow == strPrevious)
        {
            Result.eResult = EStableRead::Stable;
            Result.strBytes = std::move(strNow);
            return Result;
        }
        strPrevious = std::move(strNow);
        bHavePrevious = true;
    }
    Result.eResult = EStableRead::NeverStill;
    return Result;
}

tagStartStateSample SampleStartState(const std::string& strBlockName)
{
    return SampleBlock(strBlockName, [](const FReadBlock& fnRead) {
        return ReadUntilStable(fnRead, kStartStateBlockSize, kMaxReads, kReadPause);
    });
}

tagStartStateSample SampleBlock(const std::string& strBlockName, const FReadCopy& fnReadCopy)
{
    tagStartStateSample Sample;
    Sample.ePresence = ProbeSharedMemory(strBlockName);
    if (Sample.ePresence == ESharedMemoryPresence::Missing ||
        Sample.ePresence == ESharedMemoryPresence::Unreadable)
        return Sample;

    const tagStableRead Read = fnReadCopy([&strBlockName](unsigned char* pBuffer, uint32_t nSize) {
        return ReadSharedMemory(strBlockName, pBuffer, nSize);
    });
    Sample.eRead = Read.eResult;
    Sample.strBytes = Read.strBytes;

    // The launcher may have ended or the block gone while we read; what holds
    // now is the answer, and the bytes are the last it wrote either way.
    Sample.ePresence = ProbeSharedMemory(strBlockName);
    if (Sample.ePresence == ESharedMemoryPresence::Missing ||
        Sample.ePresence == ESharedMemoryPresence::Unreadable)
    {
        Sample.eRead = EStableRead::Failed;
        Sample.strBytes.clear();
    }
    return Sample;
}
} // namespace quillmoor::status
