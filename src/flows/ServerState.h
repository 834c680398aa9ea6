// The state of one server as its launch server reports it, and its name.
#pragma once

#include <cstdint>
#include <string>

// Codes travel and are stored as int32_t; the namespace keeps the names apart
// from the launch stages, which share four of them.
namespace ServerState
{
enum : int32_t
{
    None = 0,
    WaitToStart = 1,
    Starting = 2,
    StartOK = 3,
    Closing = 4,
    Closed = 5,
};
}

// The name for codes 0 to 5, the empty text for any other code.
std::string GetServerStateName(int32_t nState);

// One server of a flow.
struct tagServerFlowStateInfo
{
    int32_t nOrder = 0;
    int32_t nState = ServerState::None; // stored exactly as reported, without a range check
    std::string strServerName;
};
