/*
 * Supplies one shared poller, built on first use, whose Poll hands every wait straight to
 * zmq_poll.
 */
#include "netblock/IoPoller.h"

namespace quillmoor::netblock
{
namespace
{
class CZmqPoller final : public IIoPoller
{
public:
    int Poll(zmq_pollitem_t* pItems, int nCount, long nTimeoutMs) override
    {
        return zmq_poll(pItems, nCount, nTimeoutMs);
    }
};
} // namespace

IIoPoller& SystemIoPoller()
{
    static CZmqPoller Poller;
    return Poller;
}
} // namespace quillmoor::netblock
