// The launch commands' names, as logs and quillmoor-status show them.
#pragma once

#include <cstdint>

// "query", "start", "close", "exit"; "unknown" for any other code.
const char* GetLaunchCommandName(uint32_t nCommand);
