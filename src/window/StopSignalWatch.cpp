/*
 * Hands the stop-signal pipe to a socket notifier on the Qt loop: each wakeup drains the pipe, and
 * the first nonzero signal, and only that one, reaches fnStop.
 */
#include "window/StopSignalWatch.h"

#include <QSocketNotifier>

#include "platform/StopSignalPipe.h"

CStopSignalWatch::CStopSignalWatch(int nReadEnd, std::function<void(int nSignal)> fnStop)
{
    if (nReadEnd < 0)
        return;
    m_pNotifier = std::make_unique<QSocketNotifier>(nReadEnd, QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(),
                     [this, nReadEnd, fnStop = std::move(fnStop)] {
                         const int nSignal = DrainStopSignalPipe(nReadEnd);
                         // A drain that yields 0 carries no signal; once stopped, later signals
                         // are still drained so the notifier quiets, but are dropped.
                         if (nSignal == 0 || m_bStopped)
                             return;
                         m_bStopped = true;
                         fnStop(nSignal);
                     });
}

CStopSignalWatch::~CStopSignalWatch() = default;
