// The goodbye: what a node that closes says to the peers it is connected to,
// so that they log its end as expected and not as trouble. On the wire a
// control message is two frames, an empty one and a word; a caller's message
// is always one frame with bytes in it, and the hello one empty frame, so no
// payload is ever read to tell them apart. The closing node waits, at most
// LingerMs, for each peer to acknowledge: a goodbye that arrives together with
// the end of the connection could be lost with it.
#pragma once

#include <cstddef>
#include <string>

#include <zmq.hpp>

namespace quillmoor::netblock
{
enum class EControl
{
    None, // not a control message: its frames are read and gone
    Goodbye,
    GoodbyeSeen,
};

// Reads the rest of a message whose first frame was empty and had more after
// it; nFrames gets the number of frames read here.
EControl ReadControl(zmq::socket_t& Socket, std::size_t& nFrames);

// Sends a control message, to pRoutingId on a ROUTER; false when it cannot leave now.
bool SendControl(zmq::socket_t& Socket, EControl nControl, const std::string* pRoutingId = nullptr);
} // namespace quillmoor::netblock
