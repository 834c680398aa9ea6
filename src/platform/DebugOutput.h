// The debugger output of the launcher: one line on standard error.
#pragma once

#include <string>

// Trailing line ends are dropped and other control characters (but tab) are
// written as \xNN, so each call gives exactly one line.
void OutputDebugLine(const std::string& strText);

// From then on every line starts with the local time to the millisecond,
// "2026-12-17 15:50:07.123 ", as the launch server's lines do. Off by default:
// the launcher's program turns it on, tests that compare lines leave it off.
void SetDebugOutputTimes(bool bTimes);
// The prefix itself, without the blank.
std::string FormatDebugOutputTime();
