// An optional interface of a network library, asked for by name through
// QueryInterface: which clients are connected to a listening node. A launch
// server uses it to tell a launcher that (re)connects its state at once. The
// launcher never asks for it; a library without it answers QueryInterface with
// nothing.
#pragma once

#include <cstdint>

#include "network/NetworkInterface.h"

// connected: 1 when the client has connected and proved its name, so it can be
// answered; 0 when that connection has ended. Called on the library's thread,
// as the receive callback is, and never at the same time as it.
using NetworkClientFunc = void (*)(const char* clientName, int32_t connected, void* context);

class INetworkClientWatch
{
public:
    // One callback per interface; a null callback stops the calls.
    virtual bool SetClientCallback(INetworkInterface* networkInterface, NetworkClientFunc callback,
                                   void* context) = 0;

protected:
    ~INetworkClientWatch() = default;
};

inline constexpr const char* kNetworkClientWatchName = "INetworkClientWatch";
