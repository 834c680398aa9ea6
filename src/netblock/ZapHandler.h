// The ZAP handler: answers libzmq's questions about each CURVE client that
// connects to a listening node, on the I/O thread, by the nodes' allowed keys.
#pragma once

#include <memory>
#include <string>

#include <zmq.hpp>

#include "netblock/NetBlockLog.h"
#include "netblock/NetBlockNode.h"
#include "netblock/NetBlockSettings.h"

namespace quillmoor::netblock
{
class CZapHandler
{
public:
    CZapHandler(zmq::context_t& Context, const tagNetBlockSettings& Settings);

    // Bound before any listening socket exists: without a handler, libzmq's
    // CURVE server would accept every client key. Throws zmq::error_t.
    void Bind();
    void Close() { m_pSocket.reset(); }
    bool IsBound() const { return m_pSocket != nullptr; }
    int GetFd() const { return m_pSocket->get(zmq::sockopt::fd); }

    // Answers every request that waits.
    void HandleRequests(const NodeMap& Nodes);

private:
    zmq::context_t& m_Context;
    const tagNetBlockSettings& m_Settings;
    std::unique_ptr<zmq::socket_t> m_pSocket;
    CLogLimiter m_Log;
};
} // namespace quillmoor::netblock
