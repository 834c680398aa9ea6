// Numbers read from files others write (/proc, run files): plain decimal
// digits only, so that a sign, blank or hex prefix is refused, not guessed at.
#pragma once

#include <string>

namespace quillmoor::launchserver
{
// False for anything but 1 to 19 digits, which always fit.
inline bool ParseUnsignedDecimal(const std::string& strText, unsigned long long& nValue)
{
    if (strText.empty() || strText.size() > 19)
        return false;
    nValue = 0;
    for (char c : strText)
    {
        if (c < '0' || c > '9')
            return false;
        nValue = nValue * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
}
} // namespace quillmoor::launchserver
