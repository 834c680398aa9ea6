// One life of the launch server: its configuration read for a start, then the
// leftover check, the network and the loop until the loop ends. A process runs
// one life, or with --restart-on-exit the next after each exit command, so
// that machines without systemd get what Restart=always gives: a launch server
// back in WaitToStart, read afresh from its file, with its run file and
// failure record kept by the same rules as across a new process.
#pragma once

#include <string>

#include "launchserver/LaunchServerConfig.h"

namespace quillmoor::launchserver
{
enum class ELifeEnd
{
    ExitCommand,    // a launcher's exit command; the server is closed
    Signal,         // SIGTERM, SIGINT or SIGHUP; the server is closed
    AlreadyRunning, // the run file's launch server still runs
    NetworkFailed,  // the network library could not be loaded or opened
    SystemFailed,   // a system call failed
};

// Reads the file for a start: logs its warnings and errors, and refuses
// settings that would never let a launcher reach this node. On success the
// log threshold is the file's.
bool LoadConfigToStart(const std::string& strConfigFile, tagLaunchServerConfig& config);

// hSignalFd: a signalfd for the stop signals, which stay blocked between lives
// so that one sent in between ends the next life at once.
ELifeEnd RunLaunchServerLife(const std::string& strConfigFile, const tagLaunchServerConfig& config,
                             int hSignalFd);
} // namespace quillmoor::launchserver
