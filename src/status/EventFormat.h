// One change of the start state as one line: text for people, JSON for scripts.
#pragma once

#include <string>

#include "status/StartStateTracker.h"

namespace quillmoor::status
{
// strClock: the wall-clock time the change was seen, as the line should show it.
std::string FormatStatusEventText(const tagStatusEvent& Event, const std::string& strBlock,
                                  const std::string& strClock);
std::string FormatStatusEventJson(const tagStatusEvent& Event, const std::string& strBlock,
                                  const std::string& strTime);
} // namespace quillmoor::status
