// What a listening node does with one message that its ROUTER received.
#pragma once

#include <cstddef>
#include <string>

namespace quillmoor::netblock
{
enum class EInboundVerdict
{
    Deliver, // hand it to the receive callback under strSender
    Hello,   // an empty message: proves the route, reaches no callback
    Drop,
};

struct tagInboundCheck
{
    EInboundVerdict nVerdict;
    std::string strReason; // why it is dropped, for the log
    // Who sent it: under CURVE the name that the sender's key proves, whatever
    // routing id its connection holds; without CURVE the routing id.
    std::string strSender;
    // The routing id names a node other than the one the key proves.
    bool bClaimsAnotherName = false;
};

// nFrames counts the payload frames after the routing id. szUserId is the
// name that the ZAP handler bound to the sender's key (null when there is none).
// Under CURVE a routing id that names another node is a claim to be that node:
// dropped. Any other routing id is only the ROUTER's handle on the connection
// (one that libzmq made up when the name was held already, say), and the key
// alone says who it is.
tagInboundCheck CheckInboundMessage(const std::string& strRoutingId, std::size_t nFrames,
                                    std::size_t nSize, const char* szUserId, bool bCurve);
} // namespace quillmoor::netblock
