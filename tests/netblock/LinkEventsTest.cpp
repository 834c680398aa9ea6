// What a node reports of a link, from the monitor events libzmq gives in each
// case (the sequences as libzmq 4.3 produces them against a listener that is
// down, refuses the key, or holds another key).
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <zmq.h>

#include "netblock/LinkEvents.h"
#include "network/NetworkDiagnostics.h"

using namespace quillmoor::netblock;

namespace
{
using TEvents = std::vector<std::pair<uint16_t, uint32_t>>;

// The value given with each HANDSHAKE_FAILED_NO_DETAIL event in the case where the listener holds
// another key.
constexpr uint32_t kEpipe = 32;

// Each case feeds one peer's events, with their values, to a fresh CLinkEvents and checks the
// state Get reports after the last one.
TEST(LinkEvents, EachRoadEndsInWhatAnOperatorMustBeTold)
{
    // A HANDSHAKE_FAILED_PROTOCOL event counts as a wrong server key only when its value is the
    // cryptographic error; any other protocol error is a failed handshake.
    const struct
    {
        const char* szCase;
        TEvents Events;
        int32_t nExpected;
        std::size_t nGoodbyeAfter = 0; // the peer's goodbye came after this many events; 0: none
    } kCases[] = {
        {"nothing happened yet", {}, NETWORK_LINK_NOTHING_YET},
        {"a connect in progress", {{ZMQ_EVENT_CONNECT_DELAYED, 115}}, NETWORK_LINK_NOTHING_YET},
        {"nobody listens",
         {{ZMQ_EVENT_CONNECT_DELAYED, 115},
          {ZMQ_EVENT_CLOSED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200}},
         NETWORK_LINK_UNREACHABLE},
        {"connected",
         {{ZMQ_EVENT_CONNECTED, 12}, {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0}},
         NETWORK_LINK_CONNECTED},
        {"the listener's ZAP handler refuses the key",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_FAILED_AUTH, 400},
          {ZMQ_EVENT_DISCONNECTED, 12}},
         NETWORK_LINK_KEY_REFUSED},
        {"the listener holds another key: it drops us, again on every retry",
         {{ZMQ_EVENT_CONNECT_DELAYED, 115},
          {ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL, kEpipe},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 338},
          {ZMQ_EVENT_CONNECT_DELAYED, 115},
          {ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL, kEpipe},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 363}},
         NETWORK_LINK_SERVER_KEY_WRONG},
        {"a box that cannot be opened",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL, ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC}},
         NETWORK_LINK_SERVER_KEY_WRONG},
        {"another protocol error",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL, ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH}},
         NETWORK_LINK_HANDSHAKE_FAILED},
        {"the peer went away",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200}},
         NETWORK_LINK_LOST},
        {"the peer said goodbye, then closed",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200}},
         NETWORK_LINK_CLOSED,
         2},
        {"the peer said goodbye and nothing listens there since",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200},
          {ZMQ_EVENT_CONNECT_DELAYED, 115},
          {ZMQ_EVENT_CLOSED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 400}},
         NETWORK_LINK_CLOSED,
         2},
        {"a goodbye of an earlier connection says nothing of this one",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200},
          {ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
          {ZMQ_EVENT_DISCONNECTED, 12}},
         NETWORK_LINK_LOST,
         2},
        {"the peer went away and nobody listens any more",
         {{ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0},
          {ZMQ_EVENT_DISCONNECTED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200},
          {ZMQ_EVENT_CONNECT_DELAYED, 115},
          {ZMQ_EVENT_CLOSED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 400}},
         NETWORK_LINK_UNREACHABLE},
        {"the peer came back",
         {{ZMQ_EVENT_CONNECT_DELAYED, 115},
          {ZMQ_EVENT_CLOSED, 12},
          {ZMQ_EVENT_CONNECT_RETRIED, 200},
          {ZMQ_EVENT_CONNECTED, 12},
          {ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0}},
         NETWORK_LINK_CONNECTED},
    };
    // The goodbye decides between LOST and CLOSED: "the peer went away" and "the peer said
    // goodbye, then closed" have the same events, and only the recorded goodbye turns LOST into
    // CLOSED.
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        CLinkEvents Links;
        for (std::size_t i = 0; i < Case.Events.size(); ++i)
        {
            // With nGoodbyeAfter 2 the goodbye is recorded just before the third event, the
            // DISCONNECTED, after the handshake succeeded; 0 means none, so a goodbye before the
            // first event cannot be written as a case.
            if (Case.nGoodbyeAfter != 0 && i == Case.nGoodbyeAfter)
                Links.RecordGoodbye("Store@Zone1");
            // Trace: in "the peer said goodbye and nothing listens there since", the later CLOSED
            // and retry keep the state at CLOSED, while the same events without a goodbye end in
            // UNREACHABLE; after a new CONNECTED, as in "a goodbye of an earlier connection", the
            // goodbye no longer counts and the state is LOST.
            Links.Record("Store@Zone1", Case.Events[i].first, Case.Events[i].second);
        }
        // Only the state after the whole sequence is checked, not the states along the way.
        EXPECT_EQ(Links.Get("Store@Zone1"), Case.nExpected);
    }
}

// Peers are told apart by name; one event alone sets a peer's state, and a name never recorded
// gives NOTHING_YET.
TEST(LinkEvents, EachPeerKeepsItsOwn)
{
    CLinkEvents Links;
    Links.Record("Store@Zone1", ZMQ_EVENT_HANDSHAKE_FAILED_AUTH, 400);
    Links.Record("Gate@Zone1", ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 0);
    EXPECT_EQ(Links.Get("Store@Zone1"), NETWORK_LINK_KEY_REFUSED);
    EXPECT_EQ(Links.Get("Gate@Zone1"), NETWORK_LINK_CONNECTED);
    EXPECT_EQ(Links.Get("Worker@Zone1"), NETWORK_LINK_NOTHING_YET);
}
} // namespace
