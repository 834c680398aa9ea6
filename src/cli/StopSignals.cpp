/*
 * Installs one handler for SIGINT and SIGTERM that only records the signal's number in a flag
 * callers keep reading.
 */
#include "cli/ProgramMain.h"

namespace quillmoor::cli
{
namespace
{
volatile std::sig_atomic_t g_nStopSignal = 0;

extern "C" void OnStopSignal(int nSignal)
{
    g_nStopSignal = nSignal;
}
} // namespace

const volatile std::sig_atomic_t& CatchStopSignals()
{
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    return g_nStopSignal;
}
} // namespace quillmoor::cli
