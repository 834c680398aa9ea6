// quillmoor-ctl: the operator's control tool; asks the launch servers directly.
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/OptionParser.h"
#include "ctl/CtlExitCode.h"
#include "ctl/CtlOptions.h"
#include "ctl/CtlRun.h"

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
    using namespace quillmoor::ctl;
    try
    {
        const std::vector<std::string> Args(argv + (argc > 0 ? 1 : 0),
                                            argv + (argc > 0 ? argc : 0));
        tagCtlOptions Options;
        std::string strError;
        if (!ParseCtlOptions(Args, Options, strError))
        {
            std::cerr << "quillmoor-ctl: " << strError << " (see --help)\n";
            return ExitCode::Usage;
        }
        if (Options.bHelp)
        {
            std::cout << GetCtlUsage();
            return ExitCode::Ok;
        }
        if (Options.bVersion)
        {
            std::cout << quillmoor::cli::VersionLine("quillmoor-ctl");
            return ExitCode::Ok;
        }
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
        return RunCtl(Options, std::cout, std::cerr, &g_nStopSignal);
    }
    catch (const std::exception& Error)
    {
        std::cerr << "quillmoor-ctl: error: " << Error.what() << "\n";
        return ExitCode::Failure;
    }
}
