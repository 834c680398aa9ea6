/*
 * Turns a list of option rules into getopt_long's short-option string and long-option table, runs
 * getopt_long over a copy of the arguments under a mutex, and sorts each result into a parsed
 * option keyed by its long name, an operand, or a one-line error. Long options return codes from
 * kLongOnlyBase upward, so each code maps straight back to its rule's index, while short letters
 * come back as themselves and are looked up by letter. The remaining functions spot help and
 * version requests and build the standard messages.
 */
#include "cli/OptionParser.h"

#include <getopt.h>

#include <mutex>

#include "cli/Version.h"

namespace quillmoor::cli
{
namespace
{
// getopt_long keeps its state in globals.
std::mutex g_GetoptLock;

// A long option returns this base plus its rule's index, e.g. the third rule (index 2) returns
// 0x102, above any char value a short letter can have, so the two ranges never meet.
constexpr int kLongOnlyBase = 0x100;

// With no wording given, the error reads e.g. "--config needs a value".
std::string NeedsText(const tagOptionRule& Rule)
{
    return Rule.strMissingValue.empty() ? "a value" : Rule.strMissingValue;
}

std::string NameOf(const tagOptionRule& Rule)
{
    return "--" + Rule.strLong;
}
} // namespace

bool ParseCommandLine(const std::vector<std::string>& Args, const std::vector<tagOptionRule>& Rules,
                      tagParsedCommandLine& Parsed, std::string& strError)
{
    // Reset first so results from an earlier call never mix with this one's.
    Parsed = tagParsedCommandLine();

    // Leading '-' returns operands in place, so their order with options is kept;
    // leading ':' tells a missing value apart from an unknown option.
    std::string strShort = "-:";
    // The entries point at the rules' strings through c_str, so Rules must outlive the getopt_long
    // loop.
    std::vector<option> LongOptions;
    for (std::size_t i = 0; i < Rules.size(); ++i)
    {
        const tagOptionRule& Rule = Rules[i];
        const int nValue = kLongOnlyBase + static_cast<int>(i);
        LongOptions.push_back({Rule.strLong.c_str(),
                               Rule.bTakesValue ? required_argument : no_argument, nullptr,
                               nValue});
        // A rule without a short letter can be given only as --name.
        if (Rule.cShort != 0)
        {
            strShort += Rule.cShort;
            if (Rule.bTakesValue)
                strShort += ':';
        }
    }
    // The all-zero entry ends the table for getopt_long.
    LongOptions.push_back({nullptr, 0, nullptr, 0});

    // Linear search by letter; if two rules share a letter, the earlier one wins.
    auto FindShort = [&](int nChar) -> const tagOptionRule* {
        for (const tagOptionRule& Rule : Rules)
            if (Rule.cShort != 0 && Rule.cShort == nChar)
                return &Rule;
        return nullptr;
    };

    // Storage owns the strings that Argv points into; all inserts happen before any data() pointer
    // is taken, so no later growth can move them.
    std::vector<std::string> Storage;
    Storage.reserve(Args.size() + 1);
    // getopt_long starts scanning at index 1, so the arguments must begin there as in a real argv.
    Storage.push_back("program");
    Storage.insert(Storage.end(), Args.begin(), Args.end());
    std::vector<char*> Argv;
    for (std::string& strArg : Storage)
        Argv.push_back(strArg.data());
    // argv is null-terminated by convention.
    Argv.push_back(nullptr);
    const int argc = static_cast<int>(Storage.size());

    // Held until the function returns, covering every read of optind, optarg and optopt.
    std::lock_guard<std::mutex> Guard(g_GetoptLock);
    optind = 0; // a full re-initialisation of glibc's getopt
    // Silences getopt_long's own stderr messages, so strError is the only report.
    opterr = 0;
    for (;;)
    {
        int nLongIndex = -1;
        const int nResult =
            getopt_long(argc, Argv.data(), strShort.c_str(), LongOptions.data(), &nLongIndex);
        if (nResult == -1)
            break;
        // The argument getopt_long just looked at, for messages.
        const std::string strSeen = optind > 0 && optind <= argc ? Argv[optind - 1] : "";
        // Because of the leading '-', each operand comes back as code 1 with optarg pointing at
        // it.
        if (nResult == 1)
        {
            Parsed.Operands.emplace_back(optarg);
            continue;
        }
        if (nResult >= kLongOnlyBase)
        {
            const tagOptionRule& Rule = Rules[static_cast<std::size_t>(nResult - kLongOnlyBase)];
            // "--config=" yields an empty optarg and is refused here; "--config" with nothing
            // after it comes back as ':' instead.
            if (Rule.bTakesValue && optarg != nullptr && optarg[0] == '\0')
            {
                strError = NameOf(Rule) + " needs " + NeedsText(Rule);
                return false;
            }
            // An option without a value is stored with an empty string.
            Parsed.Options.push_back({Rule.strLong, optarg != nullptr ? optarg : ""});
            continue;
        }
        // ':' means a required value is missing; optopt then holds the long code or the short
        // letter.
        if (nResult == ':')
        {
            const tagOptionRule* pRule =
                optopt >= kLongOnlyBase ? &Rules[static_cast<std::size_t>(optopt - kLongOnlyBase)]
                                        : FindShort(optopt);
            if (pRule == nullptr)
            {
                strError = "unknown option '" + strSeen + "'";
                return false;
            }
            // A short letter gives "-c needs a file name", a long option "--config needs a file
            // name".
            strError =
                (optopt >= kLongOnlyBase ? NameOf(*pRule) : std::string("-") + pRule->cShort) +
                " needs " + NeedsText(*pRule);
            return false;
        }
        if (nResult == '?')
        {
            if (optopt >= kLongOnlyBase)
            {
                // A known long option that takes no value was given "--name=value".
                strError = NameOf(Rules[static_cast<std::size_t>(optopt - kLongOnlyBase)]) +
                           " takes no value";
                return false;
            }
            // Non-zero optopt is an unknown short letter; zero means an unknown long option.
            if (optopt != 0)
                strError = "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
            else
            {
                // The name is cut at '=', so "--color=auto" reports "unknown option '--color'";
                // with no '=', npos keeps the whole argument.
                const std::size_t nEquals = strSeen.find('=');
                const std::string strName = strSeen.substr(0, nEquals);
                strError = "unknown option '" + strName + "'";
            }
            return false;
        }
        // Any other code is a short letter, mapped back to its rule so the stored name is the long
        // one.
        const tagOptionRule* pRule = FindShort(nResult);
        if (pRule == nullptr)
        {
            strError = "unknown option '-" + std::string(1, static_cast<char>(nResult)) + "'";
            return false;
        }
        Parsed.Options.push_back({pRule->strLong, optarg != nullptr ? optarg : ""});
    }
    // Whatever follows "--" is an operand, even when it looks like an option.
    for (int i = optind; i < argc; ++i)
        Parsed.Operands.emplace_back(Argv[static_cast<std::size_t>(i)]);
    return true;
}

std::string UnexpectedOperand(const std::string& strOperand)
{
    return "unexpected argument '" + strOperand + "'";
}

std::vector<tagOptionRule> StandardOptions()
{
    return {{"help", 'h', false, ""}, {"version", 'V', false, ""}};
}

// Help returns at once while version is only remembered, so help wins in any order: "-V -h" gives
// Help.
EStandardRequest FindStandardRequest(const tagParsedCommandLine& Parsed)
{
    EStandardRequest eRequest = EStandardRequest::None;
    for (const tagParsedOption& Option : Parsed.Options)
    {
        if (Option.strLong == "help")
            return EStandardRequest::Help;
        if (Option.strLong == "version")
            eRequest = EStandardRequest::Version;
    }
    return eRequest;
}

// Only exact matches count: "-hV" or "--help=x" give None.
EStandardRequest StandardRequestOf(const std::string& strArgument)
{
    if (strArgument == "-h" || strArgument == "--help")
        return EStandardRequest::Help;
    if (strArgument == "-V" || strArgument == "--version")
        return EStandardRequest::Version;
    return EStandardRequest::None;
}

std::string VersionLine(const std::string& strProgram)
{
    return strProgram + " " + kQuillmoorVersion + "\n";
}
} // namespace quillmoor::cli
