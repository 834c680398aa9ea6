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
    // The launch server had begun to close it: one that comes back finishes
    // that close (Closed) rather than waiting to start it again.
    bool bClosing = false;
    // The server had reached StartOK: stopping it is the end of a server that
    // ran, which the launch server that comes back reports (Closed).
    bool bReady = false;
};

enum class ERunFileRead
{
    Missing,    // no run file: nothing was left running
    Unreadable, // exists but cannot be read
    Refused,    // a link, not a regular file, another user's, or writable by others
    Invalid,    // not a run file, or one with impossible values
    Valid,
};

// A file kept beside the run file: "LaunchServer-Store.run" with ".told" gives
// "LaunchServer-Store.told"; any other name gets the extension added. Empty
// for an empty run file path.
std::string GetRunFileSibling(const std::string& strRunFile, const std::string& strExtension);

// Fills the record for a freshly spawned server of this process; false when
// /proc no longer knows the server (it has already died).
bool MakeRunRecord(pid_t nServerPid, tagRunRecord& record);
std::string FormatRunRecord(const tagRunRecord& record);
bool ParseRunRecord(const std::string& strText, tagRunRecord& record, std::string& strWhy);

// An exclusive temporary file beside it, renamed into place (mode 0644): a
// reader sees the whole old or the whole new file, and nothing planted under
// its name is written through.
bool WriteRunFile(const std::string& strPath, const tagRunRecord& record, std::string& strError);
// Only a regular file of this process's user that nobody else may write is
// read: anyone else could make a root launch server signal any process group.
ERunFileRead ReadRunFile(const std::string& strPath, tagRunRecord& record, std::string& strWhy);
// True when the file is gone (or was never there).
bool RemoveRunFile(const std::string& strPath, std::string& strError);
} // namespace quillmoor::launchserver
