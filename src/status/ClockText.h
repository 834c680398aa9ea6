// Wall-clock times as quillmoor-status writes them.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::status
{
// Milliseconds since 1970-01-01 UTC, now.
int64_t WallClockMilliseconds();

// Seconds from one such time to another, in doubles: the times may come from
// another process and be anything.
double SecondsBetween(int64_t nFromMs, int64_t nToMs);

// "12:00:03.512" in local time, or "2024-05-01T10:00:03.512Z" (UTC) for JSON.
std::string FormatClockTime(int64_t nMilliseconds, bool bUtc);
} // namespace quillmoor::status
