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

// What the run file (this boot's; none reads as all false) says of the launch
// server that wrote it: the one that comes back settles from it.
struct tagLeftoverMarks
{
    bool bCloseUnderway = false; // it had begun to close its server: finish that close
    bool bServerReady = false;   // its server had reached StartOK
};
tagLeftoverMarks ReadLeftoverMarks(const tagLaunchServerConfig& config);

// Blocks until the leftover is gone, at most StopTimeout plus a bounded wait
// after SIGKILL. A stop signal readable on hSignalFd (-1: none) skips the
// grace time. Only the process named by the run file (same pid and start
// time, this boot) and its own process group are ever signalled.
ELeftoverOutcome StopLeftoverServer(const tagLaunchServerConfig& config, int hSignalFd,
                                    IProcessOperations& processes = GetSystemProcessOperations());
} // namespace quillmoor::launchserver
