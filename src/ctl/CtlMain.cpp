// quillmoor-ctl: the operator's control tool; asks the launch servers directly.
#include <cstdlib>

#include "cli/ProgramMain.h"
#include "ctl/CtlOptions.h"
#include "ctl/CtlRun.h"
#include "protocol/InstanceName.h"

int main(int argc, char** argv)
{
    using namespace quillmoor::ctl;
    return quillmoor::cli::RunProgramMain<tagCtlOptions>(
        argc, argv, "quillmoor-ctl",
        [](const std::vector<std::string>& Args, tagCtlOptions& Options, std::string& strError) {
            return ParseCtlOptions(Args, Options, strError,
                                   std::getenv(quillmoor::protocol::kInstanceVariable));
        },
        GetCtlUsage,
        [](const tagCtlOptions& Options) {
            return RunCtl(Options, std::cout, std::cerr, &quillmoor::cli::CatchStopSignals());
        });
}
