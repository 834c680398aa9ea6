#include "platform/DebugOutput.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PlatformFixture.h"

using namespace platformtest;

namespace
{
struct tagLineCase
{
    std::string m_strText;
    std::string m_strWritten;
};

TEST(DebugOutputTest, EachCallWritesExactlyOneLine)
{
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
        CStderrCapture capture;
        OutputDebugLine(lineCase.m_strText);
        EXPECT_EQ(capture.Finish(), lineCase.m_strWritten);
    }
}
} // namespace
