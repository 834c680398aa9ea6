// The launcher's live progress block: opened once the launch center is
// initialised, it follows the center from then on. When a walk comes to
// stand still, one line on standard error says what the operator can do.
#pragma once

#include <memory>
#include <string>

#include "coordination/LaunchProgressWriter.h"
#include "protocol/ProgressBlock.h"

// Null, after a warning, when the block cannot be had: the launcher goes on without it.
std::unique_ptr<CLaunchProgressWriter>
StartLaunchProgress(CLaunchCenter& Center, const std::string& strBlockName = kProgressBlockName);

// The line for a stall mark that has just been set, and for one that has gone.
std::string DescribeStallStart(const tagWalkStall& Stall, int32_t nStage);
std::string DescribeStallEnd(const tagWalkStall& Stall);

// The line for a fall-back mark that has just been set (a warning), and for one
// that has gone (pBefore's state is the entry's state now).
std::string DescribeFallBackStart(const tagWalkStall& FallBack);
std::string DescribeFallBackEnd(const tagWalkStall& FallBack);

// The line for a degraded mark set (a warning) or cleared (info); empty for a
// mark that only changed its state or cause, which is no news to the operator.
std::string DescribeDegradedChange(const tagDegradedChange& Change, int64_t nLinkTimeoutMs);
