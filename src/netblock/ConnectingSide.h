// The connecting side of the nodes: each node's DEALER links to the listening
// peers it talks to; without CURVE under its own name as routing id. Used on
// the I/O thread only; the state lives in each tagNode.
#pragma once

#include <string>

#include "netblock/NetBlockNode.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/PeerGoodbye.h"
#include "netblock/SocketMaker.h"

namespace quillmoor::netblock
{
class CConnectingSide
{
public:
    CConnectingSide(const tagNetBlockSettings& Settings, CSocketMaker& Sockets, IMessageSink& Sink);

    // The node's link to a listed listener, made on first use; null, said once,
    // when it cannot be made.
    tagDealerLink* Connect(tagNode& Node, const std::string& strPeer);
    void Close(tagNode& Node);

    // Queues for a listed listener while it is connected, or while a first
    // connection is being made; else the message is dropped and counted.
    void Send(tagNode& Node, const std::string& strPeer, tagOutgoing& Message);
    void HandleMessages(tagNode& Node, tagDealerLink& Link);
    void HandleMonitor(tagNode& Node, tagDealerLink& Link);
    void Flush(tagNode& Node, tagDealerLink& Link);
    // Makes fresh sockets for refused links and ends the grace of first connections.
    void RunTimers(tagNode& Node, Clock::time_point tNow);
    // Tells every listener the node is connected to that it closes; their
    // acknowledgements are awaited in Node.GoodbyeWaiting.
    void SayGoodbye(tagNode& Node);

private:
    void HandleControl(tagNode& Node, tagDealerLink& Link, EControl nControl);
    // A message to a peer that said goodbye: expected, counted, and a warning
    // only once it has been away for AwayWarningMs.
    void DropWhileAway(tagNode& Node, tagDealerLink& Link);
    bool CreateSocket(tagNode& Node, tagDealerLink& Link);
    static void CloseSocket(tagDealerLink& Link);

    const tagNetBlockSettings& m_Settings;
    CSocketMaker& m_Sockets;
    IMessageSink& m_Sink;
};
} // namespace quillmoor::netblock
