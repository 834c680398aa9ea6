// A real progress block rewritten by a writer thread while another reads it
// without a lock: every copy that counts must be one write's whole result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/ProgressBlock.h"
#include "status/ProgressDecoder.h"
#include "status/ProgressReader.h"
#include "support/TestBlockName.h"

using namespace quillmoor::status;

namespace
{
// A real block, rewritten by another thread through the writer's own
// sequence functions while this one reads it by name: every copy that counts
// must be one write's whole result, never a mix of two.
TEST(ProgressReader, CopiesOfALiveBlockAreNeverMixed)
{
    const CTestBlockName Name("live");
    bool bExisted = false;
    HSHAREDMEMORY hBlock = CreateSharedMemory(Name.Get(), kProgressBlockSize, bExisted);
    ASSERT_NE(hBlock, nullptr);
    auto* pView = static_cast<unsigned char*>(MapSharedMemoryView(hBlock, kProgressBlockSize));
    ASSERT_NE(pView, nullptr);
    BeginProgressWrite(pView);
    InitialiseProgressBlock(pView);
    PutProgressField<uint32_t>(pView, ProgressFlowOffset(0) + kProgressFlowCountOffset, 1000);
    EndProgressWrite(pView);

    // Each write puts one value into the stage, the change counter and every
    // start-flow record's state: a copy from two writes would hold two values.
    std::atomic<bool> bStop{false};
    std::thread Writer([&] {
        for (int32_t nValue = 1; !bStop.load(); ++nValue)
        {
            BeginProgressWrite(pView);
            PutProgressField<int32_t>(pView, kProgressStageOffset, nValue);
            PutProgressField<uint64_t>(pView, kProgressChangeCountOffset,
                                       static_cast<uint64_t>(nValue));
            for (uint32_t i = 0; i < 1000; ++i)
                PutProgressField<int32_t>(
                    pView, ProgressRecordOffset(0, i) + kProgressRecordStateOffset, nValue);
            EndProgressWrite(pView);
            // Room between writes for whole copies, of varying width.
            std::this_thread::sleep_for(std::chrono::microseconds(nValue % 700));
        }
    });
    int nConsistent = 0;
    for (int i = 0; i < 200; ++i)
    {
        const tagStableRead Read = ReadProgressConsistent(
            [&Name](unsigned char* p, uint32_t n) { return ReadSharedMemory(Name.Get(), p, n); },
            1000, std::chrono::microseconds(0));
        if (Read.eResult != EStableRead::Stable)
            continue;
        ++nConsistent;
        const tagProgressView View = DecodeProgressBlock(Read.strBytes);
        ASSERT_TRUE(View.bValid);
        ASSERT_EQ(View.Flows[0].Servers.size(), 1000u);
        EXPECT_EQ(View.nChangeCount, static_cast<uint64_t>(View.nStage));
        for (const tagProgressServer& Server : View.Flows[0].Servers)
            ASSERT_EQ(Server.nState, View.nStage) << "a copy mixed two writes";
    }
    bStop = true;
    Writer.join();
    EXPECT_GT(nConsistent, 0);
    UnmapSharedMemoryView(pView, kProgressBlockSize);
    CloseSharedMemory(hBlock);
}
} // namespace
