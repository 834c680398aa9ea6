// What a launch server tells quillmoor-ctl beyond its state: since when,
// which pid, the server's own status text, its tries and its last failure,
// as the detail reply's key=value fields.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "launchserver/FailureRecord.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::launchserver
{
struct tagServerDetail
{
    int32_t nState = 0;
    int64_t nStateSinceMs = 0; // Unix time
    pid_t nPid = -1;           // the server's, while one runs
    std::string strStatus;     // the last STATUS= of a notify server
    int32_t nStartTries = 0;   // tries of the current or last start
    int32_t nStartRetries = 0; // [Server] StartRetries
    std::string strReadyCheck; // what a start waits for
    tagFailureRecord LastFailure;
};

// Fields without a value (no pid, no status, no failure) are left out.
quillmoor::protocol::DetailFields BuildServerDetailFields(const tagServerDetail& detail);

int64_t GetUnixMilliseconds();
} // namespace quillmoor::launchserver
