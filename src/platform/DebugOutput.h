// The debugger output of the launcher: one line on standard error.
#pragma once

#include <string>

// Trailing line ends are dropped and other control characters (but tab) are
// written as \xNN, so each call gives exactly one line.
void OutputDebugLine(const std::string& strText);
