// Hands packets from the network library's thread to the event loop. The
// library's thread only copies and queues: it never waits for the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quillmoor::launchserver
{
struct tagQueuedPacket
{
    std::string strSender;
    std::string strData; // at most kMaxQueuedBytes of the payload: commands are 3 bytes
    // Not a packet but news of a client's connection: +1 connected, -1 gone.
    int nClientChange = 0;
};

class CInboundPacketQueue
{
public:
    static constexpr std::size_t kMaxQueuedPackets = 4096;
    static constexpr std::size_t kMaxQueuedBytes = 64;
    static constexpr std::size_t kMaxSenderLength = 1024;

    CInboundPacketQueue();
    ~CInboundPacketQueue();
    CInboundPacketQueue(const CInboundPacketQueue&) = delete;
    CInboundPacketQueue& operator=(const CInboundPacketQueue&) = delete;

    // False when the wake-up descriptor could not be created.
    bool IsValid() const { return m_hEventFd >= 0; }
    // Any thread. Drops the packet (and counts it) when the queue is full.
    void Push(const char* szSender, const unsigned char* pData, int32_t nCount);
    // Any thread: a client connected (or its connection ended), in order with its packets.
    void PushClientChange(const char* szClient, bool bConnected);
    // The loop's thread: everything queued so far, oldest first, and how many
    // packets were dropped since the last call.
    std::vector<tagQueuedPacket> TakeAll(std::size_t& nDropped);
    // Readable while packets wait.
    int GetWaitFd() const { return m_hEventFd; }

    // The receive callback for the network library; the context is the queue.
    static void NetworkRecvCallback(const char* szSenderName, const unsigned char* pData,
                                    int32_t nCount, void* pContext);
    // The client callback for the network library's INetworkClientWatch.
    static void NetworkClientCallback(const char* szClientName, int32_t nConnected, void* pContext);

private:
    void Enqueue(tagQueuedPacket packet);
    int m_hEventFd;
    std::mutex m_Mutex;
    std::deque<tagQueuedPacket> m_Packets;
    std::size_t m_nDropped = 0;
};
} // namespace quillmoor::launchserver
