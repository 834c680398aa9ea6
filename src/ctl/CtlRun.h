// What quillmoor-ctl does once its command line is read.
#pragma once

#include <csignal>
#include <iosfwd>

#include "ctl/CtlOptions.h"

namespace quillmoor::ctl
{
// pStop: set to a signal's number (by a handler) to end every wait early.
int RunCtl(const tagCtlOptions& Options, std::ostream& Out, std::ostream& Err,
           const volatile std::sig_atomic_t* pStop);
} // namespace quillmoor::ctl
