// quillmoor-status: reads the start state that a Quillmoor launcher publishes.
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/OptionParser.h"
#include "status/ExitCode.h"
#include "status/StatusMonitor.h"
#include "status/StatusOptions.h"

namespace
{
volatile std::sig_atomic_t g_nStopSignal = 0;

extern "C" void OnStopSignal(int nSignal)
{
    g_nStopSignal = nSignal;
}
} // namespace

int main(int argc, char** argv)
{
    using namespace quillmoor::status;
    try
    {
        const std::vector<std::string> Args(argv + (argc > 0 ? 1 : 0),
                                            argv + (argc > 0 ? argc : 0));
        tagStatusOptions Options;
        std::string strError;
        if (!ParseStatusOptions(Args, Options, strError))
        {
            std::cerr << "quillmoor-status: " << strError << " (see --help)\n";
            return ExitCode::Usage;
        }
        if (Options.bHelp)
        {
            std::cout << GetStatusUsage();
            return ExitCode::Ok;
        }
        if (Options.bVersion)
        {
            std::cout << quillmoor::cli::VersionLine("quillmoor-status");
            return ExitCode::Ok;
        }
        if (!Options.bWatch && !Options.bWait)
            return RunStatusOnce(Options, std::cout, std::cerr);

        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
        return RunStatusMonitor(Options, std::cout, std::cerr, g_nStopSignal);
    }
    catch (const std::exception& Error)
    {
        std::cerr << "quillmoor-status: error: " << Error.what() << "\n";
        return ExitCode::Failure;
    }
}
