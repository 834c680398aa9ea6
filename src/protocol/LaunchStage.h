// The launcher's overall stage: held by the launch center, published in the
// start-state block, shown by the window and typed by scripts that wait for it.
#pragma once

#include <cstdint>
#include <string>

namespace LaunchStage
{
enum : int32_t
{
    NotYetReady = 0,
    WaitToStart = 1,
    Starting = 2,
    StartOK = 3,
    Closing = 4,
    ClosedOK = 5,
};
}

inline constexpr int32_t kLaunchStageCount = LaunchStage::ClosedOK + 1;

// The name for stages 0 to 5, the empty text for any other value.
std::string GetLaunchStageName(int32_t nStage);

// A stage's name in any letter case, or its number 0 to 5. False for anything else.
bool ParseLaunchStage(const std::string& strText, int32_t& nStage);

// "NotYetReady, WaitToStart, ..." for messages that list what is accepted.
std::string GetLaunchStageNameList();
