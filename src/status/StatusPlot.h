// quillmoor-status --plot: draws the last road that the progress block holds
// into an SVG file, for a launcher still running or one that has ended.
#pragma once

#include <ostream>

#include "status/StatusOptions.h"

namespace quillmoor::status
{
// Writes Options.strPlotFile ("-": Out). An exit code of ExitCode.h.
int RunStatusPlot(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err);
} // namespace quillmoor::status
