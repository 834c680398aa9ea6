// Files the launch server keeps for itself (the run file, the last failure)
// in folders another user might be able to write: written so that a planted
// link or file is never written through, and read back only when nobody but
// this user could have written them.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace quillmoor::launchserver
{
enum class ETrustedRead
{
    Missing,    // no such file
    Unreadable, // exists, but open or read failed
    Refused,    // a link, not a regular file, another user's, or writable by others
    TooLong,    // longer than the limit: not a file this program wrote
    Read,
};

// An exclusive temporary file beside strPath (so no link is followed), given
// nMode, filled, then renamed over strPath: readers see the whole old or the
// whole new file.
bool WriteTrustedFile(const std::string& strPath, const std::string& strText, mode_t nMode,
                      std::string& strError);

// Reads the file when it is a regular file owned by this process's user and
// writable by nobody else. strWhy says what was wrong (for Refused it names
// the owner or the mode).
ETrustedRead ReadTrustedFile(const std::string& strPath, std::size_t nMaxBytes,
                             std::string& strText, std::string& strWhy);

// "alice (uid 1001)", or "uid 1001" when the user has no name.
std::string DescribeUser(uid_t nUid);
} // namespace quillmoor::launchserver
