// A bare ZeroMQ DEALER for the network library's tests: any routing id, any
// keys or none, so that it can play an intruder, a squatter or a peer that
// never reads.
#pragma once

#include <chrono>
#include <string>

#include <zmq.hpp>

namespace netblocktest
{
// The 32 bytes of a key file; a test failure when it cannot be read.
std::string ReadKey(const std::string& strFile, bool bSecret);

class CRawDealer
{
public:
    // With strKeyOf, it speaks CURVE with that node's pair and strServer's public key.
    // bTinyReceiveBuffers: holds one message and a few kilobytes, for a peer that never reads.
    CRawDealer(const std::string& strEndpoint, const std::string& strRoutingId,
               const std::string& strKeyDir = {}, const std::string& strKeyOf = {},
               const std::string& strServer = {}, bool bTinyReceiveBuffers = false);

    bool Send(const std::string& strData);
    // Keeps sending for a while, as a client that does not know it was refused would.
    void SendFor(const std::string& strData, std::chrono::milliseconds Duration);
    // Whatever arrives within the time; empty when nothing did.
    std::string ReceiveWithin(std::chrono::milliseconds Limit);

private:
    zmq::context_t m_Context;
    zmq::socket_t m_Socket;
};
} // namespace netblocktest
