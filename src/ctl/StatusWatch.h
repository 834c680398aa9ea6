// status --watch: after the first look, one line for every change a launch
// server reports (its state, its detail) and for every server that stops
// answering, until --timeout or a stop signal.
#pragma once

#include <iosfwd>

#include "ctl/CtlSession.h"
#include "ctl/ServerBoard.h"

namespace quillmoor::ctl
{
void WatchGroup(CCtlSession& Session, CServerBoard& Board, std::ostream& Out);
} // namespace quillmoor::ctl
