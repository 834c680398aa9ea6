// The listening side of the nodes: each listening node's ROUTER socket, and
// the routes back to the peers that connected to it and proved their names.
// Used on the I/O thread only; the state lives in each tagNode.
#pragma once

#include <string>

#include "netblock/NetBlockNode.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/PeerGoodbye.h"
#include "netblock/SocketMaker.h"

namespace quillmoor::netblock
{
class CListeningSide
{
public:
    CListeningSide(const tagNetBlockSettings& Settings, CSocketMaker& Sockets, IMessageSink& Sink);

    // Binds the node's ROUTER at its endpoint, behind the ZAP handler under CURVE.
    bool Open(tagNode& Node, std::string& strError);
    void Close(tagNode& Node);

    // Sends over the connection that strPeer opened; false, and Message untouched,
    // when it has none.
    bool Send(tagNode& Node, const std::string& strPeer, tagOutgoing& Message);
    void HandleMessages(tagNode& Node);
    void HandleMonitor(tagNode& Node);
    // Tries again the routes whose pipes were full and whose pause is over: a
    // ROUTER gives no event when they drain.
    void FlushWaiting(tagNode& Node, Clock::time_point tNow);
    // Tells every client that has a route that the node closes; their
    // acknowledgements are awaited in Node.GoodbyeWaiting.
    void SayGoodbye(tagNode& Node);
    // When the next of those pauses ends; tNever when none waits.
    static Clock::time_point NextRetry(const tagNode& Node, Clock::time_point tNever);

private:
    void Flush(tagNode& Node, const std::string& strPeer);
    void ForgetRoutingId(tagNode& Node, const std::string& strRoutingId);
    void HandleControl(tagNode& Node, const std::string& strPeer, tagRoute& Route,
                       EControl nControl);

    const tagNetBlockSettings& m_Settings;
    CSocketMaker& m_Sockets;
    IMessageSink& m_Sink;
};
} // namespace quillmoor::netblock
