/*
 * Whole-string match ignoring A to Z case: "-autolaunchclose" matches -AutoLaunchClose, not
 * -AutoLaunch.
 */
#include "startup/LaunchSwitches.h"

bool IsFirstParameterSwitch(const std::vector<std::string>& Parameters, const char* szSwitch)
{
    if (Parameters.empty() || szSwitch == nullptr)
        return false;
    return FoldAsciiLowerCase(Parameters.front()) == FoldAsciiLowerCase(szSwitch);
}
