// Reading what the library's sockets hand over besides single-frame messages:
// the frames after the first, and monitor events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace quillmoor::netblock
{
// Reads and discards the rest of a message whose last frame read had bMore;
// how many frames that was.
std::size_t DiscardMoreFrames(zmq::socket_t& Socket, bool bMore);

struct tagMonitorEvent
{
    uint16_t nEvent = 0;
    uint32_t nValue = 0;
    std::string strEndpoint;
};

// False when the monitor has nothing more. Event keeps its old value when the
// monitor hands over something shorter than an event.
bool ReadMonitorEvent(zmq::socket_t& Monitor, tagMonitorEvent& Event);

// A ZMQ_PROTOCOL_ERROR_* code as an operator would want to read it.
std::string ProtocolErrorText(uint32_t nCode);
} // namespace quillmoor::netblock
