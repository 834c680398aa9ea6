// The debugger output of the launcher: one line on standard error.
#pragma once

#include <string>

void OutputDebugLine(const std::string& strText);
