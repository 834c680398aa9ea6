// What quillmoor-status does once its command line is read: one look at the
// block, or a watch/wait loop that polls it until something ends the loop.
#pragma once

#include <csignal>
#include <ostream>

#include "status/StatusOptions.h"

namespace quillmoor::status
{
int RunStatusOnce(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err);

// nStopSignal: set to a signal's number (by a handler) to end the loop.
int RunStatusMonitor(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err,
                     const volatile std::sig_atomic_t& nStopSignal);
} // namespace quillmoor::status
