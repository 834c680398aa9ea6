/*
 * Tests SplitCommandLine and FindShellOperator on tables of cases. SplitCommandLine turns a line
 * into words using shell-style quotes and backslashes but no expansion. On an unclosed quote or a
 * trailing backslash it returns false and fills in a message. FindShellOperator returns the
 * unquoted shell operator a line contains, or an empty string when there is none.
 */
#include <gtest/gtest.h>

#include "launchserver/CommandSplit.h"

using namespace quillmoor::launchserver;

namespace
{
struct tagSplitCase
{
    const char* szText;
    std::vector<std::string> Expected;
};

TEST(CommandSplit, SplitsLikeAShellWithoutExpanding)
{
    // Adjacent quoted and bare parts join into one word, so "x'y z'w" gives "xy zw". Inside double
    // quotes a backslash before a quote, a backslash or a dollar sign is dropped, but before "n"
    // it stays. Single quotes keep every backslash.
    const tagSplitCase kCases[] = {
        {"/usr/bin/python3 -m http.server 8101 --bind 127.0.0.1",
         {"/usr/bin/python3", "-m", "http.server", "8101", "--bind", "127.0.0.1"}},
        {"  a \t b  ", {"a", "b"}},
        {"", {}},
        {"'a b' c", {"a b", "c"}},
        {"\"a b\" \"\"", {"a b", ""}},
        {"x'y z'w", {"xy zw"}},
        {R"("say \"hi\" \\ \$HOME \n")", {R"(say "hi" \ $HOME \n)"}},
        {R"('no \escape')", {R"(no \escape)"}},
        {R"(a\ b c)", {"a b", "c"}},
        {"$HOME *.log ~", {"$HOME", "*.log", "~"}},
    };
    for (const tagSplitCase& testCase : kCases)
    {
        std::vector<std::string> words;
        std::string strError;
        EXPECT_TRUE(SplitCommandLine(testCase.szText, words, strError))
            << testCase.szText << ": " << strError;
        EXPECT_EQ(words, testCase.Expected) << testCase.szText;
    }
}

// What a shell would run as two commands, a pipe or a redirection is, split
// here, handed to the program as words: the configuration check warns of it.
TEST(CommandSplit, FindsTheShellOperatorsThatStandUnquoted)
{
    // An empty expected text means no operator. "||", "&&" and ">>" come back whole, "2>log"
    // reports ">", and operators inside quotes or after a backslash are not counted.
    const struct
    {
        const char* szText;
        const char* szOperator;
    } kCases[] = {
        {"/usr/bin/redis-server /etc/redis.conf", ""},
        {"server;echo done", ";"},
        {"server | tee log", "|"},
        {"a || b", "||"},
        {"a && b", "&&"},
        {"server &", "&"},
        {"server >> log", ">>"},
        {"server 2>log", ">"},
        {"server < in", "<"},
        {"server --at `date`", "`"},
        {"server --at $(date)", "$("},
        {"grep 'a|b;c' \"x > y\" \\; \"\\\"|\"", ""},
        {"$HOME *.log", ""},
    };
    for (const auto& Case : kCases)
        EXPECT_EQ(FindShellOperator(Case.szText), Case.szOperator) << Case.szText;
}

TEST(CommandSplit, RefusesUnclosedQuotesAndTrailingBackslash)
{
    // Columns count from 1, so in "a 'b" the quote is at column 3. An escaped quote inside double
    // quotes does not close them, so the third case fails at the opening quote's column.
    const struct
    {
        const char* szText;
        const char* szError;
    } kCases[] = {
        {"a 'b", "unclosed single quote at column 3"},
        {"a \"b", "unclosed double quote at column 3"},
        {"a \"b\\\"", "unclosed double quote at column 3"},
        {"a \\", "backslash at the end of the line"},
    };
    for (const auto& testCase : kCases)
    {
        std::vector<std::string> words;
        std::string strError;
        EXPECT_FALSE(SplitCommandLine(testCase.szText, words, strError)) << testCase.szText;
        EXPECT_EQ(strError, testCase.szError) << testCase.szText;
    }
}
} // namespace
