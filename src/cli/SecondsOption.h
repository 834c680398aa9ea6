// A number of seconds as options take it: plain decimal digits with an
// optional fraction ("30", "0.5"), no sign, no exponent, at most 1e7 (about
// four months, far beyond any wait and safely inside the clocks' range).
#pragma once

#include <string>

namespace quillmoor::cli
{
enum class EZeroSeconds
{
    Allowed,
    Refused,
};

bool ParseSecondsOption(const std::string& strText, EZeroSeconds eZero, double& dSeconds);
} // namespace quillmoor::cli
