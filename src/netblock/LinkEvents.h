// What one node saw of its links to listening peers, in the words of
// INetworkDiagnostics. The I/O thread records the links' monitor events; any
// caller's thread may read them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quillmoor::netblock
{
class CLinkEvents
{
public:
    // One ZMQ_EVENT_* of the link to strPeer, with the event's value.
    void Record(const std::string& strPeer, uint16_t nZmqEvent, uint32_t nValue);
    // strPeer said goodbye: the end of the connection that follows is an orderly one.
    void RecordGoodbye(const std::string& strPeer);
    // An ENetworkLinkEvent code.
    int32_t Get(const std::string& strPeer) const;

private:
    struct tagLink
    {
        int32_t nEvent = 0;
        bool bTcpUp = false;   // since the last reconnect was scheduled
        bool bGoodbye = false; // since the handshake
    };

    mutable std::mutex m_csLock;
    std::map<std::string, tagLink> m_Links;
};
} // namespace quillmoor::netblock
