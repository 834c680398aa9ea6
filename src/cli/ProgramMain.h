// The frame that quillmoor-status's and quillmoor-ctl's main share: the
// arguments as strings, a mistake on the command line (exit 2, naming the
// program), -h and -V (exit 0), and an exception that escapes (exit 1, with
// its message).
#pragma once

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/OptionParser.h"

namespace quillmoor::cli
{
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// From now on SIGINT and SIGTERM only set the flag, to the signal's number,
// so that a waiting loop can end in order.
const volatile std::sig_atomic_t& CatchStopSignals();

// TOptions has bHelp and bVersion; Parse(Args, Options, strError) -> bool;
// Usage() -> the help text; Run(Options) -> the exit code.
template <typename TOptions, typename TParse, typename TUsage, typename TRun>
int RunProgramMain(int argc, char** argv, const std::string& strProgram, TParse Parse, TUsage Usage,
                   TRun Run)
{
    try
    {
        const std::vector<std::string> Args(argv + (argc > 0 ? 1 : 0),
                                            argv + (argc > 0 ? argc : 0));
        TOptions Options;
        std::string strError;
        if (!Parse(Args, Options, strError))
        {
            std::cerr << strProgram << ": " << strError << " (see --help)\n";
            return kExitUsage;
        }
        if (Options.bHelp)
        {
            std::cout << Usage();
            return 0;
        }
        if (Options.bVersion)
        {
            std::cout << VersionLine(strProgram);
            return 0;
        }
        return Run(Options);
    }
    catch (const std::exception& Error)
    {
        std::cerr << strProgram << ": error: " << Error.what() << "\n";
        return kExitFailure;
    }
}
} // namespace quillmoor::cli
