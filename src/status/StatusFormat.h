// How the start state is written out: "key: value" lines for people and
// grep, or one JSON object for scripts. Bytes from the block are escaped, so
// whatever another process wrote there cannot break the output.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SharedMemory.h"
#include "platform/SharedMemoryTrust.h"
#include "status/StartStateDecoder.h"

namespace quillmoor::status
{
// Printable ASCII as it is; quote and backslash escaped; CR, LF, tab as \r \n \t;
// every other byte as \xNN.
std::string EscapeText(const std::string& strBytes);

// Seconds with millisecond precision: "1.517"; below zero counts as zero.
std::string FormatSeconds(double dSeconds);

// "held", "abandoned", "missing", "unreadable".
const char* GetPresenceName(ESharedMemoryPresence ePresence);

// "StartOK (3)", or "unknown (9)" for a value without a name.
std::string DescribeStage(int32_t nStage);
std::string DescribeServerState(int32_t nState);

struct tagLiveProgress;

// pState may be null when there is no block content to show; pOwner when
// whose the block is was not learnt. With pLive (a progress block held by the
// launcher) the stage and the servers are the live ones, and the start state's
// stage is shown as the published one.
std::string FormatStartStateText(const std::string& strBlock, ESharedMemoryPresence ePresence,
                                 const tagStartState* pState,
                                 const tagSharedMemoryOwner* pOwner = nullptr,
                                 const tagLiveProgress* pLive = nullptr);
std::string FormatStartStateJson(const std::string& strBlock, ESharedMemoryPresence ePresence,
                                 const tagStartState* pState,
                                 const tagSharedMemoryOwner* pOwner = nullptr,
                                 const tagLiveProgress* pLive = nullptr);

// Why a reader should not believe a block of this owner, for --wait and the
// warnings: empty when only this user or root can have written it.
std::string DescribeOwnerDoubt(const tagSharedMemoryOwner& Owner);

// The anomalies of a decoded block worth telling a reader, one per line; empty when none.
std::string DescribeStartStateProblems(const tagStartState& State);
} // namespace quillmoor::status
