/*
 * Turns wall-clock milliseconds since 1970 into local or UTC clock text for the status output,
 * reads the clock, and measures spans between two such times.
 */
#include "status/ClockText.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillmoor::status
{
int64_t WallClockMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double SecondsBetween(int64_t nFromMs, int64_t nToMs)
{
    // Each side becomes a double before the subtraction, so two far-apart values such as INT64_MIN
    // and INT64_MAX cannot overflow an integer.
    return (static_cast<double>(nToMs) - static_cast<double>(nFromMs)) / 1000.0;
}

std::string FormatClockTime(int64_t nMilliseconds, bool bUtc)
{
    // Floor division, so that times before 1970 (from a garbage block) stay whole.
    int64_t nSeconds = nMilliseconds / 1000;
    int64_t nMs = nMilliseconds % 1000;
    // Division truncates toward zero, so -1500 ms first gives -1 s and -500 ms; this step turns
    // that into -2 s and 500 ms.
    if (nMs < 0)
    {
        nMs += 1000;
        --nSeconds;
    }
    const auto nTime = static_cast<std::time_t>(nSeconds);
    std::tm Parts{};
    const bool bConverted =
        bUtc ? gmtime_r(&nTime, &Parts) != nullptr : localtime_r(&nTime, &Parts) != nullptr;
    if (!bConverted)
        return "?";
    char szBuffer[64];
    if (std::strftime(szBuffer, sizeof(szBuffer), bUtc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S",
                      &Parts) == 0)
        return "?";
    char szOut[96];
    std::snprintf(szOut, sizeof(szOut), bUtc ? "%s.%03dZ" : "%s.%03d", szBuffer,
                  static_cast<int>(nMs));
    return szOut;
}
} // namespace quillmoor::status
