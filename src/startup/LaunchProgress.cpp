#include "startup/LaunchProgress.h"

#include "flows/ServerState.h"
#include "platform/SharedMemory.h"
#include "protocol/LaunchStage.h"
#include "startup/LauncherLog.h"

namespace
{
const char* WalkName(uint32_t nFlow)
{
    return nFlow == PROGRESS_FLOW_CLOSE ? "close" : "start";
}

// Every state that holds a walk has a name.
std::string DescribeState(int32_t nState)
{
    return GetServerStateName(nState) + " (" + std::to_string(nState) + ")";
}
} // namespace

std::string DescribeStallStart(const tagWalkStall& Stall, int32_t nStage)
{
    return std::string("the ") + WalkName(Stall.nFlow) + " stands still at " + Stall.strServerName +
           " (order " + std::to_string(Stall.nOrder) + "), which reports " +
           DescribeState(Stall.nState) + " at " + GetLaunchStageName(nStage) + " (" +
           std::to_string(nStage) + ")" + ": the launcher cannot go on by itself; " +
           GetStallAdvice(Stall.nFlow);
}

std::string DescribeStallEnd(const tagWalkStall& Stall)
{
    return std::string("the ") + WalkName(Stall.nFlow) + " goes on: " + Stall.strServerName +
           " reports " + DescribeState(Stall.nState);
}

std::unique_ptr<CLaunchProgressWriter> StartLaunchProgress(CLaunchCenter& Center,
                                                           const std::string& strBlockName)
{
    auto pWriter = std::make_unique<CLaunchProgressWriter>(
        Center, strBlockName,
        [](const tagWalkStall* pNow, const tagWalkStall* pBefore, int32_t nStage) {
            if (pNow != nullptr)
                LogWarning(DescribeStallStart(*pNow, nStage));
            else if (pBefore != nullptr)
                LogInfo(DescribeStallEnd(*pBefore));
        });
    if (!pWriter->Open())
    {
        LogWarning("no live progress in " + SharedMemoryPosixName(strBlockName) +
                   ": the block cannot be created (see above); quillmoor-status shows only the "
                   "published stages");
        return nullptr;
    }
    return pWriter;
}
