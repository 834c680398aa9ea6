// What the [Allow] lines mean for one node, worked out before any socket
// exists: the listeners it connects to at once, and, when it listens itself,
// the public keys of the clients it accepts.
#pragma once

#include <string>
#include <vector>

#include "netblock/NetBlockSettings.h"
#include "netblock/ZapPolicy.h"

namespace quillmoor::netblock
{
// The other listeners whose [Allow] line names strClient, in name order.
std::vector<std::string> ListenersAllowing(const tagNetBlockSettings& Settings,
                                           const std::string& strClient);

// Reads KeyDir/CLIENT.pub for every client in strListener's [Allow] line. Two
// clients with one key would make the name bound to it a guess: refused.
// strWarning is set when the line names nobody; the node still opens.
bool LoadAllowedKeys(const tagNetBlockSettings& Settings, const std::string& strListener,
                     AllowedKeyMap& Keys, std::string& strWarning, std::string& strError);
} // namespace quillmoor::netblock
