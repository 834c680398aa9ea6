/*
 * Reads and sends the short control words that peers exchange when a node closes. ReadControl
 * classifies what follows an empty first frame that the caller has already taken, and counts the
 * frames it consumed. SendControl writes the empty frame and the word, with a routing id in front
 * when the socket is a ROUTER.
 */
#include "netblock/PeerGoodbye.h"

#include "netblock/SocketReading.h"

namespace quillmoor::netblock
{
namespace
{
constexpr const char* kGoodbye = "goodbye";
constexpr const char* kGoodbyeSeen = "goodbye-seen";
} // namespace

EControl ReadControl(zmq::socket_t& Socket, std::size_t& nFrames)
{
    zmq::message_t Word;
    nFrames = 0;
    if (!Socket.recv(Word, zmq::recv_flags::dontwait))
        return EControl::None;
    nFrames = 1;
    // A word with frames after it is no control message; the extra frames are drained so that the
    // next read starts at a new message.
    if (Word.more())
    {
        nFrames += DiscardMoreFrames(Socket, true);
        return EControl::None;
    }
    const std::string strWord = Word.to_string();
    if (strWord == kGoodbye)
        return EControl::Goodbye;
    if (strWord == kGoodbyeSeen)
        return EControl::GoodbyeSeen;
    return EControl::None;
}

bool SendControl(zmq::socket_t& Socket, EControl nControl, const std::string* pRoutingId)
{
    const std::string strWord = nControl == EControl::Goodbye ? kGoodbye : kGoodbyeSeen;
    try
    {
        // Every send uses dontwait: a peer whose queue is full yields false instead of blocking
        // the closing node.
        if (pRoutingId != nullptr &&
            !Socket.send(zmq::buffer(*pRoutingId),
                         zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            return false;
        // Once the routing id is in, the rest of the message cannot be refused.
        if (!Socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            return false;
        return Socket.send(zmq::buffer(strWord), zmq::send_flags::dontwait).has_value();
    }
    catch (const zmq::error_t&)
    {
        return false; // the peer is gone already: there is nobody to tell
    }
}
} // namespace quillmoor::netblock
