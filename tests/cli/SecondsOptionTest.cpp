// The seconds that --timeout takes in every program: what passes and what is refused.
#include <gtest/gtest.h>

#include "cli/SecondsOption.h"

using namespace quillmoor::cli;

TEST(SecondsOption, Table)
{
    // A text passes with EZeroSeconds::Allowed when bAllowedWithZero is set and with Refused when
    // bAllowedWithoutZero is; dSeconds is its value then. Only plain digits with an optional
    // fraction pass, up to 1e7 ('10000000.5' is refused), and zero passes only when allowed;
    // signs, exponents, spaces, 'inf' and overflowing numbers never pass.
    struct
    {
        const char* szText;
        bool bAllowedWithZero;
        bool bAllowedWithoutZero;
        double dSeconds;
    } const Cases[] = {
        {"30", true, true, 30},
        {"0.5", true, true, 0.5},
        {"10000000", true, true, 1e7},
        {"0", true, false, 0},
        {"0.000", true, false, 0},
        {"10000000.5", false, false, 0},
        {"", false, false, 0},
        {"-1", false, false, 0},
        {"+1", false, false, 0},
        {"1e3", false, false, 0},
        {" 1", false, false, 0},
        {"1.2.3", false, false, 0},
        {".", false, false, 0},
        {"inf", false, false, 0},
        {"99999999999999999999999", false, false, 0},
    };
    for (const auto& Case : Cases)
    {
        for (const EZeroSeconds eZero : {EZeroSeconds::Allowed, EZeroSeconds::Refused})
        {
            const bool bExpected =
                eZero == EZeroSeconds::Allowed ? Case.bAllowedWithZero : Case.bAllowedWithoutZero;
            // -1 shows whether the output was touched: a refused text must leave it as it was, and
            // a passing one must set it to dSeconds.
            double dSeconds = -1;
            EXPECT_EQ(ParseSecondsOption(Case.szText, eZero, dSeconds), bExpected)
                << "'" << Case.szText << "'";
            EXPECT_EQ(dSeconds, bExpected ? Case.dSeconds : -1) << "'" << Case.szText << "'";
        }
    }
}
