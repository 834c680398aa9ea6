// Makes the nodes' sockets with the limits, heartbeats and timeouts of the
// settings file, and the monitors that report their connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "netblock/NetBlockSettings.h"

namespace quillmoor::netblock
{
class CSocketMaker
{
public:
    CSocketMaker(zmq::context_t& Context, const tagNetBlockSettings& Settings);

    // Throws zmq::error_t like the socket calls it makes.
    std::unique_ptr<zmq::socket_t> Make(zmq::socket_type nType, const std::string& strEndpoint);
    // A PAIR socket that receives the events of Socket.
    std::unique_ptr<zmq::socket_t> AttachMonitor(zmq::socket_t& Socket, int nEvents);
    // Stops the monitor of pSocket, then closes both.
    static void CloseMonitored(std::unique_ptr<zmq::socket_t>& pSocket,
                               std::unique_ptr<zmq::socket_t>& pMonitor);

private:
    zmq::context_t& m_Context;
    const tagNetBlockSettings& m_Settings;
    uint32_t m_nMonitorCount = 0;
};
} // namespace quillmoor::netblock
