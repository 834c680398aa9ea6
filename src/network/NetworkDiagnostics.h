// An optional interface of a network library, asked for by name through
// QueryInterface: what the library saw of a node's link to each peer, so that a
// tool can tell a refused key from a peer that is down, and the launcher, at
// StartOK, that a launch server's link is gone (not to act on it: to mark the
// server). A library without it answers QueryInterface with nothing.
#pragma once

#include <cstdint>

#include "network/NetworkInterface.h"

enum ENetworkLinkEvent : int32_t
{
    NETWORK_LINK_NOTHING_YET = 0, // no link to the peer, or nothing happened on it yet
    NETWORK_LINK_CONNECTED = 1,   // the handshake succeeded
    NETWORK_LINK_KEY_REFUSED = 2, // the peer refused our key (not allowed, or our name is taken)
    NETWORK_LINK_SERVER_KEY_WRONG =
        3,                        // the handshake failed: the peer does not hold the key we expect
    NETWORK_LINK_UNREACHABLE = 4, // the connection was refused or could not be made
    NETWORK_LINK_LOST = 5,        // a connection that had been made went away
    NETWORK_LINK_HANDSHAKE_FAILED = 6, // the handshake failed for another reason
    // The peer said goodbye and closed the connection: an orderly end. It stays
    // so while nothing listens there, until the link is up again.
    NETWORK_LINK_CLOSED = 7,
};

class INetworkDiagnostics
{
public:
    // The last event on networkInterface's own link to peerName (a listening
    // peer it connects to); NETWORK_LINK_NOTHING_YET for an interface or peer it
    // does not know.
    virtual int32_t GetLastLinkEvent(INetworkInterface* networkInterface, const char* peerName) = 0;

protected:
    ~INetworkDiagnostics() = default;
};

inline constexpr const char* kNetworkDiagnosticsName = "INetworkDiagnostics";
