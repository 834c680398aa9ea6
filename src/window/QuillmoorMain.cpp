// The launcher program: the application, its one window, the message loop.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "window/LauncherApplication.h"
#include "window/Main.h"
#include "window/MessageBox.h"

namespace
{

const char kUsage[] =
    "Usage: quillmoor [-AutoLaunch | -AutoLaunchClose]\n"
    "\n"
    "Starts the servers of the start flow in order and closes those of the close\n"
    "flow, through their launch servers, as configured in Quillmoor.ini in the\n"
    "working directory. Only one copy runs per machine; a second copy brings the\n"
    "first one to the front and ends.\n"
    "\n"
    "Only the first parameter counts, letter case ignored:\n"
    "  -AutoLaunch       press Start as soon as every server waits to be started\n"
    "  -AutoLaunchClose  press Close once every server runs, run AfterClose.sh\n"
    "                    from the working directory, and end; given to a second\n"
    "                    copy, it is passed on to the first one\n"
    "  --help            show this text\n"
    "\n"
    "Without a display, run with QT_QPA_PLATFORM=offscreen. Exit code 0.\n";

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0)
    {
        std::fputs(kUsage, stdout);
        return 0;
    }

    std::unique_ptr<TLauncherApplication> pApplication;
    try
    {
        // Taken before Qt removes its own options (-reverse, -style...) from
        // argv: a switch counts only in first place, whatever Qt makes of it.
        QStringList Arguments;
        for (int i = 0; i < argc; ++i)
            Arguments.append(QString::fromLocal8Bit(argv[i]));
        pApplication = CreateLauncherApplication(argc, argv);
        // Every top-level Qt window has its own taskbar button already.
        auto pForm = std::make_unique<TfrmLauncherMain>(Arguments);
        pForm->setObjectName(QStringLiteral("frmLauncherMain"));
        pForm->FormCreate(pForm.get());
        if (!IsApplicationTerminated())
        {
            pForm->show();
            pApplication->exec();
        }
    }
    catch (const std::exception& e)
    {
        ShowExceptionBox(QString::fromLocal8Bit(e.what()));
    }
    catch (...)
    {
        ShowExceptionBox(QString());
    }
    return 0;
}
