// The run file: which server process this launch server has running, so that
// a launch server restarted after being killed can find and stop it.
#pragma once

#include <string>

#include <sys/types.h>

#include "launchserver/ProcessStat.h"

namespace quillmoor::launchserver
{
struct tagRunRecord
{
    tagProcessId Server; // the server's leader
    pid_t nGroup = -1;   // its process group
    tagProcessId Owner;  // the launch server that spawned it
    std::string strBootId;
};

enum class ERunFileRead
{
    Missing,    // no run file: nothing was left running
    Unreadable, // exists but cannot be read
    Invalid,    // not a run file, or one with impossible values
    Valid,
};

// Fills the record for a freshly spawned server of this process; false when
// /proc no longer knows the server (it has already died).
bool MakeRunRecord(pid_t nServerPid, tagRunRecord& record);
std::string FormatRunRecord(const tagRunRecord& record);
bool ParseRunRecord(const std::string& strText, tagRunRecord& record, std::string& strWhy);

// Written beside itself and renamed into place, so that a reader sees the
// whole old or the whole new file.
bool WriteRunFile(const std::string& strPath, const tagRunRecord& record, std::string& strError);
ERunFileRead ReadRunFile(const std::string& strPath, tagRunRecord& record, std::string& strWhy);
// True when the file is gone (or was never there).
bool RemoveRunFile(const std::string& strPath, std::string& strError);
} // namespace quillmoor::launchserver
