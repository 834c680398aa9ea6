/*
 * Decides whether one message from a ROUTER reaches the receive callback, only proves a route, or
 * is dropped, and under which sender name. Identity is checked first, then the frame count, then
 * the size, so a message from a bad sender is dropped whatever its shape.
 */
#include "netblock/InboundCheck.h"

#include "netblock/NetBlockLog.h"
#include "netblock/NetBlockSettings.h"

namespace quillmoor::netblock
{
tagInboundCheck CheckInboundMessage(const std::string& strRoutingId, std::size_t nFrames,
                                    std::size_t nSize, const char* szUserId, bool bCurve)
{
    std::string strSender = strRoutingId;
    if (bCurve)
    {
        // The ZAP handler binds node names only; anything else did not come from it.
        if (szUserId == nullptr || !IsValidNodeName(szUserId))
            return {EInboundVerdict::Drop,
                    "the sender " + QuoteForLog(strRoutingId) + " has no authenticated name",
                    {}};
        // For example, routing id beta with a key bound to alpha is dropped with
        // bClaimsAnotherName set. A routing id that libzmq made up, not a node name, passes, and
        // the sender becomes alpha.
        if (strRoutingId != szUserId && IsValidNodeName(strRoutingId))
            return {EInboundVerdict::Drop,
                    "routing id " + QuoteForLog(strRoutingId) +
                        " does not match the name bound to the sender's key, " +
                        QuoteForLog(szUserId),
                    {},
                    true};
        strSender = szUserId;
    }
    else if (!IsValidNodeName(strRoutingId))
        return {EInboundVerdict::Drop,
                "the sender's routing id " + QuoteForLog(strRoutingId) + " is not a node name",
                {}};
    if (nFrames != 1)
        return {EInboundVerdict::Drop,
                "a message of " + std::to_string(nFrames) + " frames from " +
                    QuoteForLog(strSender),
                {}};
    // Reached only after every check: a single empty frame from a known sender is a hello.
    if (nSize == 0)
        return {EInboundVerdict::Hello, {}, strSender};
    return {EInboundVerdict::Deliver, {}, strSender};
}
} // namespace quillmoor::netblock
