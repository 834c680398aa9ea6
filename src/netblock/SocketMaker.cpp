#include "netblock/SocketMaker.h"

namespace quillmoor::netblock
{
namespace
{
constexpr int kHandshakeMs = 10000;
// "MESSAGE" command name, nonce and MAC around an encrypted frame, with room to spare.
constexpr int64_t kCurveFrameOverhead = 64;
} // namespace

CSocketMaker::CSocketMaker(zmq::context_t& Context, const tagNetBlockSettings& Settings)
    : m_Context(Context), m_Settings(Settings)
{
}

std::unique_ptr<zmq::socket_t> CSocketMaker::Make(zmq::socket_type nType,
                                                  const std::string& strEndpoint)
{
    auto pSocket = std::make_unique<zmq::socket_t>(m_Context, nType);
    pSocket->set(zmq::sockopt::linger, m_Settings.nLingerMs);
    // Under CURVE libzmq measures the encrypted frame: leave room for its box.
    pSocket->set(zmq::sockopt::maxmsgsize,
                 static_cast<int64_t>(m_Settings.nMaxMessageSize) + kCurveFrameOverhead);
    pSocket->set(zmq::sockopt::sndhwm, m_Settings.nHighWaterMark);
    pSocket->set(zmq::sockopt::rcvhwm, m_Settings.nHighWaterMark);
    pSocket->set(zmq::sockopt::heartbeat_ivl, m_Settings.nHeartbeatMs);
    pSocket->set(zmq::sockopt::heartbeat_timeout, m_Settings.nHeartbeatTimeoutMs);
    pSocket->set(zmq::sockopt::heartbeat_ttl, m_Settings.nHeartbeatTimeoutMs);
    pSocket->set(zmq::sockopt::handshake_ivl, kHandshakeMs);
    if (strEndpoint.compare(0, 7, "tcp://[") == 0)
        pSocket->set(zmq::sockopt::ipv6, 1);
    return pSocket;
}

std::unique_ptr<zmq::socket_t> CSocketMaker::AttachMonitor(zmq::socket_t& Socket, int nEvents)
{
    const std::string strEndpoint =
        "inproc://netblock-monitor-" + std::to_string(++m_nMonitorCount);
    if (zmq_socket_monitor(Socket.handle(), strEndpoint.c_str(), nEvents) != 0)
        throw zmq::error_t();
    auto pMonitor = std::make_unique<zmq::socket_t>(m_Context, zmq::socket_type::pair);
    pMonitor->set(zmq::sockopt::linger, 0);
    pMonitor->connect(strEndpoint);
    // A new pipe counts as readable without a signal; its descriptor starts to
    // signal only once a read has found it empty. The socket is not connected
    // yet, so there is nothing to miss here.
    zmq::message_t Nothing;
    (void)pMonitor->recv(Nothing, zmq::recv_flags::dontwait);
    return pMonitor;
}

void CSocketMaker::CloseMonitored(std::unique_ptr<zmq::socket_t>& pSocket,
                                  std::unique_ptr<zmq::socket_t>& pMonitor)
{
    if (pSocket)
        zmq_socket_monitor(pSocket->handle(), nullptr, 0);
    pMonitor.reset();
    pSocket.reset();
}
} // namespace quillmoor::netblock
