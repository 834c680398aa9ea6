// The command line: which subcommand, which options go with it, the defaults,
// and the message for each mistake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/CtlOptions.h"

using namespace quillmoor::ctl;

namespace
{
// One accepted command line and every field it must set. The config file and node name are checked
// against their defaults in every case.
struct tagGoodCase
{
    std::vector<std::string> Args;
    ECtlCommand eCommand;
    double dTimeout;
    std::vector<std::string> Names;
    bool bAll;
    bool bExit;
    bool bJson;
    bool bWatch;
};

// With no --timeout, check and status default to 5 seconds and close and exit default to 30.
// --timeout takes its value either as the next argument or after '='. Options may come before the
// subcommand or after it, and an argument after "--" is read as a server name.
TEST(CtlOptions, ReadsEachSubcommandWithItsOptions)
{
    const tagGoodCase kCases[] = {
        {{"check"}, ECtlCommand::Check, 5, {}, false, false, false, false},
        {{"--json", "check"}, ECtlCommand::Check, 5, {}, false, false, true, false},
        {{"status", "--watch", "--timeout", "60"},
         ECtlCommand::Status,
         60,
         {},
         false,
         false,
         false,
         true},
        {{"status", "--json", "--timeout=0.5"},
         ECtlCommand::Status,
         0.5,
         {},
         false,
         false,
         true,
         false},
        {{"status", "Gate", "Store@Zone1", "--watch"},
         ECtlCommand::Status,
         5,
         {"Gate", "Store@Zone1"},
         false,
         false,
         false,
         true},
        {{"close", "--all"}, ECtlCommand::Close, 30, {}, true, false, false, false},
        {{"close", "Gate", "Store@Zone1", "--exit"},
         ECtlCommand::Close,
         30,
         {"Gate", "Store@Zone1"},
         false,
         true,
         false,
         false},
        {{"exit", "--all", "--timeout", "2"}, ECtlCommand::Exit, 2, {}, true, false, false, false},
        {{"exit", "--", "Gate"}, ECtlCommand::Exit, 30, {"Gate"}, false, false, false, false},
    };
    for (const tagGoodCase& Case : kCases)
    {
        // front() may be an option such as --json rather than the subcommand, so the trace names
        // the first argument as given.
        SCOPED_TRACE(Case.Args.front() + " ...");
        tagCtlOptions Options;
        std::string strError;
        ASSERT_TRUE(ParseCtlOptions(Case.Args, Options, strError)) << strError;
        EXPECT_EQ(Options.eCommand, Case.eCommand);
        EXPECT_DOUBLE_EQ(Options.dTimeoutSeconds, Case.dTimeout);
        EXPECT_EQ(Options.Names, Case.Names);
        EXPECT_EQ(Options.bAll, Case.bAll);
        EXPECT_EQ(Options.bExit, Case.bExit);
        EXPECT_EQ(Options.bJson, Case.bJson);
        EXPECT_EQ(Options.bWatch, Case.bWatch);
        // None of these cases gives -c, --config or --name, so both fields must keep their
        // defaults.
        EXPECT_EQ(Options.strConfigFile, "Quillmoor.ini");
        EXPECT_EQ(Options.strNodeName, "Operator");
    }
}

TEST(CtlOptions, ConfigAndNameReplaceTheDefaults)
{
    tagCtlOptions Options;
    std::string strError;
    // -c is the short form of --config, and both options are given here before the subcommand.
    ASSERT_TRUE(ParseCtlOptions({"-c", "/etc/quillmoor/Quillmoor.ini", "--name", "Ops2", "check"},
                                Options, strError))
        << strError;
    EXPECT_EQ(Options.strConfigFile, "/etc/quillmoor/Quillmoor.ini");
    EXPECT_EQ(Options.strNodeName, "Ops2");
}

// The instance comes from --instance, else QUILLMOOR_INSTANCE; --config is
// told apart from the default so that it still wins over the instance's folder.
TEST(CtlOptions, InstanceFromTheOptionOrTheVariable)
{
    struct tagCase
    {
        std::vector<std::string> Args;
        const char* szVariable;
        const char* szInstance; // null: refused
        bool bHasConfig;
    };
    // The fourth argument stands for QUILLMOOR_INSTANCE, where null means unset. An unset variable
    // gives an empty instance, while a set but empty one is refused. --instance wins over the
    // variable, and a variable that is not a valid name is not checked when --instance is given.
    // bHasConfig turns true whenever -c appears, even with the default file name.
    const tagCase kCases[] = {
        {{"check"}, nullptr, "", false},
        {{"check"}, "staging", "staging", false},
        {{"status", "--instance", "test"}, "staging", "test", false},
        {{"status", "--instance=test", "-c", "Quillmoor.ini"}, "bad.name", "test", true},
        {{"check"}, "", nullptr, false},
        {{"check", "--instance", "a/b"}, nullptr, nullptr, false},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE(Case.Args.back() + ", variable " +
                     (Case.szVariable != nullptr ? Case.szVariable : "unset"));
        tagCtlOptions Options;
        std::string strError;
        const bool bOk = ParseCtlOptions(Case.Args, Options, strError, Case.szVariable);
        ASSERT_EQ(bOk, Case.szInstance != nullptr) << strError;
        if (!bOk)
        {
            // A refused name gets the same phrase whether it came from --instance or from the
            // variable.
            EXPECT_NE(strError.find("is not an instance name"), std::string::npos) << strError;
            continue;
        }
        EXPECT_EQ(Options.strInstance, Case.szInstance);
        EXPECT_EQ(Options.bHasConfig, Case.bHasConfig);
    }
}

TEST(CtlOptions, HelpAndVersionNeedNoSubcommand)
{
    // These succeed without a subcommand, and each must set bHelp or bVersion.
    for (const char* szArg : {"-h", "--help", "-V", "--version"})
    {
        tagCtlOptions Options;
        std::string strError;
        EXPECT_TRUE(ParseCtlOptions({szArg}, Options, strError)) << szArg << ": " << strError;
        EXPECT_TRUE(Options.bHelp || Options.bVersion);
    }
}

TEST(CtlOptions, EachMistakeIsNamed)
{
    const struct
    {
        std::vector<std::string> Args;
        const char* szError;
    } kCases[] = {
        {{}, "no subcommand: give check, status, close, exit or retry"},
        {{"start"}, "unknown subcommand 'start' (check, status, close, exit or retry)"},
        {{"check", "Gate"}, "unexpected argument 'Gate'"},
        {{"close"}, "close needs --all or the names of the servers"},
        {{"exit", "--all", "Gate"}, "give --all or the servers' names, not both"},
        {{"check", "--watch"}, "--watch goes with status, not with check"},
        {{"close", "--all", "--json"}, "--json goes with check and status, not with close"},
        {{"exit", "--all", "--exit"}, "--exit goes with close, not with exit"},
        {{"status", "--all"}, "--all goes with close and exit, not with status"},
        {{"check", "--timeout", "0"}, "--timeout: '0' is not a number of seconds above 0"},
        {{"check", "--timeout", "-1"}, "--timeout: '-1' is not a number of seconds above 0"},
        {{"check", "--timeout", "1e3"}, "--timeout: '1e3' is not a number of seconds above 0"},
        {{"check", "--name", "Ops,2"}, "--name: 'Ops,2' is not a node name"},
        {{"check", "--name", ""}, "--name needs a node name"},
        {{"check", "--config"}, "--config needs a file name"},
        {{"check", "--frobnicate"}, "unknown option '--frobnicate'"},
    };
    for (const auto& Case : kCases)
    {
        // For the empty argument list the trace is an empty string. Each argument is followed by
        // one space.
        std::string strArgs;
        for (const auto& strArg : Case.Args)
            strArgs += strArg + " ";
        SCOPED_TRACE(strArgs);
        tagCtlOptions Options;
        std::string strError;
        EXPECT_FALSE(ParseCtlOptions(Case.Args, Options, strError));
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with szError. Any further detail after that prefix still passes.
        EXPECT_EQ(strError.rfind(Case.szError, 0), 0u) << strError;
    }
}
} // namespace
