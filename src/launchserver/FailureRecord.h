// The last failure of the server: why it stopped running without being
// asked to, or why it never got ready. Kept in a small file beside the run
// file, so that it survives the launch server's own restart (AutoExit ends
// it right after Closed, and systemd brings it back fresh).
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::launchserver
{
struct tagFailureRecord
{
    std::string strCause;  // one line: "exited with code 3", "readiness check failed: ..."
    int64_t nAtMs = 0;     // Unix time in ms
    std::string strExit;   // "3" or "SIGSEGV"; empty when the server did not end by itself
    std::string strCheck;  // the readiness check's last failed try; may be empty
    std::string strOutput; // the last lines the server wrote, when Output is a file
    int32_t nTry = 1;      // which try of its start failed
    // The server never got ready: a launch server that comes back with the
    // same configuration (strConfig, the file's fingerprint) does not start
    // it again until it is told to retry.
    bool bStartFailed = false;
    std::string strConfig;

    bool IsSet() const { return !strCause.empty(); }
};

// The record as key=value lines, in the detail reply's escaping.
std::string FormatFailureRecord(const tagFailureRecord& record);
bool ParseFailureRecord(const std::string& strText, tagFailureRecord& record, std::string& strWhy);

// "LaunchServer-Store.run" gives "LaunchServer-Store.failure"; any other name
// gets ".failure" added. Empty for an empty run file path.
std::string GetFailureFile(const std::string& strRunFile);

// Written like the run file: temporary file and rename, mode 0600.
bool SaveFailureRecord(const std::string& strPath, const tagFailureRecord& record,
                       std::string& strError);
// Nothing (and an empty record) when there is no file; a file that is not
// one, or that another user could have written, is ignored with a log line.
tagFailureRecord LoadFailureRecord(const std::string& strPath);
} // namespace quillmoor::launchserver
