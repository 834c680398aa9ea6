/*
 * Tests CInboundPacketQueue, which the receive callback fills and the launch server loop drains.
 * Pushes make the descriptor from GetWaitFd readable, and TakeAll returns the packets in arrival
 * order and leaves that descriptor unreadable again. The last test has four threads call the
 * callback at once while a CLaunchServerLoop over a CLaunchServerMachine drains the queue. It then
 * counts the state reports a CRecordingReportSink receives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <poll.h>

#include "flows/ServerState.h"
#include "launchserver/InboundPacketQueue.h"
#include "launchserver/LaunchServerLoop.h"
#include "launchserver/LaunchServerMachine.h"
#include "protocol/LauncherToServerProtocol.h"
#include "support/launchserver/RecordingReportSink.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;

namespace
{
// poll with a zero timeout returns at once; a result of 1 means the descriptor has data waiting.
bool IsReadable(int hFd)
{
    pollfd item{hFd, POLLIN, 0};
    return ::poll(&item, 1, 0) == 1;
}

TEST(CommandQueue, WakesTheLoopAndKeepsOrderAndExactBytes)
{
    CInboundPacketQueue queue;
    ASSERT_TRUE(queue.IsValid());
    EXPECT_FALSE(IsReadable(queue.GetWaitFd()));
    const unsigned char first[] = {1, 1, 2};
    const unsigned char second[] = {1, 1, 0, 0xff, 7};
    CInboundPacketQueue::NetworkRecvCallback("Launcher", first, 3, &queue);
    CInboundPacketQueue::NetworkRecvCallback("Other", second, 5, &queue);
    // A null sender and null data of length 0 still queue a packet, with both fields empty.
    CInboundPacketQueue::NetworkRecvCallback(nullptr, nullptr, 0, &queue);
    // Without a context the packet is dropped, so only three packets come back.
    CInboundPacketQueue::NetworkRecvCallback("Lost", first, 3,
                                             nullptr); // no context: nowhere to go
    EXPECT_TRUE(IsReadable(queue.GetWaitFd()));

    // Starts at 99, so a zero afterwards proves TakeAll wrote the count.
    std::size_t nDropped = 99;
    const std::vector<tagQueuedPacket> packets = queue.TakeAll(nDropped);
    EXPECT_EQ(nDropped, 0u);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].strSender, "Launcher");
    EXPECT_EQ(packets[0].strData, std::string("\x01\x01\x02", 3));
    EXPECT_EQ(packets[1].strSender, "Other");
    // The zero byte and 0xff survive because the expected string is built with an explicit length.
    EXPECT_EQ(packets[1].strData, std::string("\x01\x01\x00\xff\x07", 5));
    EXPECT_EQ(packets[2].strSender, "");
    EXPECT_EQ(packets[2].strData, "");
    EXPECT_FALSE(IsReadable(queue.GetWaitFd())) << "drained, yet the loop would keep waking";
}

TEST(CommandQueue, LongPayloadsAndNamesAreCut)
{
    CInboundPacketQueue queue;
    const std::string strLong(100000, '\x01');
    const std::string strLongName(5000, 'n');
    queue.Push(strLongName.c_str(), reinterpret_cast<const unsigned char*>(strLong.data()),
               static_cast<int32_t>(strLong.size()));
    std::size_t nDropped = 0;
    const std::vector<tagQueuedPacket> packets = queue.TakeAll(nDropped);
    ASSERT_EQ(packets.size(), 1u);
    // Data and sender are each cut to the class's limit instead of being refused.
    EXPECT_EQ(packets[0].strData.size(), CInboundPacketQueue::kMaxQueuedBytes);
    EXPECT_EQ(packets[0].strSender.size(), CInboundPacketQueue::kMaxSenderLength);
}

// Several library threads deliver at once while the loop drains: every query
// is answered exactly once, to its own sender.
TEST(CommandQueue, ConcurrentDeliveriesAreAllAnsweredOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    tagLaunchServerConfig config;
    config.strFullName = "Store@Zone1";
    CRecordingReportSink sink;
    CInboundPacketQueue queue;
    CLaunchServerMachine machine(config, &sink);
    CLaunchServerLoop loop(machine, queue);

    std::atomic<bool> bGo{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string strSender = "Launcher" + std::to_string(t);
            const tagLaunchCommand query = BuildLaunchCommand(LAUNCH_COMMAND_QUERY_STATE);
            // Spins until bGo is set, so all four threads start delivering together.
            while (!bGo)
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i)
                CInboundPacketQueue::NetworkRecvCallback(
                    strSender.c_str(), reinterpret_cast<const unsigned char*>(&query), 3, &queue);
        });
    bGo = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Drains in 10 ms steps until 4 × 500 = 2000 reports have arrived, or until the 20-second
    // deadline.
    while (sink.GetReports().size() < kThreads * kPerThread &&
           std::chrono::steady_clock::now() < deadline)
        loop.RunOnce(std::chrono::milliseconds(10));
    for (std::thread& thread : threads)
        thread.join();
    // After join, one last pass with no wait handles anything still queued.
    loop.RunOnce(std::chrono::milliseconds(0));

    ASSERT_EQ(sink.GetReports().size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t)
    {
        const std::vector<int32_t> states = sink.GetStatesFor("Launcher" + std::to_string(t));
        EXPECT_EQ(states.size(), static_cast<std::size_t>(kPerThread));
        // No start was sent, so every query is answered with WaitToStart.
        EXPECT_EQ(std::count(states.begin(), states.end(), ServerState::WaitToStart), kPerThread);
    }
}
} // namespace
