// At start-up: a server that an earlier launch server left running (it was
// killed without the chance to close it) is stopped before anything new is
// spawned, so that there are never two copies of one server.
#pragma once

#include "launchserver/LaunchServerConfig.h"
#include "launchserver/ProcessOperations.h"

namespace quillmoor::launchserver
{
enum class ELeftoverOutcome
{
    Nothing,       // no server was left running (a stale run file is removed)
    Stopped,       // one was, and it is gone now
    StillThere,    // it outlived SIGKILL for the whole wait; going on without it
    ExitRequested, // a stop signal came while waiting; the leftover is gone
    OtherOwner,    // the launch server that wrote the run file still runs
};

// Whether the run file says that the launch server which wrote it had begun
// to close its server (this boot): the one that comes back finishes that close.
bool WasCloseUnderway(const tagLaunchServerConfig& config);
// Whether the run file says that its server had reached StartOK (this boot).
bool WasServerReady(const tagLaunchServerConfig& config);

// Blocks until the leftover is gone, at most StopTimeout plus a bounded wait
// after SIGKILL. A stop signal readable on hSignalFd (-1: none) skips the
// grace time. Only the process named by the run file (same pid and start
// time, this boot) and its own process group are ever signalled.
ELeftoverOutcome StopLeftoverServer(const tagLaunchServerConfig& config, int hSignalFd,
                                    IProcessOperations& processes = GetSystemProcessOperations());
} // namespace quillmoor::launchserver
