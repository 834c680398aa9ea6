// retry: each named launch server reads its configuration again and waits to
// be started, unless its server runs; a launcher that stands at Starting on it
// then sends the start command by its own rules.
#pragma once

#include <iosfwd>

#include "ctl/CtlSession.h"

namespace quillmoor::ctl
{
int RunRetry(CCtlSession& Session, std::ostream& Out, std::ostream& Err);
} // namespace quillmoor::ctl
