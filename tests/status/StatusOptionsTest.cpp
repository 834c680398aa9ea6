/*
 * Checks how the status tool parses command lines into tagStatusOptions. The cases cover defaults,
 * the separate and = forms of valued options, and how an instance (from --instance or the variable
 * argument) picks the start-state and progress block names. Each refused command line must leave
 * an error naming the offending option or value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/StatusOptions.h"

using namespace quillmoor::status;

namespace
{
TEST(StatusOptions, AcceptsWhatScriptsWrite)
{
    tagStatusOptions Options;
    std::string strError;

    ASSERT_TRUE(ParseStatusOptions({}, Options, strError)) << strError;
    EXPECT_EQ(Options.strBlockName, "Global\\_Quillmoor_StartState");
    EXPECT_EQ(Options.strPosixName, "/_Quillmoor_StartState");
    EXPECT_FALSE(Options.bWatch || Options.bWait || Options.bJson || Options.bHasTimeout);
    EXPECT_EQ(Options.nIntervalMs, 50);

    // A lower-case stage name is accepted and maps to 3, and -q sets quiet.
    ASSERT_TRUE(ParseStatusOptions({"--wait", "startok", "--timeout", "0.3", "--json", "-q"},
                                   Options, strError))
        << strError;
    EXPECT_TRUE(Options.bWait);
    EXPECT_EQ(Options.nWaitStage, 3);
    EXPECT_TRUE(Options.bHasTimeout);
    EXPECT_DOUBLE_EQ(Options.dTimeoutSeconds, 0.3);
    EXPECT_TRUE(Options.bJson);
    EXPECT_TRUE(Options.bQuiet);

    // The = forms work, and a leading slash on --block is dropped from strBlockName but restored
    // in the POSIX name.
    ASSERT_TRUE(ParseStatusOptions({"--watch", "--interval=10", "--timeout=2", "--block=/qm_test"},
                                   Options, strError))
        << strError;
    EXPECT_TRUE(Options.bWatch);
    EXPECT_EQ(Options.nIntervalMs, 10);
    EXPECT_DOUBLE_EQ(Options.dTimeoutSeconds, 2);
    EXPECT_EQ(Options.strBlockName, "qm_test");
    EXPECT_EQ(Options.strPosixName, "/qm_test");

    ASSERT_TRUE(ParseStatusOptions({"--block", "Global\\qm_other", "--wait", "5", "--watch"},
                                   Options, strError))
        << strError;
    EXPECT_EQ(Options.strPosixName, "/qm_other");
    EXPECT_EQ(Options.nWaitStage, 5);
    EXPECT_TRUE(Options.bWatch && Options.bWait);

    // An unknown option is refused even though --help follows it.
    ASSERT_TRUE(ParseStatusOptions({"--bogus-but-help-first", "--help"}, Options, strError) ==
                false);
    // --help lets --timeout pass without --wait, which is otherwise refused (see the needs --wait
    // case below).
    ASSERT_TRUE(ParseStatusOptions({"--timeout", "1", "--help"}, Options, strError)) << strError;
    EXPECT_TRUE(Options.bHelp);
}

// The instance picks both blocks; a block named outright stays what it names.
TEST(StatusOptions, InstanceChoosesTheBlocksOfItsLauncher)
{
    struct tagCase
    {
        std::vector<std::string> Args;
        const char* szVariable;
        const char* szStartState;
        const char* szProgress;
    };
    // No variable gives the base names, and a variable value is appended after a dash. --instance
    // overrides the variable. --block fixes only the start-state name, and --progress-block fixes
    // only the progress name.
    const tagCase kCases[] = {
        {{}, nullptr, "/_Quillmoor_StartState", "/_Quillmoor_Progress"},
        {{}, "staging", "/_Quillmoor_StartState-staging", "/_Quillmoor_Progress-staging"},
        {{"--instance", "test"},
         "staging",
         "/_Quillmoor_StartState-test",
         "/_Quillmoor_Progress-test"},
        {{"--instance=test", "--block", "qm_mine"},
         nullptr,
         "/qm_mine",
         "/_Quillmoor_Progress-test"},
        {{"--progress-block", "qm_p"}, "staging", "/_Quillmoor_StartState-staging", "/qm_p"},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE(Case.szStartState);
        tagStatusOptions Options;
        std::string strError;
        ASSERT_TRUE(ParseStatusOptions(Case.Args, Options, strError, Case.szVariable)) << strError;
        EXPECT_EQ(Options.strPosixName, Case.szStartState);
        EXPECT_EQ(Options.strProgressPosixName, Case.szProgress);
    }

    tagStatusOptions Options;
    std::string strError;
    // An empty variable value, unlike a null one, is refused, and the error quotes the variable
    // and its value.
    EXPECT_FALSE(ParseStatusOptions({}, Options, strError, ""));
    EXPECT_NE(strError.find("QUILLMOOR_INSTANCE: ''"), std::string::npos) << strError;
    EXPECT_FALSE(ParseStatusOptions({"--instance", "a.b"}, Options, strError, "staging"));
    EXPECT_NE(strError.find("--instance: 'a.b'"), std::string::npos) << strError;
    // With --help, the instance value is not checked.
    EXPECT_TRUE(ParseStatusOptions({"--help"}, Options, strError, "a.b")) << strError;
}

TEST(StatusOptions, RefusesBadCommandLinesNamingTheOption)
{
    struct tagCase
    {
        std::vector<std::string> Args;
        const char* szMentions;
    };
    // Refused cases: --wait without a value, an unknown or out-of-range stage, and a timeout that
    // is not a plain finite non-negative decimal or is too large. Intervals of 0 and 60001 ms are
    // refused, as are --timeout or --interval without --wait or --watch, block names with a slash,
    // empty after the prefix, .. or 300 bytes long, a value on --json, stray words, and --quiet
    // with --watch.
    const tagCase kCases[] = {
        {{"--wait"}, "--wait"},
        {{"--wait", "Running"}, "'Running'"},
        {{"--wait", "6"}, "'6'"},
        {{"--wait", "1", "--timeout", "abc"}, "--timeout"},
        {{"--wait", "1", "--timeout", "-1"}, "--timeout"},
        {{"--wait", "1", "--timeout", "inf"}, "--timeout"},
        {{"--wait", "1", "--timeout", "1e3"}, "--timeout"},
        {{"--wait", "1", "--timeout", "99999999"}, "--timeout"},
        {{"--watch", "--interval", "0"}, "--interval"},
        {{"--watch", "--interval", "60001"}, "--interval"},
        {{"--watch", "--interval", "x"}, "--interval"},
        {{"--timeout", "1"}, "needs --wait or --watch"},
        {{"--interval", "10"}, "needs --wait or --watch"},
        {{"--block", "a/b"}, "--block"},
        {{"--block", "/"}, "--block"},
        {{"--block", "Global\\"}, "--block"},
        {{"--block", ".."}, "--block"},
        {{"--block", std::string(300, 'x')}, "--block"},
        {{"--json=yes"}, "--json takes no value"},
        {{"--frobnicate"}, "'--frobnicate'"},
        {{"status"}, "'status'"},
        {{"--watch", "--quiet"}, "--quiet"},
    };
    for (const tagCase& Case : kCases)
    {
        // The last argument labels each case in failure output.
        SCOPED_TRACE(Case.Args.back());
        tagStatusOptions Options;
        std::string strError;
        EXPECT_FALSE(ParseStatusOptions(Case.Args, Options, strError));
        EXPECT_NE(strError.find(Case.szMentions), std::string::npos) << strError;
    }
}
} // namespace
