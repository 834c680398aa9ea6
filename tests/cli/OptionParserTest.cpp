/*
 * Checks the shared command-line parser against the standard options plus four made-up ones:
 * config with short c and a value described as a file name, wait with a value and no description,
 * and the flags json and quiet. Each table case parses an argument list and compares either a
 * one-line rendering of the result or the exact error text. Further cases check that a second
 * parse into the same result keeps nothing of a failed first one, and which standard request a
 * parse or a single argument yields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/OptionParser.h"

using namespace quillmoor::cli;

namespace
{
std::vector<tagOptionRule> Rules()
{
    // The cases below show these answer -h and --help as help, and -V and --version as version.
    std::vector<tagOptionRule> Result = StandardOptions();
    Result.push_back({"config", 'c', true, "a file name"});
    // A short letter of 0 leaves wait with its long form only, and its empty description turns a
    // missing value into 'needs a value'.
    Result.push_back({"wait", 0, true, ""});
    Result.push_back({"json", 0, false, ""});
    Result.push_back({"quiet", 'q', false, ""});
    return Result;
}

// "name=value" for each option and the operands, in one line, so a case reads at a glance.
std::string Render(const tagParsedCommandLine& Parsed)
{
    std::string strText;
    for (const tagParsedOption& Option : Parsed.Options)
        strText += Option.strLong + "=" + Option.strValue + " ";
    // Flags render with an empty value and everything after '|' is an operand: --json -- --quiet -
    // gives "json= | --quiet -".
    strText += "|";
    for (const std::string& strOperand : Parsed.Operands)
        strText += " " + strOperand;
    return strText;
}
} // namespace

TEST(OptionParser, AcceptsTheUsualSpellings)
{
    // The cases cover long, long=value, separate and attached short values, clustered short flags,
    // operands between options, '--' ending the options so that '--quiet' and '-' become operands,
    // an unambiguous prefix, and repeated options kept in their order.
    const struct
    {
        std::vector<std::string> Args;
        std::string strExpected;
    } Cases[] = {
        {{}, "|"},
        {{"--config", "a.ini"}, "config=a.ini |"},
        {{"--config=a.ini"}, "config=a.ini |"},
        {{"-c", "a.ini"}, "config=a.ini |"},
        {{"-ca.ini"}, "config=a.ini |"},
        {{"--config", "--json"}, "config=--json |"}, // a value may look like an option
        {{"-qh"}, "quiet= help= |"},
        {{"NAME", "--json", "OTHER"}, "json= | NAME OTHER"},
        {{"--json", "--", "--quiet", "-"}, "json= | --quiet -"},
        {{"--conf", "x"}, "config=x |"}, // unambiguous abbreviation, as GNU tools take it
        {{"--wait", "StartOK", "--wait=1"}, "wait=StartOK wait=1 |"},
        {{"-V"}, "version= |"},
        {{"--h"}, "help= |"},
    };
    for (const auto& Case : Cases)
    {
        tagParsedCommandLine Parsed;
        std::string strError;
        // Rules() is built afresh for each case; on failure the parser's error text is printed.
        ASSERT_TRUE(ParseCommandLine(Case.Args, Rules(), Parsed, strError)) << strError;
        EXPECT_EQ(Render(Parsed), Case.strExpected);
    }
}

TEST(OptionParser, NamesTheMistake)
{
    // Errors name the option as written: '-qx' names only '-x', '--verbose=3' loses its value, and
    // an empty value after '=' counts as missing.
    const struct
    {
        std::vector<std::string> Args;
        std::string strError;
    } Cases[] = {
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"--verbose=3"}, "unknown option '--verbose'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-qx"}, "unknown option '-x'"},
        {{"--json=yes"}, "--json takes no value"},
        {{"--config"}, "--config needs a file name"},
        {{"--config="}, "--config needs a file name"},
        {{"-c"}, "-c needs a file name"},
        {{"--wait"}, "--wait needs a value"},
    };
    for (const auto& Case : Cases)
    {
        tagParsedCommandLine Parsed;
        std::string strError;
        // The first argument is streamed so a failing case can be told apart.
        EXPECT_FALSE(ParseCommandLine(Case.Args, Rules(), Parsed, strError)) << Case.Args[0];
        EXPECT_EQ(strError, Case.strError);
    }
}

TEST(OptionParser, RepeatedParsesStartAfresh)
{
    tagParsedCommandLine Parsed;
    std::string strError;
    // This parse fails at -x after --json was taken and before operand A; the next parse must show
    // neither of them.
    EXPECT_FALSE(ParseCommandLine({"--json", "-x", "A"}, Rules(), Parsed, strError));
    ASSERT_TRUE(ParseCommandLine({"B", "--json"}, Rules(), Parsed, strError)) << strError;
    EXPECT_EQ(Render(Parsed), "json= | B");
}

TEST(OptionParser, HelpWinsOverVersion)
{
    // Among parsed options help wins over version whatever their order, as the second case shows.
    const struct
    {
        std::vector<std::string> Args;
        EStandardRequest eExpected;
    } Cases[] = {
        {{"--json"}, EStandardRequest::None},
        {{"--version", "--help"}, EStandardRequest::Help},
        {{"-V", "--json"}, EStandardRequest::Version},
    };
    for (const auto& Case : Cases)
    {
        tagParsedCommandLine Parsed;
        std::string strError;
        ASSERT_TRUE(ParseCommandLine(Case.Args, Rules(), Parsed, strError));
        EXPECT_EQ(FindStandardRequest(Parsed), Case.eExpected);
    }
    // StandardRequestOf looks at one argument on its own and matches letter case exactly, so
    // --HELP and the launcher's own -AutoLaunch both give None.
    EXPECT_EQ(StandardRequestOf("-h"), EStandardRequest::Help);
    EXPECT_EQ(StandardRequestOf("--version"), EStandardRequest::Version);
    EXPECT_EQ(StandardRequestOf("-AutoLaunch"), EStandardRequest::None);
    EXPECT_EQ(StandardRequestOf("--HELP"), EStandardRequest::None);
}
