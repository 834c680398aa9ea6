// A launch server's detail as quillmoor-ctl prints it: spaced words, times
// with their age, the server's own lines behind a bar, and nothing a reply
// holds can break a line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ctl/DetailText.h"

using namespace quillmoor::ctl;

namespace
{
// 2026-01-02 10:11:12.345 UTC
constexpr int64_t kThen = 1767348672345;

class DetailText : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(DetailText, EachFieldIsOneLineInWordsAndTimesComeWithTheirAge)
{
    const quillmoor::protocol::DetailFields Detail = {
        {"state", "5"},
        {"state_name", "Closed"},
        {"state_since", "1767348672345"},
        {"last_failure", "exited with code 3"},
        {"last_failure_at", "1767348672000"},
        {"last_output", "starting\nport 8102 \x1b[31mbusy \"db\"\n"},
        {"status", "tab\there \"quoted\""},
        {"next_key", "not a time: 12x\nsecond line"},
    };
    EXPECT_EQ(FormatDetailLines(Detail, "  ", kThen + 185'000),
              "  state since: 2026-01-02 10:11:12.345 (3 min 5 s ago)\n"
              "  last failure: exited with code 3\n"
              "  last failure at: 2026-01-02 10:11:12.000 (3 min 5 s ago)\n"
              "  last output: | starting\n"
              "  last output: | port 8102 \\x1b[31mbusy \"db\"\n"
              "  status: tab\\there \\\"quoted\\\"\n"
              "  next key: not a time: 12x\\nsecond line\n");
}

// Every server's output reads the same, whether it kept one line or many,
// ended with a newline or not.
TEST_F(DetailText, ServerOutputIsAlwaysBehindABar)
{
    const struct
    {
        const char* szOutput;
        const char* szShown;
    } kCases[] = {
        {"giving up", "  last output: | giving up\n"},
        {"giving up\n", "  last output: | giving up\n"},
        {"say \"no\"\r\n", "  last output: | say \"no\"\\r\n"},
        {"a\n\nb", "  last output: | a\n  last output: | \n  last output: | b\n"},
    };
    for (const auto& Case : kCases)
        EXPECT_EQ(FormatDetailLines({{"last_output", Case.szOutput}}, "  ", kThen), Case.szShown)
            << Case.szOutput;
}

TEST(FormatAge, TheLargerTwoUnits)
{
    const struct
    {
        double dSeconds;
        const char* szText;
    } kCases[] = {
        {-3, "0.0 s"},
        {0.42, "0.4 s"},
        {12.6, "13 s"},
        {59.4, "59 s"},
        {185, "3 min 5 s"},
        {3600 * 5 + 61, "5 h 1 min"},
        {86400 * 2 + 3600 * 4, "2 d 4 h"},
    };
    for (const auto& Case : kCases)
        EXPECT_EQ(FormatAge(Case.dSeconds), Case.szText) << Case.dSeconds;
}
} // namespace
