// How much the received-packet queue may hold between two drains. While the
// window's thread is busy (a modal box, AfterClose.sh) nothing drains it, and
// a peer must not be able to grow it without end: past either bound a packet
// is dropped and counted. An episode of drops is told twice, not per packet:
// when it begins, and with its count once the window's thread has drained the queue.
//
// Bounded here, at the receiving end, and not in AQueue/AThreadQueue: the
// templates stay plain queues, and only the center knows what a record costs
// and where to say what was lost. Every call comes under the center's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Far above what a group's reports fill in one 300 ms drain; the bytes allow
// a few hundred packets of the library's largest size.
inline constexpr int32_t kMaxQueuedPackets = 10000;
inline constexpr std::size_t kMaxQueuedBytes = 16u * 1024u * 1024u;

class CRecvQueueLimit
{
public:
    explicit CRecvQueueLimit(int32_t nMaxPackets = kMaxQueuedPackets,
                             std::size_t nMaxBytes = kMaxQueuedBytes);

    // Whether a packet of nBytes may join the queue; a refused one is counted.
    // The first refusal of an episode leaves one line on the debug output.
    bool Admit(std::size_t nBytes);
    // A queued packet of nBytes has been taken out.
    void Release(std::size_t nBytes);
    // The queue has been drained: an episode of drops ends with one line that
    // gives its count.
    void Drained();

    int32_t GetQueuedPackets() const { return m_nPackets; }
    std::size_t GetQueuedBytes() const { return m_nBytes; }
    // Dropped in the episode still running.
    uint64_t GetDroppedPackets() const { return m_nDroppedPackets; }

private:
    int32_t m_nMaxPackets;
    std::size_t m_nMaxBytes;
    int32_t m_nPackets = 0;
    std::size_t m_nBytes = 0;
    uint64_t m_nDroppedPackets = 0;
    uint64_t m_nDroppedBytes = 0;
};
