// close and exit: one server after the other in close-flow order, each given
// until --timeout to reach Closed (close) or to end (exit) before the next.
#pragma once

#include <iosfwd>

#include "ctl/CtlSession.h"

namespace quillmoor::ctl
{
// close, with --exit too, and exit: the subcommand in the session's options.
int RunCloseOrExit(CCtlSession& Session, std::ostream& Out, std::ostream& Err);
} // namespace quillmoor::ctl
