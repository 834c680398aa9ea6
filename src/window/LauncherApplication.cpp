#include "window/LauncherApplication.h"

#include <exception>

#include "startup/PrivateRuntimeDir.h"
#include "window/MessageBox.h"

namespace
{
bool g_bTerminated = false;
} // namespace

TLauncherApplication::TLauncherApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Quillmoor"));
}

bool TLauncherApplication::notify(QObject* pReceiver, QEvent* pEvent)
{
    // An exception must not unwind through Qt's event dispatch; show it and go on.
    try
    {
        return QApplication::notify(pReceiver, pEvent);
    }
    catch (const std::exception& e)
    {
        ShowExceptionBox(QString::fromLocal8Bit(e.what()));
    }
    catch (...)
    {
        ShowExceptionBox(QString());
    }
    return false;
}

std::unique_ptr<TLauncherApplication> CreateLauncherApplication(int& argc, char** argv)
{
    // Qt asks for the folder only while its platform starts.
    const CPrivateRuntimeDir RuntimeDir;
    return std::make_unique<TLauncherApplication>(argc, argv);
}

void TerminateApplication()
{
    g_bTerminated = true;
    // quit() is lost when no loop runs yet; the flag covers that case.
    QCoreApplication::quit();
}

bool IsApplicationTerminated()
{
    return g_bTerminated;
}
