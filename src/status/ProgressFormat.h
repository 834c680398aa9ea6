// How the live view from the progress block is written out, beside the start
// state: the real stage, every server once with its live state and how long
// it has stood there, where the walks stand, and the stall mark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "status/ProgressDecoder.h"
#include "status/StatusJson.h"

namespace quillmoor::status
{
// The progress block as read at one look.
struct tagLiveProgress
{
    std::string strBlock; // as this system names it, for messages
    tagProgressView View; // decoded as valid
    int64_t nNowMs = 0;   // the wall clock at the look
};

// A server once, with its place in each flow (-1: not in it).
struct tagLiveServer
{
    const tagProgressServer* pServer = nullptr;
    int32_t nStartOrder = -1;
    int32_t nCloseOrder = -1;
};

// The start flow's servers in walking order, then those only in the close flow.
std::vector<tagLiveServer> ListLiveServers(const tagProgressView& View);

// "start" or "close".
const char* GetFlowWord(uint32_t nFlow);

// "the start stands still at Gate@Zone1 (order 1), which reports Closed (5) at Starting (2)"
std::string DescribeStall(const tagProgressStall& Stall);

// "Gate@Zone1 (start order 0), passed by the start, reports Closed (5) at Starting (2)"
std::string DescribeFallBack(const tagProgressStall& FallBack);

// Every server once that carries a degraded mark, in the order of ListLiveServers.
std::vector<const tagProgressServer*> ListDegraded(const tagProgressView& View);
// "Gate@Zone1 reports Closed (5) at StartOK", or that its launch server's link is gone.
std::string DescribeDegraded(const tagProgressServer& Server);
// "degraded" or "degraded servers", naming each marked server.
std::string DescribeDegradedList(const std::vector<const tagProgressServer*>& Degraded);

// The lines that follow "launcher:" when the view is live, up to the start
// state's raw lines; the start state's stage goes in as "published stage".
std::string FormatLiveText(const tagLiveProgress& Live, const std::string& strPublishedStage);

// The keys that the live view adds to or changes in the JSON object.
void AddLiveJson(TJson& Out, const tagLiveProgress& Live);
TJson StallJson(const tagProgressStall& Stall, int64_t nNowMs);
TJson FallBackJson(const tagProgressStall& FallBack, int64_t nNowMs);
TJson DegradedJson(const tagProgressServer& Server, int64_t nNowMs);
} // namespace quillmoor::status
