/*
 * Checks a seconds value character by character, then converts it with strtod and bounds it;
 * dSeconds is written only on success.
 */
#include "cli/SecondsOption.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quillmoor::cli
{
namespace
{
constexpr double kMaxSeconds = 1e7;
}

bool ParseSecondsOption(const std::string& strText, EZeroSeconds eZero, double& dSeconds)
{
    // Only digits and dots pass, so strtod never sees a sign, exponent or leading space that it
    // would accept.
    if (strText.empty() || strText.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    errno = 0;
    char* pEnd = nullptr;
    const double dValue = std::strtod(strText.c_str(), &pEnd);
    // pEnd must reach the end: "1.2.3" stops at the second dot and "." parses nothing, so both
    // fail.
    if (errno != 0 || pEnd != strText.c_str() + strText.size() || !std::isfinite(dValue) ||
        dValue < 0 || dValue > kMaxSeconds || (eZero == EZeroSeconds::Refused && dValue == 0))
        return false;
    dSeconds = dValue;
    return true;
}
} // namespace quillmoor::cli
