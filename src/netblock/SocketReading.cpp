/*
 * Helpers for reading a socket without blocking: draining the remaining frames of a message,
 * decoding one libzmq monitor event, and turning protocol error codes into text for the log.
 */
#include "netblock/SocketReading.h"

#include <cstdio>
#include <cstring>

namespace quillmoor::netblock
{
std::size_t DiscardMoreFrames(zmq::socket_t& Socket, bool bMore)
{
    std::size_t nFrames = 0;
    while (bMore)
    {
        zmq::message_t Extra;
        // Stops early when no frame is ready, and the count then covers only the frames actually
        // read.
        if (!Socket.recv(Extra, zmq::recv_flags::dontwait))
            break;
        ++nFrames;
        bMore = Extra.more();
    }
    return nFrames;
}

bool ReadMonitorEvent(zmq::socket_t& Monitor, tagMonitorEvent& Event)
{
    zmq::message_t Head;
    if (!Monitor.recv(Head, zmq::recv_flags::dontwait))
        return false;
    zmq::message_t Address;
    if (Head.more())
        (void)Monitor.recv(Address, zmq::recv_flags::dontwait);
    // A monitor event's first frame holds a 16-bit event number followed by a 32-bit value, 6
    // bytes in all; the second frame is the endpoint.
    if (Head.size() < 6)
        return true; // not an event we know; nothing to act on
    // memcpy is used instead of a cast because the frame's bytes need not be aligned for uint16_t
    // or uint32_t.
    std::memcpy(&Event.nEvent, Head.data(), 2);
    std::memcpy(&Event.nValue, static_cast<const char*>(Head.data()) + 2, 4);
    Event.strEndpoint.assign(static_cast<const char*>(Address.data()), Address.size());
    return true;
}

std::string ProtocolErrorText(uint32_t nCode)
{
    switch (nCode)
    {
    case ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC:
        return "cryptographic error (a public key that does not belong to this node?)";
    case ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH:
        return "security mechanism mismatch (a peer without CURVE, or Security = none on one side)";
    default:
        break;
    }
    // Any other code is shown in hex; for example 255 prints as 0x000000ff.
    char szCode[32];
    std::snprintf(szCode, sizeof szCode, "0x%08x", nCode);
    return std::string("protocol error ") + szCode;
}
} // namespace quillmoor::netblock
