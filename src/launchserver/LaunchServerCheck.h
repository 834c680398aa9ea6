// What --check-config adds to the reading of the file, and what start-up
// refuses before it opens the network: the network library's settings as this
// node will use them, and what a start will wait for.
#pragma once

#include <string>
#include <vector>

#include "launchserver/LaunchServerConfig.h"

namespace quillmoor::launchserver
{
// The settings file the library will read for this configuration: BlockConfig,
// else the library's own choice (QUILLMOOR_NETBLOCK_CONFIG, else NetBlock.ini
// in the working directory).
std::string GetNetworkSettingsFile(const tagLaunchServerConfig& config);

// Every problem of those settings for this node: not listed under
// [Endpoints], no client allowed, its secret key missing or open to others,
// a client's public key missing, unknown keys. Each line names the file and
// the section and key or the peer. Empty: all well.
std::vector<std::string> CheckNetworkSettings(const tagLaunchServerConfig& config);

// "network: NetBlock.ini: Store@Zone1 listens at tcp://127.0.0.1:7001 for Launcher, Operator".
std::string DescribeListening(const tagLaunchServerConfig& config);

// "readiness check: a connection to 127.0.0.1 port 8101, tried every 10 ms, within 10000 ms
// ([Server] StartTimeout); no retries".
std::string DescribePlannedStart(const tagLaunchServerConfig& config);

// At start-up: false, with the reason, when the settings can be read and do
// not let this node listen, so that no launcher could ever reach it. A file
// that cannot be read is left to the library, which says why when it opens.
bool CheckNodeWouldListen(const tagLaunchServerConfig& config, std::string& strError);
} // namespace quillmoor::launchserver
