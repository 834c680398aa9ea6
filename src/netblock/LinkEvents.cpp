#include "netblock/LinkEvents.h"

#include <zmq.h>

#include "network/NetworkDiagnostics.h"

namespace quillmoor::netblock
{
void CLinkEvents::Record(const std::string& strPeer, uint16_t nZmqEvent, uint32_t nValue)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    tagLink& Link = m_Links[strPeer];
    switch (nZmqEvent)
    {
    case ZMQ_EVENT_CONNECTED:
        Link.bTcpUp = true;
        break;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        Link.nEvent = NETWORK_LINK_CONNECTED;
        Link.bGoodbye = false;
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        Link.nEvent = NETWORK_LINK_KEY_REFUSED;
        break;
    // A listener that cannot open our hello with its secret key drops the
    // connection without a word: all we see is a broken handshake.
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        Link.nEvent = NETWORK_LINK_SERVER_KEY_WRONG;
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        Link.nEvent = nValue == ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC
                          ? NETWORK_LINK_SERVER_KEY_WRONG
                          : NETWORK_LINK_HANDSHAKE_FAILED;
        break;
    case ZMQ_EVENT_DISCONNECTED:
        // A refused handshake disconnects too; that says nothing new.
        if (Link.nEvent == NETWORK_LINK_CONNECTED)
            Link.nEvent = Link.bGoodbye ? NETWORK_LINK_CLOSED : NETWORK_LINK_LOST;
        break;
    case ZMQ_EVENT_CONNECT_RETRIED:
        // libzmq schedules a retry after every failed attempt; only one that never
        // reached the peer's port means nobody listens there.
        // A peer that said goodbye is not back yet: its orderly end is the news.
        if (!Link.bTcpUp && Link.nEvent != NETWORK_LINK_CLOSED)
            Link.nEvent = NETWORK_LINK_UNREACHABLE;
        Link.bTcpUp = false;
        break;
    default:
        break;
    }
}

void CLinkEvents::RecordGoodbye(const std::string& strPeer)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    m_Links[strPeer].bGoodbye = true;
}

int32_t CLinkEvents::Get(const std::string& strPeer) const
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    const auto it = m_Links.find(strPeer);
    return it == m_Links.end() ? NETWORK_LINK_NOTHING_YET : it->second.nEvent;
}
} // namespace quillmoor::netblock
