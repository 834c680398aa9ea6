// The application object: quits on request before or during its loop, and
// shows an exception that escapes an event handler instead of dying with it.
#pragma once

#include <QApplication>

class TLauncherApplication : public QApplication
{
public:
    TLauncherApplication(int& argc, char** argv);

    bool notify(QObject* pReceiver, QEvent* pEvent) override;
};

// A quit request that holds even when the loop has not started yet.
void TerminateApplication();
bool IsApplicationTerminated();
