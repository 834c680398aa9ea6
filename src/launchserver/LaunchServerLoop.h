// The launch server's one thread: waits on the command queue, the signal
// descriptor and the machine's descriptors, then lets the machine work.
#pragma once

#include <chrono>

#include "launchserver/InboundPacketQueue.h"
#include "launchserver/LaunchServerMachine.h"

namespace quillmoor::launchserver
{
class CLaunchServerLoop
{
public:
    CLaunchServerLoop(CLaunchServerMachine& machine, CInboundPacketQueue& queue);

    // A signalfd for SIGTERM and SIGINT (and SIGHUP): each asks the machine to
    // end; a second one no longer waits for the stop timeout.
    void SetSignalFd(int hSignalFd) { m_hSignalFd = hSignalFd; }
    // Reap exited children the machine does not know (only where this process
    // is a child subreaper and runs nothing else).
    void SetReapStrays(bool bReapStrays) { m_bReapStrays = bReapStrays; }

    // Waits at most nMaxWait for something to happen, handles it, and returns
    // false once the machine has finished.
    bool RunOnce(std::chrono::nanoseconds nMaxWait);
    // Until the machine has finished.
    void Run();
    // A stop signal came (the end was not only a launcher's exit command).
    bool WasSignalled() const { return m_nSignalCount > 0; }

private:
    void ReadSignals();

    CLaunchServerMachine& m_Machine;
    CInboundPacketQueue& m_Queue;
    int m_hSignalFd = -1;
    bool m_bReapStrays = false;
    int m_nSignalCount = 0;
};
} // namespace quillmoor::launchserver
