// Names of the launcher's stages, as the window shows them and scripts type them.
#pragma once

#include <cstdint>
#include <string>

// The name for stages 0 to 5, the empty text for any other value.
std::string GetLaunchStageName(int32_t nStage);

// A stage's name in any letter case, or its number 0 to 5. False for anything else.
bool ParseLaunchStage(const std::string& strText, int32_t& nStage);

// "StartOK, WaitToStart, ..." for messages that list what is accepted.
std::string GetLaunchStageNameList();
