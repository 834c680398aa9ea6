// How the launcher learns that a launch server's link is gone without a word
// in the library's contract: the optional INetworkDiagnostics interface, when
// the library has one, tells the last event on the launcher's link to each
// launch server. A link may be gone for a moment (a reconnect, a restart that
// is back at once); the network library's heartbeat time-out is how long it
// takes the library itself to call a silent peer dead, so the launcher waits
// as long before it marks the server.
#pragma once

#include <cstdint>
#include <string>

#include "coordination/DegradedServers.h"

class CLaunchCenter;

inline constexpr int64_t kDefaultLinkTimeoutMs = 3000; // the library's own default

// The heartbeat time-out from the library's settings file, found as the
// library finds it (QUILLMOOR_NETBLOCK_CONFIG, else NetBlock.ini in the
// working folder): [NetBlock] HeartbeatTimeoutMs. The default when there is no
// file or no key; strProblem says why a value there could not be used.
int64_t ReadLinkTimeoutMs(const std::string& strSettingsPath, std::string& strProblem);
std::string GetNetBlockSettingsPath();

// True when the diagnostics' last event on the link is neither "connected" nor
// "nothing yet". Empty when the library offers no diagnostics.
CDegradedServers::FLinkGone MakeLinkWatch(CLaunchCenter& Center);
