/*
 * Moves network events from the library's callbacks to the event loop. The static callbacks
 * forward to Push and PushClientChange, which copy the data into a mutex-guarded vector and bump
 * an eventfd, so the loop waiting on that descriptor wakes. TakeAll drains the counter, moves
 * every queued entry out and returns how many entries were dropped because the queue was full.
 */
#include "launchserver/InboundPacketQueue.h"

#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

namespace quillmoor::launchserver
{
CInboundPacketQueue::CInboundPacketQueue() : m_hEventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CInboundPacketQueue::~CInboundPacketQueue()
{
    if (m_hEventFd >= 0)
        ::close(m_hEventFd);
}

void CInboundPacketQueue::Push(const char* szSender, const unsigned char* pData, int32_t nCount)
{
    tagQueuedPacket packet;
    if (szSender != nullptr)
        packet.strSender.assign(szSender, ::strnlen(szSender, kMaxSenderLength));
    if (pData != nullptr && nCount > 0)
        packet.strData.assign(
            reinterpret_cast<const char*>(pData),
            std::min<std::size_t>(static_cast<std::size_t>(nCount), kMaxQueuedBytes));
    Enqueue(std::move(packet));
}

void CInboundPacketQueue::PushClientChange(const char* szClient, bool bConnected)
{
    tagQueuedPacket packet;
    if (szClient != nullptr)
        packet.strSender.assign(szClient, ::strnlen(szClient, kMaxSenderLength));
    packet.nClientChange = bConnected ? 1 : -1;
    Enqueue(std::move(packet));
}

void CInboundPacketQueue::Enqueue(tagQueuedPacket packet)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A full queue drops the newest entry and only counts it; TakeAll hands that count to its
        // caller.
        if (m_Packets.size() >= kMaxQueuedPackets)
        {
            ++m_nDropped;
            return;
        }
        m_Packets.push_back(std::move(packet));
    }
    // Non-blocking: the counter saturates long before it could fill.
    const uint64_t nOne = 1;
    [[maybe_unused]] ssize_t nWritten = ::write(m_hEventFd, &nOne, sizeof(nOne));
}

std::vector<tagQueuedPacket> CInboundPacketQueue::TakeAll(std::size_t& nDropped)
{
    uint64_t nCounter = 0;
    // Reading the counter resets it, and this happens before the packets are taken. Any Push after
    // this read bumps the counter again, so no queued packet is left without a pending wake.
    [[maybe_unused]] ssize_t nRead = ::read(m_hEventFd, &nCounter, sizeof(nCounter));
    std::vector<tagQueuedPacket> packets;
    std::lock_guard<std::mutex> lock(m_Mutex);
    packets.reserve(m_Packets.size());
    for (tagQueuedPacket& packet : m_Packets)
        packets.push_back(std::move(packet));
    m_Packets.clear();
    nDropped = m_nDropped;
    m_nDropped = 0;
    return packets;
}

void CInboundPacketQueue::NetworkRecvCallback(const char* szSenderName, const unsigned char* pData,
                                              int32_t nCount, void* pContext)
{
    if (pContext != nullptr)
        static_cast<CInboundPacketQueue*>(pContext)->Push(szSenderName, pData, nCount);
}

void CInboundPacketQueue::NetworkClientCallback(const char* szClientName, int32_t nConnected,
                                                void* pContext)
{
    if (pContext != nullptr)
        static_cast<CInboundPacketQueue*>(pContext)->PushClientChange(szClientName,
                                                                      nConnected != 0);
}
} // namespace quillmoor::launchserver
