// The road picture's model from the progress block as decoded: which rows,
// in which order, and the marks of what went wrong, with the block's times
// made safe to draw (they come from another process).
#pragma once

#include <cstdint>
#include <string>

#include "status/ProgressDecoder.h"
#include "status/RoadPlot.h"

namespace quillmoor::status
{
// nNowMs: the time of the look, where a bar that has not ended yet stops;
// strBlock names the block in the title.
tagRoad MakeRoadFromProgress(const tagProgressView& View, int64_t nNowMs,
                             const std::string& strBlock);
} // namespace quillmoor::status
