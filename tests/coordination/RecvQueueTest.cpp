// The packet record, the two queues and the scoped guard, including the
// hand-over between a producing thread and a draining one.
#include "coordination/RecvQueue.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;

// Carries its producer and sequence for order checks. When given a counter, it raises the counter
// on destruction, which shows whether a queue deleted it.
struct tagItem
{
    tagItem(int nProducer, int nSequence, std::atomic<int>* pDestroyed = nullptr)
        : nProducer(nProducer), nSequence(nSequence), pDestroyed(pDestroyed)
    {
    }
    ~tagItem()
    {
        if (pDestroyed != nullptr)
            ++*pDestroyed;
    }
    int nProducer;
    int nSequence;
    // When null, destruction is not counted.
    std::atomic<int>* pDestroyed;
};

// Whether another thread could take the lock right now.
bool IsFreeForOtherThreads(TCriticalSection& cs)
{
    bool bFree = false;
    std::thread([&] {
        if (cs.try_lock())
        {
            bFree = true;
            // The lock is released so the probe leaves it exactly as it found it.
            cs.unlock();
        }
    }).join();
    return bFree;
}
} // namespace

TEST(RecvDataTest, CopiesExactlyCountBytesAndTheNameUpToItsZero)
{
    const struct
    {
        std::string payload;
    } cases[] = {
        {std::string("\x01\x01\x03\x00\x00\x00", 6)},
        {std::string("\x00\x00\x00", 3)},
        {std::string("\x01\x00\x02", 3)},
        {std::string()},
        {std::string(70000, '\x7f')},
    };
    // The cases cover a payload with inner zero bytes, which shows copying goes by count rather
    // than to the first zero, plus an empty payload and one of 70000 bytes, above 65535.
    for (const auto& c : cases)
    {
        // Exactly sized, so a read past the count is caught by AddressSanitizer.
        auto pBytes = std::make_unique<unsigned char[]>(c.payload.size());
        std::memcpy(pBytes.get(), c.payload.data(), c.payload.size());
        // The name has a zero in the middle followed by "tail", and the record must stop at that
        // first zero.
        char szSender[] = "Store@Zone1\0tail";
        tagRecvData record(szSender, pBytes.get(), static_cast<int32_t>(c.payload.size()));
        // Nothing in the record may point into the library's buffers.
        std::memset(pBytes.get(), 0xEE, c.payload.size());
        // Subtracting one spares the literal's final terminator but overwrites the inner zero and
        // the tail.
        std::memset(szSender, 'X', sizeof(szSender) - 1);
        EXPECT_EQ(record.SenderName, "Store@Zone1");
        EXPECT_EQ(record.Data, c.payload) << c.payload.size();
    }
}

// A null buffer is acceptable when the count is 0.
TEST(RecvDataTest, EmptyPacketWithoutBufferIsQueuedEmpty)
{
    tagRecvData record("Gate@Zone1", nullptr, 0);
    EXPECT_EQ(record.SenderName, "Gate@Zone1");
    EXPECT_TRUE(record.Data.empty());
}

TEST(AQueueTest, IsFirstInFirstOutAndQuietWhenEmpty)
{
    AQueue<tagItem> queue;
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.Front(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0);

    // These are stack objects, which works because AQueue only holds pointers.
    tagItem a(0, 1), b(0, 2), c(0, 3);
    queue.Push(&a);
    queue.Push(&b);
    EXPECT_EQ(queue.Front(), &a);
    EXPECT_EQ(queue.GetCount(), 2) << "Front removes nothing";
    EXPECT_EQ(queue.Pop(), &a);
    // a is pushed again after being popped, so the order becomes b, c, a.
    queue.Push(&c);
    queue.Push(&a);
    EXPECT_EQ(queue.GetCount(), 3);
    EXPECT_EQ(queue.Pop(), &b);
    EXPECT_EQ(queue.Pop(), &c);
    EXPECT_EQ(queue.Pop(), &a);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0);
}

// The unique_ptrs still own both records. If AQueue deleted them on destruction, the count would
// not be 0 and the records would be freed twice.
TEST(AQueueTest, DestructorLeavesTheRecordsAlone)
{
    std::atomic<int> nDestroyed{0};
    auto pA = std::make_unique<tagItem>(0, 1, &nDestroyed);
    auto pB = std::make_unique<tagItem>(0, 2, &nDestroyed);
    {
        AQueue<tagItem> queue;
        queue.Push(pA.get());
        queue.Push(pB.get());
    }
    EXPECT_EQ(nDestroyed.load(), 0);
}

TEST(AThreadQueueTest, IsFirstInFirstOutAndQuietWhenEmpty)
{
    AThreadQueue<tagItem> queue;
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.Front(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0);

    std::vector<std::unique_ptr<tagItem>> items;
    for (int i = 0; i < 5; ++i)
    {
        items.push_back(std::make_unique<tagItem>(0, i));
        // Push reports success, and every push here succeeds.
        EXPECT_TRUE(queue.Push(items.back().get()));
    }
    EXPECT_EQ(queue.GetCount(), 5);
    EXPECT_EQ(queue.Front(), items[0].get());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(queue.Pop(), items[static_cast<std::size_t>(i)].get());
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.Front(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0);
}

// Unlike AQueue, this queue deletes what it still holds. Of three records, one is popped and
// deleted by the test and two are freed by the queue, for a total of three.
TEST(AThreadQueueTest, RecordsStillHeldAreFreedWithTheQueue)
{
    std::atomic<int> nDestroyed{0};
    {
        AThreadQueue<tagItem> queue;
        for (int i = 0; i < 3; ++i)
            queue.Push(new tagItem(0, i, &nDestroyed));
        delete queue.Pop();
        EXPECT_EQ(nDestroyed.load(), 1);
    }
    EXPECT_EQ(nDestroyed.load(), 3);
}

// A null is counted like any record, so a null from Pop is ambiguous and only GetCount tells an
// empty queue apart.
TEST(AThreadQueueTest, PushedNullIsHeldLikeAnyPointer)
{
    AThreadQueue<tagItem> queue;
    queue.Push(nullptr);
    EXPECT_EQ(queue.GetCount(), 1);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0);
}

TEST(TLockObjTest, HoldsTheLockForItsBlockEvenWhenAnExceptionLeavesIt)
{
    TCriticalSection cs;
    {
        TLockObj lock(cs);
        EXPECT_FALSE(IsFreeForOtherThreads(cs));
        TLockObj again(cs); // recursive: the same thread may enter again
        EXPECT_FALSE(IsFreeForOtherThreads(cs));
    }
    // Both guards have left their scope, so the lock is free again.
    EXPECT_TRUE(IsFreeForOtherThreads(cs));
    // Leaving the block by an exception must release the lock just as reaching its end does.
    try
    {
        TLockObj lock(cs);
        throw std::runtime_error("leave the block");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_TRUE(IsFreeForOtherThreads(cs));
}

// Producers push while one consumer pops: nothing lost, nothing doubled, each
// producer's items in the order it pushed them.
TEST(AThreadQueueThreadsTest, ProducersAndConsumerLoseNothingAndKeepOrder)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    AThreadQueue<tagItem> queue;
    // This gate holds every producer back until the consumer is ready, so pushes overlap as much
    // as possible.
    std::atomic<bool> bGo{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            while (!bGo.load())
                std::this_thread::yield();
            for (int i = 0; i < kPerProducer; ++i)
                EXPECT_TRUE(queue.Push(new tagItem(p, i)));
        });

    // The next sequence expected from each producer.
    std::vector<int> nextExpected(kProducers, 0);
    int nReceived = 0;
    bool bInOrder = true;
    // A lost item would otherwise keep the loop spinning forever. The deadline turns that into a
    // failed count instead.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bGo = true;
    while (nReceived < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline)
    {
        // The unique_ptr takes ownership, so each record is deleted after it is checked.
        std::unique_ptr<tagItem> pItem(queue.Pop());
        if (!pItem)
        {
            std::this_thread::yield();
            continue;
        }
        ++nReceived;
        int& nNext = nextExpected[static_cast<std::size_t>(pItem->nProducer)];
        // Once the order breaks, bInOrder stays false.
        bInOrder = bInOrder && pItem->nSequence == nNext;
        nNext = pItem->nSequence + 1;
    }
    // The producers are joined before the checks, so their own EXPECTs have all run.
    for (auto& producer : producers)
        producer.join();

    EXPECT_EQ(nReceived, kProducers * kPerProducer);
    EXPECT_TRUE(bInOrder);
    // If nothing was lost or doubled, each producer's last item was kPerProducer − 1.
    for (int p = 0; p < kProducers; ++p)
        EXPECT_EQ(nextExpected[static_cast<std::size_t>(p)], kPerProducer) << p;
    EXPECT_EQ(queue.Pop(), nullptr);
}

// The launch center's pattern: an outer lock taken before the queue's by the
// receiving thread for each push and by the drain for its whole loop, which
// is what makes the unlocked GetCount safe.
TEST(AThreadQueueThreadsTest, DrainUnderAnOuterLockSeesEveryPacketInArrivalOrder)
{
    constexpr int kPackets = 10000;
    // This plays the role of the launch center's lock. Each push is taken under it, and the whole
    // drain loop is run under it.
    TCriticalSection csOuter;
    AThreadQueue<tagRecvData> queue;
    std::thread receiver([&] {
        for (int i = 0; i < kPackets; ++i)
        {
            // The payload is the packet's index in decimal, so the drain can check arrival order
            // by comparing against its own counter.
            const std::string payload = std::to_string(i);
            TLockObj lock(csOuter);
            queue.Push(new tagRecvData("Store@Zone1",
                                       reinterpret_cast<const unsigned char*>(payload.data()),
                                       static_cast<int32_t>(payload.size())));
        }
    });

    int nNext = 0;
    bool bInOrder = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (nNext < kPackets && std::chrono::steady_clock::now() < deadline)
    {
        {
            // While this is held, the receiver cannot push, so the count cannot change during the
            // loop.
            TLockObj lock(csOuter);
            while (queue.GetCount() > 0)
            {
                std::unique_ptr<tagRecvData> pRecord(queue.Pop());
                // Pop can return null only for a pushed null, as the earlier test shows. Such a
                // record is skipped without advancing nNext.
                if (!pRecord)
                    continue;
                bInOrder = bInOrder && pRecord->Data == std::to_string(nNext) &&
                           pRecord->SenderName == "Store@Zone1";
                ++nNext;
            }
        }
        // The yield happens outside the lock, so the receiver gets a chance to push between
        // drains.
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_EQ(nNext, kPackets);
    EXPECT_TRUE(bInOrder);
    // Everything pushed has been drained, and the queue frees nothing left over.
    EXPECT_EQ(queue.GetCount(), 0);
}
