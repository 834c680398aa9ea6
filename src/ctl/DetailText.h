// What a launch server tells beyond its state (its detail reply), as
// quillmoor-ctl prints it: one "  key: value" line per field, its words spaced
// ("last failure check"), Unix times in ms as local times with their age, a
// value of several lines as several lines. Every byte from the reply is
// escaped, so no launch server can break a line.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::ctl
{
// nNowMs: the Unix time in ms to tell ages from.
std::string FormatDetailLines(const protocol::DetailFields& Detail, const std::string& strPrefix,
                              int64_t nNowMs);

// "3 min 2 s", "2 d 4 h", "0.4 s": the larger two units of an age.
std::string FormatAge(double dSeconds);

int64_t UnixMillisecondsNow();

// A field's value as a person reads it: a time for keys ending in "_at" or
// "_since", else the value.
std::string DescribeDetailValue(const std::string& strKey, const std::string& strValue,
                                int64_t nNowMs);
} // namespace quillmoor::ctl
