/*
 * Tests IsFirstParameterSwitch, which checks whether the first command-line parameter, and only
 * that one, equals a switch once both are folded. It also tests FoldAsciiLowerCase, which lowers
 * only the letters A to Z and leaves every other byte as it is.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/LaunchSwitches.h"

namespace
{

// One row holds the parameters, the switch being asked about and the expected answer.
struct tagSwitchCase
{
    std::vector<std::string> Parameters;
    const char* szSwitch;
    bool bExpected;
};

TEST(LaunchSwitches, FirstParameterMatchesOnlyAWholeSwitchIgnoringAsciiCase)
{
    // The embedded-NUL case is 13 bytes long, so a comparison that stopped at the NUL would accept
    // it wrongly; the whole string has to match.
    const tagSwitchCase Cases[] = {
        {{"-AutoLaunch"}, kSwitchAutoLaunch, true},
        {{"-autolaunch"}, kSwitchAutoLaunch, true},
        {{"-AUTOLAUNCH"}, kSwitchAutoLaunch, true},
        {{"-autolaunchclose"}, kSwitchAutoLaunchClose, true},
        {{"-AUTOLAUNCHCLOSE"}, kSwitchAutoLaunchClose, true},
        {{"-AutoLaunchClose", "-AutoLaunch"}, kSwitchAutoLaunchClose, true},
        // Neither switch matches the other.
        {{"-AutoLaunchClose"}, kSwitchAutoLaunch, false},
        {{"-AutoLaunch"}, kSwitchAutoLaunchClose, false},
        // Only the whole parameter counts.
        {{"-AutoLaunchX"}, kSwitchAutoLaunch, false},
        {{"-AutoLaunch "}, kSwitchAutoLaunch, false},
        {{"-AutoLaunc"}, kSwitchAutoLaunch, false},
        {{"AutoLaunch"}, kSwitchAutoLaunch, false},
        {{"/AutoLaunch"}, kSwitchAutoLaunch, false},
        {{std::string("-AutoLaunch\0x", 13)}, kSwitchAutoLaunch, false},
        // Only the first parameter counts.
        {{"x", "-AutoLaunch"}, kSwitchAutoLaunch, false},
        {{"", "-AutoLaunchClose"}, kSwitchAutoLaunchClose, false},
        {{}, kSwitchAutoLaunch, false},
    };
    for (const tagSwitchCase& Case : Cases)
    {
        // Each parameter is shown in brackets so that empty parameters and trailing spaces are
        // visible in a failure message.
        std::string strShown;
        for (const std::string& strParameter : Case.Parameters)
            strShown += "[" + strParameter + "]";
        EXPECT_EQ(IsFirstParameterSwitch(Case.Parameters, Case.szSwitch), Case.bExpected)
            << strShown << " against " << Case.szSwitch;
    }
}

TEST(LaunchSwitches, FoldingTouchesOnlyAToZ)
{
    EXPECT_EQ(FoldAsciiLowerCase("-AutoLaunch"), "-autolaunch");
    // The characters @, [, ` and { sit just outside A to Z and a to z in ASCII, so they test both
    // ends of the folded range.
    EXPECT_EQ(FoldAsciiLowerCase("AZaz@[`{"), "azaz@[`{");
    // Bytes of other characters (here "Ä" in UTF-8 and Latin-1) are left alone.
    EXPECT_EQ(FoldAsciiLowerCase("\xC3\x84Z"), "\xC3\x84z");
    EXPECT_EQ(FoldAsciiLowerCase("\xC4"), "\xC4");
}

} // namespace
