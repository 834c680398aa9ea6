// One command-line parser for every Quillmoor program: GNU-style options
// (getopt_long underneath) with messages that name the option.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cli
{
struct tagOptionRule
{
    std::string strLong;         // "config", used as "--config"
    char cShort = 0;             // 'c' for "-c", 0 for none
    bool bTakesValue = false;    //
    std::string strMissingValue; // what the error names: "a file name"; "a value" when empty
};

struct tagParsedOption
{
    std::string strLong; // always the long name, also when given by its short letter
    std::string strValue;
};

struct tagParsedCommandLine
{
    std::vector<tagParsedOption> Options; // in the order given
    std::vector<std::string> Operands;    // everything that is no option, in order
};

// Parses Args (the arguments after the program's name). Options may stand
// anywhere, "--" ends them, "--name=value" and "-cVALUE" work as usual.
// On a mistake, returns false with a one-line message such as
// "unknown option '--verbose'" or "--config needs a file name".
bool ParseCommandLine(const std::vector<std::string>& Args, const std::vector<tagOptionRule>& Rules,
                      tagParsedCommandLine& Parsed, std::string& strError);

// The message for an operand that a program takes none of (or no more of).
std::string UnexpectedOperand(const std::string& strOperand);

// -h/--help and -V/--version, which every program answers alike.
std::vector<tagOptionRule> StandardOptions();

enum class EStandardRequest
{
    None,
    Help,
    Version,
};

// Whether a parsed command line asks for help or the version; help wins.
EStandardRequest FindStandardRequest(const tagParsedCommandLine& Parsed);

// "-h", "--help", "-V", "--version" as one argument on its own.
EStandardRequest StandardRequestOf(const std::string& strArgument);

// "PROGRAM VERSION\n", the line every program prints for --version.
std::string VersionLine(const std::string& strProgram);
} // namespace quillmoor::cli
