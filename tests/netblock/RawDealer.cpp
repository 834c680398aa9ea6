/*
 * Wraps a cppzmq DEALER socket, with a context of its own, for tests that need a peer outside the
 * library. The constructor sets every option, the CURVE keys included, before it connects. Send
 * never blocks, and SendFor repeats it on a timer. ReceiveWithin polls before reading a single
 * frame. ReadKey loads the raw key bytes from a key file and records a test failure rather than
 * stopping.
 */
#include "netblock/RawDealer.h"

#include <thread>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"

using namespace quillmoor::netblock;

namespace netblocktest
{
// Picks the secret or public reader; EXPECT rather than ASSERT lets the test go on with whatever
// strKey then holds.
std::string ReadKey(const std::string& strFile, bool bSecret)
{
    std::string strKey, strError;
    const bool bOk = bSecret ? ReadSecretKeyFile(strFile, strKey, strError)
                             : ReadPublicKeyFile(strFile, strKey, strError);
    EXPECT_TRUE(bOk) << strError;
    return strKey;
}

CRawDealer::CRawDealer(const std::string& strEndpoint, const std::string& strRoutingId,
                       const std::string& strKeyDir, const std::string& strKeyOf,
                       const std::string& strServer, bool bTinyReceiveBuffers)
    : m_Socket(m_Context, zmq::socket_type::dealer)
{
    // Closing does not wait for unsent messages, so destroying m_Context afterwards does not
    // block.
    m_Socket.set(zmq::sockopt::linger, 0);
    m_Socket.set(zmq::sockopt::routing_id, strRoutingId);
    if (bTinyReceiveBuffers)
    {
        m_Socket.set(zmq::sockopt::rcvhwm, 1);
        m_Socket.set(zmq::sockopt::rcvbuf, 4096);
    }
    if (!strKeyOf.empty())
    {
        m_Socket.set(zmq::sockopt::curve_secretkey,
                     zmq::buffer(ReadKey(SecretKeyFileName(strKeyDir, strKeyOf), true)));
        m_Socket.set(zmq::sockopt::curve_publickey,
                     zmq::buffer(ReadKey(PublicKeyFileName(strKeyDir, strKeyOf), false)));
        // Setting the server key makes this side the CURVE client.
        m_Socket.set(zmq::sockopt::curve_serverkey,
                     zmq::buffer(ReadKey(PublicKeyFileName(strKeyDir, strServer), false)));
    }
    m_Socket.connect(strEndpoint);
}

bool CRawDealer::Send(const std::string& strData)
{
    // With dontwait the send gives no value instead of blocking when the message cannot be queued,
    // so false means it was dropped.
    return m_Socket.send(zmq::buffer(strData), zmq::send_flags::dontwait).has_value();
}

void CRawDealer::SendFor(const std::string& strData, std::chrono::milliseconds Duration)
{
    const auto tEnd = std::chrono::steady_clock::now() + Duration;
    while (std::chrono::steady_clock::now() < tEnd)
    {
        (void)Send(strData);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CRawDealer::ReceiveWithin(std::chrono::milliseconds Limit)
{
    zmq::pollitem_t Item{m_Socket.handle(), 0, ZMQ_POLLIN, 0};
    // Zero means the limit passed with nothing to read.
    if (zmq::poll(&Item, 1, Limit) <= 0)
        return {};
    zmq::message_t Message;
    (void)m_Socket.recv(Message, zmq::recv_flags::dontwait);
    return Message.to_string();
}
} // namespace netblocktest
