// The library's own settings file: which nodes listen where, the keys, and the
// limits. Read once by Initialize.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillmoor::netblock
{
inline constexpr const char* kNetBlockConfigVariable = "QUILLMOOR_NETBLOCK_CONFIG";
inline constexpr const char* kNetBlockDefaultConfig = "NetBlock.ini";

struct tagNetBlockSettings
{
    std::string strFileName; // the file it came from, for messages
    bool bCurve = true;      // false only when the file says Security = none
    std::string strKeyDir;   // resolved against the file's folder
    int32_t nMaxMessageSize = 65536;
    int32_t nHighWaterMark = 1000;
    int32_t nSendQueueLimit = 10000;
    int32_t nHeartbeatMs = 1000;
    int32_t nHeartbeatTimeoutMs = 3000;
    int32_t nReconnectMs = 200;
    int32_t nReconnectMaxMs = 2000;
    int32_t nConnectGraceMs = 1000;
    int32_t nRetryRefusedMs = 5000;
    int32_t nLingerMs = 100;
    // Listening nodes: name to endpoint.
    std::map<std::string, std::string> Endpoints;
    // Listener name to the client names it accepts.
    std::map<std::string, std::vector<std::string>> Allow;
    // Things worth telling the operator that do not stop the start.
    std::vector<std::string> Warnings;

    bool IsListener(const std::string& strName) const { return Endpoints.count(strName) != 0; }
    bool Allows(const std::string& strListener, const std::string& strClient) const;
};

// Parses the text of a settings file. On failure strError names the file, the
// section and the key.
bool ParseNetBlockSettings(const std::string& strText, const std::string& strFileName,
                           tagNetBlockSettings& Settings, std::string& strError);
bool LoadNetBlockSettings(const std::string& strFileName, tagNetBlockSettings& Settings,
                          std::string& strError);
// The environment variable's value, else the default name in the working directory.
std::string FindNetBlockSettingsFile();

// The [NetBlock] keys, spelt as the documentation spells them.
std::vector<std::string> KnownNetBlockKeys();
// The warning for a key that is not among Known, with the nearest known name
// when one is close, else the list of them.
std::string DescribeUnknownKey(const std::string& strFile, const std::string& strSection,
                               const std::string& strKey, const std::vector<std::string>& Known);

// A node name: 1 to 255 bytes, no blanks or control characters, none of the
// characters that the settings file or a file name would trip over.
bool IsValidNodeName(const std::string& strName);
// "tcp://HOST:PORT" with a port from 1 to 65535; HOST may be [IPv6].
bool ParseTcpEndpoint(const std::string& strEndpoint, std::string& strHost, int& nPort);
bool IsLoopbackHost(const std::string& strHost);
} // namespace quillmoor::netblock
