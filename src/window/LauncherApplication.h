// The application object: quits on request before or during its loop, and
// shows an exception that escapes an event handler instead of dying with it.
#pragma once

#include <QApplication>
#include <memory>

class TLauncherApplication : public QApplication
{
public:
    TLauncherApplication(int& argc, char** argv);

    bool notify(QObject* pReceiver, QEvent* pEvent) override;
};

// The application as the launcher makes it: Qt's start-up gets a runtime
// folder of its own when the environment names none.
std::unique_ptr<TLauncherApplication> CreateLauncherApplication(int& argc, char** argv);

// A quit request that holds even when the loop has not started yet.
void TerminateApplication();
bool IsApplicationTerminated();
