// The launch server's configuration: one INI file, read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launchserver/LaunchLog.h"

namespace quillmoor::launchserver
{
inline constexpr const char* kLaunchServerIniFileName = "LaunchServer.ini";

enum class EReadyCheck
{
    None,    // ready once spawned
    TcpPort, // ready once the port accepts a connection
    Command, // ready once the command exits 0
    Delay,   // ready a fixed time after the spawn
    Notify,  // ready once the server sends READY=1 to NOTIFY_SOCKET
};

struct tagLaunchServerConfig
{
    // [Network]
    std::string strBlockDllName;
    std::string strBlockConfig; // the library's settings file, relative paths made absolute; empty:
                                // its default
    std::string strServerName;
    std::string strGroupName;
    std::string strFullName; // ServerName@GroupName: the name the launcher addresses
    int32_t nNotifyTimeout =
        600; // seconds a launcher keeps getting unasked reports after its last command

    // [Server]
    std::string strCommand; // as written, for the log
    std::vector<std::string> Arguments;
    std::string strWorkingDirectory; // empty: the launch server's own
    std::string strOutput; // empty: the launch server's standard error; else a file, appended
    int32_t nStartTimeout = 30000; // ms
    int nStopSignal = 15;          // SIGTERM
    int32_t nStopTimeout = 10000;  // ms
    int32_t nStartRetries = 0;     // more tries after a failed one, while Starting
    int32_t nRetryDelay = 1000;    // ms before the first retry; doubles for each one after
    std::string strRunFile; // which server runs, for a restarted launch server; empty: none kept

    // [Ready]
    EReadyCheck nReadyCheck = EReadyCheck::None;
    std::string strReadyHost = "127.0.0.1";
    int32_t nReadyPort = 0;
    std::string strReadyCommand; // run by /bin/sh -c in the server's working directory
    int32_t nReadyDelay = 0;     // ms
    int32_t nReadyInterval = 10; // ms between two tries

    // [Log]
    ELogLevel nLogLevel = ELogLevel::Info;

    // Of the file's text: tells a file edited since a failed start from the same one.
    std::string strFingerprint;
};

// Reads and checks the whole file. Every problem becomes one line that names
// the file and the [section] key (or the line) it concerns. Errors make the
// configuration unusable; warnings (unknown or repeated keys) do not.
bool LoadLaunchServerConfig(const std::string& strFileName, tagLaunchServerConfig& config,
                            std::vector<std::string>& errors, std::vector<std::string>& warnings);

// 16 hex digits that change with any change of the text.
std::string FingerprintText(const std::string& strText);

// "SIGTERM", "TERM" or a number from 1 to 31; 0 when it is none of these.
int ParseSignalName(const std::string& strText);
std::string GetSignalName(int nSignal);

// Where the run file goes when [Server] RunFile is not given: under
// $RUNTIME_DIRECTORY when systemd provides one, else beside the configuration
// file; named after the configuration file ("LaunchServer-Store.ini" gives
// "LaunchServer-Store.run").
std::string GetDefaultRunFile(const std::string& strConfigFileName);

// The wait before retry nRetry (1 for the first): RetryDelay, doubled for
// each retry after the first, at most kMaxRetryDelay (or RetryDelay itself
// when that is longer).
inline constexpr int32_t kMaxRetryDelay = 60000;
int32_t GetRetryDelay(int32_t nRetryDelay, int32_t nRetry);
} // namespace quillmoor::launchserver
