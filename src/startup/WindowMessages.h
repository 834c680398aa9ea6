// The requests that reach the launcher's window from a second copy, by the
// numbers of the messages a window receives.
#pragma once

#include <cstdint>

#include "platform/InstanceHandover.h"

// WM_USER + 7: a second copy asks this one to close everything and end.
inline constexpr uint32_t WM_AUTO_LAUNCH_CLOSE = 1031;
// Asks the window to show itself and come to the front.
inline constexpr uint32_t WM_SHOW_AND_RAISE = 0;

static_assert(WM_AUTO_LAUNCH_CLOSE == kHandOverAutoLaunchClose &&
                  WM_SHOW_AND_RAISE == kHandOverShowWindow,
              "the hand-over socket carries the window's message numbers");

struct TMessage
{
    uint32_t Msg = 0;
    uint32_t nSenderProcessId = 0;
};
