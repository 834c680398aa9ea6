// quillmoor-status: reads the start state that a Quillmoor launcher publishes.
#include "cli/ProgramMain.h"
#include "status/StatusMonitor.h"
#include "status/StatusOptions.h"

int main(int argc, char** argv)
{
    using namespace quillmoor::status;
    return quillmoor::cli::RunProgramMain<tagStatusOptions>(
        argc, argv, "quillmoor-status", ParseStatusOptions, GetStatusUsage,
        [](const tagStatusOptions& Options) {
            if (!Options.bWatch && !Options.bWait)
                return RunStatusOnce(Options, std::cout, std::cerr);
            return RunStatusMonitor(Options, std::cout, std::cerr,
                                    quillmoor::cli::CatchStopSignals());
        });
}
