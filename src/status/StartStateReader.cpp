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

tagStartStateSample SampleStartState(const std::string& strBlockName, bool bOwnBeside)
{
    return SampleBlock(strBlockName, bOwnBeside, [](const FReadBlock& fnRead) {
        return ReadUntilStable(fnRead, kStartStateBlockSize, kMaxReads, kReadPause);
    });
}

tagStartStateSample SampleBlock(const std::string& strBlockName, bool bOwnBeside,
                                const FReadCopy& fnReadCopy)
{
    const std::string strName = bOwnBeside ? ChooseSharedMemoryToRead(strBlockName) : strBlockName;
    tagStartStateSample Sample;
    Sample.strPosixName = SharedMemoryPosixName(strName);
    Sample.ePresence = ProbeSharedMemory(strName);
    if (Sample.ePresence == ESharedMemoryPresence::Missing ||
        Sample.ePresence == ESharedMemoryPresence::Unreadable)
        return Sample;

    // The owner comes from the object the last copy was read from, so a block
    // swapped in under the name between a look and a read cannot pass for another.
    tagSharedMemoryOwner LastOwner;
    const tagStableRead Read =
        fnReadCopy([&strName, &LastOwner](unsigned char* pBuffer, uint32_t nSize) {
            return ReadSharedMemory(strName, pBuffer, nSize, &LastOwner);
        });
    Sample.eRead = Read.eResult;
    Sample.strBytes = Read.strBytes;
    Sample.bOwnerKnown = Read.eResult == EStableRead::Stable;
    Sample.Owner = LastOwner;

    // The launcher may have ended or the block gone while we read; what holds
    // now is the answer, and the bytes are the last it wrote either way.
    Sample.ePresence = ProbeSharedMemory(strName);
    if (Sample.ePresence == ESharedMemoryPresence::Missing ||
        Sample.ePresence == ESharedMemoryPresence::Unreadable)
    {
        Sample.eRead = EStableRead::Failed;
        Sample.strBytes.clear();
        Sample.bOwnerKnown = false;
    }
    return Sample;
}
} // namespace quillmoor::status
