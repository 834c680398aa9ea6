// The progress block as another process sees it. Bytes in, record out; the
// bytes come from a process we do not trust, so sizes and counts are checked
// against what was read before anything is taken from where they point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::status
{
// When the server's last road passed each point, ms since 1970 UTC; 0: not
// (yet) in that road, or a block whose records are too short to carry them.
struct tagProgressRoadTimes
{
    int64_t nStartCommand = 0;
    int64_t nStarting = 0;
    int64_t nStartOk = 0;
    int64_t nCloseCommand = 0;
    int64_t nClosed = 0;

    bool IsEmpty() const
    {
        return nStartCommand == 0 && nStarting == 0 && nStartOk == 0 && nCloseCommand == 0 &&
               nClosed == 0;
    }
};

struct tagProgressServer
{
    std::string strName;
    int32_t nState = 0;
    int64_t nStateTime = 0;    // ms since 1970 UTC
    uint32_t nLastCommand = 0; // 0: none sent yet
    int64_t nCommandTime = 0;
    uint32_t nCommandCount = 0;
    tagProgressRoadTimes Road{};
    // Version 2: marked while the stage is StartOK (EProgressDegraded; NONE: not
    // marked, and in a version 1 block).
    uint32_t nDegraded = 0;
    int32_t nDegradedState = 0;
    int64_t nDegradedSince = 0;
};

struct tagProgressFlow
{
    uint32_t nCount = 0; // entries in the flow; more than the records when over capacity
    int32_t nCurrentOrder = 0;
    std::vector<tagProgressServer> Servers; // by order number
};

struct tagProgressStall
{
    uint32_t nFlow = 0; // EProgressFlow
    int32_t nOrder = 0;
    int32_t nState = 0;
    int32_t nStage = 0;
    int64_t nSince = 0;
    std::string strName;
};

struct tagProgressView
{
    bool bValid = false;     // a progress block whose header could be used
    std::string strProblems; // one line each, empty when none
    uint32_t nBlockBytes = 0;
    uint32_t nVersion = 0;
    uint64_t nChangeCount = 0;
    int64_t nChangeTime = 0;
    int32_t nStage = 0;
    int64_t nStageTime = 0;
    tagProgressFlow Flows[2]; // start, close
    bool bRoadTimes = false;  // the records are long enough to carry the road's times
    std::optional<tagProgressStall> Stall;
    // Version 2: a server that the start has passed and that no longer runs.
    std::optional<tagProgressStall> FallBack;
};

tagProgressView DecodeProgressBlock(const unsigned char* pBytes, std::size_t nCount);
tagProgressView DecodeProgressBlock(const std::string& strBytes);
} // namespace quillmoor::status
