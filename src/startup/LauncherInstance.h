// Which instance this copy of the launcher belongs to: QUILLMOOR_INSTANCE, read
// once at start-up, chooses its blocks and hand-over socket; unset, the
// machine's one set. The window is handed the names, so nothing further in
// the launcher reads the environment.
#pragma once

#include <string>

#include "protocol/InstanceName.h"

// False, with a message that names the variable and its value, when the
// variable is set but holds no instance name (empty included).
bool ReadLauncherInstance(quillmoor::protocol::tagInstanceNames& Names, std::string& strError);

// One line for the log of a copy with an instance name: what it uses.
std::string DescribeLauncherInstance(const quillmoor::protocol::tagInstanceNames& Names);
