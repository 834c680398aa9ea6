// What /proc says about a process: enough to tell the same process from a
// later one that was given its pid, and to find the members of a group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillmoor::launchserver
{
struct tagProcessStat
{
    char cState = '?';       // R, S, D, Z, ...
    pid_t nGroup = -1;       // process group id
    uint64_t nStartTime = 0; // clock ticks after boot; never repeats for one pid within a boot
};

// A pid with the start time that makes it unique.
struct tagProcessId
{
    pid_t nPid = -1;
    uint64_t nStartTime = 0;
};

// False when there is no such process (or /proc cannot be read).
bool ReadProcessStat(pid_t nPid, tagProcessStat& stat);
// Parses the text of /proc/PID/stat; the name in parentheses may hold anything.
bool ParseProcessStat(const std::string& strText, tagProcessStat& stat);
// Dead for every purpose but its parent's wait.
bool IsZombie(const tagProcessStat& stat);
// The process still runs and is the one that was meant, not a later one with its pid.
bool IsSameLiveProcess(const tagProcessId& process);
// Members of the group that are not zombies.
std::vector<tagProcessId> ListGroupMembers(pid_t nGroup);
// The kernel's id of this boot; empty when unknown.
std::string ReadBootId();
} // namespace quillmoor::launchserver
