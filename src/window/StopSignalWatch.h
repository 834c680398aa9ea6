// Reads the stop-signal pipe (platform/StopSignalPipe.h) from the Qt event
// loop, so a signal is handled on the window thread between two events.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CStopSignalWatch
{
public:
    // fnStop gets the first signal's number, once. A pipe of -1 watches nothing.
    CStopSignalWatch(int nReadEnd, std::function<void(int nSignal)> fnStop);
    ~CStopSignalWatch();
    CStopSignalWatch(const CStopSignalWatch&) = delete;
    CStopSignalWatch& operator=(const CStopSignalWatch&) = delete;

    // Whether fnStop has been called.
    bool HasStopped() const { return m_bStopped; }

private:
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    bool m_bStopped = false;
};
