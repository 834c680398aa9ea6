// The command line of quillmoor-status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::status
{
struct tagStatusOptions
{
    std::string strInstance;  // empty: the machine's one launcher without an instance name
    std::string strBlockName; // as the platform names blocks ("Global\\..." or a bare name)
    std::string strPosixName; // what it is called on this system, for messages
    // The launcher's own block beside the name counts too (without --block).
    bool bOwnBeside = true;
    // The launcher's live progress block, read beside the start-state block.
    bool bProgress = true;
    std::string strProgressBlockName;
    std::string strProgressPosixName;
    bool bJson = false;
    bool bQuiet = false;
    bool bWatch = false;
    bool bWait = false;
    int32_t nWaitStage = 0;
    bool bHasTimeout = false;
    double dTimeoutSeconds = 0;
    int32_t nIntervalMs = 50;
    // --plot: the last road drawn into this SVG file ("-": standard output).
    bool bPlot = false;
    std::string strPlotFile;
    bool bHelp = false;
    bool bVersion = false;
};

// Args without the program name. False with a message that names the option.
// szInstanceVariable: QUILLMOOR_INSTANCE's value, null when unset; --instance wins.
bool ParseStatusOptions(const std::vector<std::string>& Args, tagStatusOptions& Options,
                        std::string& strError, const char* szInstanceVariable = nullptr);

std::string GetStatusUsage();
} // namespace quillmoor::status
