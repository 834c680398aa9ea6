/*
 * Checks that OutputDebugLine writes each call to standard error as exactly one line. A trailing
 * LF or CRLF becomes the single final newline. An inner newline, ESC, NUL and DEL are written as
 * \xNN escapes, while tab and bytes above 0x7f pass unchanged. The second test turns on
 * SetDebugOutputTimes and expects a date and millisecond time in front of the same escaped text,
 * then turns it off again. Every call runs inside its own CStderrCapture, whose Finish returns
 * what was written.
 */
#include "platform/DebugOutput.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformFixture.h"

using namespace platformtest;

namespace
{
// One input text and the exact bytes expected on standard error for it.
struct tagLineCase
{
    std::string m_strText;
    std::string m_strWritten;
};

TEST(DebugOutputTest, EachCallWritesExactlyOneLine)
{
    // The NUL case builds its std::string with an explicit length of 8, so the bytes after the
    // zero byte still reach the call.
    const std::vector<tagLineCase> cases = {
        {"MapViewOfFile failed!", "MapViewOfFile failed!\n"},
        {"ends in a newline\n", "ends in a newline\n"},
        {"ends in CRLF\r\n", "ends in CRLF\n"},
        {"", "\n"},
        {"two\nlines", "two\\x0alines\n"},
        {"\x1b[31mred", "\\x1b[31mred\n"},
        {"tab\tkept", "tab\tkept\n"},
        {std::string("nul\0byte", 8), "nul\\x00byte\n"},
        {"del\x7f", "del\\x7f\n"},
        {"caf\xc3\xa9", "caf\xc3\xa9\n"},
    };
    for (const tagLineCase& lineCase : cases)
    {
        // A fresh capture for each case keeps one case's output out of the next case's comparison.
        CStderrCapture capture;
        OutputDebugLine(lineCase.m_strText);
        EXPECT_EQ(capture.Finish(), lineCase.m_strWritten);
    }
}

// The launcher's lines carry the time in front; the text after it is the same
// line, diagnostics kept word for word.
TEST(DebugOutputTest, TimesGoInFrontOfTheSameLine)
{
    // Group 1 is the text after the timestamp and its one blank. The anchored trailing \n demands
    // exactly one final newline.
    const std::regex Timed(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*)\n$)");
    const std::vector<tagLineCase> cases = {
        {"Create file mapping failed!", "Create file mapping failed!"},
        {"two\nlines\r\n", "two\\x0alines"},
    };
    // The time setting stays on across calls until switched off, so it is reset before the last
    // check, which also shows the prefix is gone.
    SetDebugOutputTimes(true);
    for (const tagLineCase& lineCase : cases)
    {
        CStderrCapture capture;
        OutputDebugLine(lineCase.m_strText);
        const std::string strLine = capture.Finish();
        std::smatch Match;
        EXPECT_TRUE(std::regex_match(strLine, Match, Timed)) << strLine;
        // When the regex fails, Match holds no groups, so an empty string is compared instead of
        // reading a missing group.
        EXPECT_EQ(Match.size() == 2 ? Match[1].str() : std::string(), lineCase.m_strWritten);
    }
    SetDebugOutputTimes(false);
    CStderrCapture capture;
    OutputDebugLine("MapViewOfFile failed!");
    EXPECT_EQ(capture.Finish(), "MapViewOfFile failed!\n");
}
} // namespace
