// quillmoor-status: reads the start state that a Quillmoor launcher publishes.
#include <cstdlib>

#include "cli/ProgramMain.h"
#include "protocol/InstanceName.h"
#include "status/ExitCode.h"
#include "status/StatusMonitor.h"
#include "status/StatusOptions.h"
#include "status/StatusPlot.h"

int main(int argc, char** argv)
{
    using namespace quillmoor::status;
    // RunProgramMain receives the program name, an option parser that also gets the instance
    // variable from the environment, the usage text, and the body below.
    return quillmoor::cli::RunProgramMain<tagStatusOptions>(
        argc, argv, "quillmoor-status",
        [](const std::vector<std::string>& Args, tagStatusOptions& Options, std::string& strError) {
            return ParseStatusOptions(Args, Options, strError,
                                      std::getenv(quillmoor::protocol::kInstanceVariable));
        },
        GetStatusUsage,
        [](const tagStatusOptions& Options) {
            // Plot without wait plots alone, and with neither watch nor wait one snapshot is
            // printed; otherwise the monitor runs until a caught stop signal or its own end.
            if (Options.bPlot && !Options.bWait)
                return RunStatusPlot(Options, std::cout, std::cerr);
            if (!Options.bWatch && !Options.bWait)
                return RunStatusOnce(Options, std::cout, std::cerr);
            const int nExit =
                RunStatusMonitor(Options, std::cout, std::cerr, quillmoor::cli::CatchStopSignals());
            // The plot follows a wait only when the monitor ended with Ok.
            if (!Options.bPlot || nExit != ExitCode::Ok)
                return nExit;
            return RunStatusPlot(Options, std::cout, std::cerr);
        });
}
