// quillmoor-status: reads the start state that a Quillmoor launcher publishes.
#include <cstdlib>

#include "cli/ProgramMain.h"
#include "protocol/InstanceName.h"
#include "status/StatusMonitor.h"
#include "status/StatusOptions.h"

int main(int argc, char** argv)
{
    using namespace quillmoor::status;
    return quillmoor::cli::RunProgramMain<tagStatusOptions>(
        argc, argv, "quillmoor-status",
        [](const std::vector<std::string>& Args, tagStatusOptions& Options, std::string& strError) {
            return ParseStatusOptions(Args, Options, strError,
                                      std::getenv(quillmoor::protocol::kInstanceVariable));
        },
        GetStatusUsage,
        [](const tagStatusOptions& Options) {
            if (!Options.bWatch && !Options.bWait)
                return RunStatusOnce(Options, std::cout, std::cerr);
            return RunStatusMonitor(Options, std::cout, std::cerr,
                                    quillmoor::cli::CatchStopSignals());
        });
}
