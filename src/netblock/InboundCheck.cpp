#include "netblock/InboundCheck.h"

#include "netblock/NetBlockLog.h"
#include "netblock/NetBlockSettings.h"

namespace quillmoor::netblock
{
tagInboundCheck CheckInboundMessage(const std::string& strRoutingId, std::size_t nFrames,
                                    std::size_t nSize, const char* szUserId, bool bCurve)
{
    if (!IsValidNodeName(strRoutingId))
        return {EInboundVerdict::Drop,
                "the sender's routing id " + QuoteForLog(strRoutingId) + " is not a node name"};
    if (bCurve)
    {
        if (szUserId == nullptr || szUserId[0] == '\0')
            return {EInboundVerdict::Drop,
                    "the sender " + QuoteForLog(strRoutingId) + " has no authenticated name"};
        if (strRoutingId != szUserId)
            return {EInboundVerdict::Drop,
                    "routing id " + QuoteForLog(strRoutingId) +
                        " does not match the name bound to the sender's key, " +
                        QuoteForLog(szUserId)};
    }
    if (nFrames != 1)
        return {EInboundVerdict::Drop, "a message of " + std::to_string(nFrames) + " frames from " +
                                           QuoteForLog(strRoutingId)};
    if (nSize == 0)
        return {EInboundVerdict::Hello, {}};
    return {EInboundVerdict::Deliver, {}};
}
} // namespace quillmoor::netblock
