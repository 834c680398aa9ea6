// The stages' numbers are published in the start-state block and their names
// are what the window shows and scripts type: both are fixed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/LaunchStage.h"

namespace
{
// Stage values run 0 to 5 with no gaps. The static_assert makes the table cover every stage.
// Out-of-range values name as empty, and the list joins the names with ", ".
TEST(LaunchStage, NamesAndParsesEveryStage)
{
    const struct
    {
        int32_t nStage;
        int32_t nValue;
        const char* szName;
    } kStages[] = {
        {LaunchStage::NotYetReady, 0, "NotYetReady"}, {LaunchStage::WaitToStart, 1, "WaitToStart"},
        {LaunchStage::Starting, 2, "Starting"},       {LaunchStage::StartOK, 3, "StartOK"},
        {LaunchStage::Closing, 4, "Closing"},         {LaunchStage::ClosedOK, 5, "ClosedOK"},
    };
    static_assert(sizeof(kStages) / sizeof(kStages[0]) == kLaunchStageCount);
    for (const auto& Stage : kStages)
    {
        SCOPED_TRACE(Stage.szName);
        EXPECT_EQ(Stage.nStage, Stage.nValue);
        EXPECT_EQ(GetLaunchStageName(Stage.nStage), Stage.szName);
        int32_t nStage = -1;
        EXPECT_TRUE(ParseLaunchStage(Stage.szName, nStage));
        EXPECT_EQ(nStage, Stage.nValue);
    }
    EXPECT_EQ(GetLaunchStageName(6), "");
    EXPECT_EQ(GetLaunchStageName(-1), "");
    EXPECT_EQ(GetLaunchStageNameList(),
              "NotYetReady, WaitToStart, Starting, StartOK, Closing, ClosedOK");
}

// Names match in any letter case. Numbers must be plain decimal 0 to 5, with no sign, leading
// zero, padding, fraction or trailing text. On failure the output keeps its earlier value (42).
TEST(LaunchStage, ParsesLetterCaseAndNumbersOnly)
{
    struct tagCase
    {
        const char* szText;
        bool bOk;
        int32_t nStage;
    };
    const tagCase kCases[] = {
        {"startok", true, 3}, {"STARTOK", true, 3}, {"closedOk", true, 5},  {"0", true, 0},
        {"5", true, 5},       {"6", false, 0},      {"-1", false, 0},       {"03", false, 0},
        {"", false, 0},       {"Start", false, 0},  {"StartOK ", false, 0}, {"StartOKx", false, 0},
        {"3.0", false, 0},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE(Case.szText);
        int32_t nStage = 42;
        EXPECT_EQ(ParseLaunchStage(Case.szText, nStage), Case.bOk);
        EXPECT_EQ(nStage, Case.bOk ? Case.nStage : 42);
    }
}
} // namespace
