// quillmoor-ctl: the operator's control tool; asks the launch servers directly.
#include "cli/ProgramMain.h"
#include "ctl/CtlOptions.h"
#include "ctl/CtlRun.h"

int main(int argc, char** argv)
{
    using namespace quillmoor::ctl;
    return quillmoor::cli::RunProgramMain<tagCtlOptions>(
        argc, argv, "quillmoor-ctl", ParseCtlOptions, GetCtlUsage,
        [](const tagCtlOptions& Options) {
            return RunCtl(Options, std::cout, std::cerr, &quillmoor::cli::CatchStopSignals());
        });
}
