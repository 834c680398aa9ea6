// The launcher's two switches. Only the first parameter counts, and it must
// equal a switch as a whole, letter case ignored for A to Z only.
#pragma once

#include <string>
#include <vector>

#include "platform/AsciiCase.h"

inline constexpr const char* kSwitchAutoLaunch = "-AutoLaunch";
inline constexpr const char* kSwitchAutoLaunchClose = "-AutoLaunchClose";

// Parameters are those after the program's name.
bool IsFirstParameterSwitch(const std::vector<std::string>& Parameters, const char* szSwitch);
