// What a listening node does with one message that its ROUTER received.
#pragma once

#include <cstddef>
#include <string>

namespace quillmoor::netblock
{
enum class EInboundVerdict
{
    Deliver, // hand it to the receive callback under the routing id
    Hello,   // an empty message: proves the route, reaches no callback
    Drop,
};

struct tagInboundCheck
{
    EInboundVerdict nVerdict;
    std::string strReason; // why it is dropped, for the log
};

// nFrames counts the payload frames after the routing id. szUserId is the
// name that the ZAP handler bound to the sender's key (null when there is none).
tagInboundCheck CheckInboundMessage(const std::string& strRoutingId, std::size_t nFrames,
                                    std::size_t nSize, const char* szUserId, bool bCurve);
} // namespace quillmoor::netblock
