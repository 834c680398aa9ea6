// The launcher program: the application, its one window, the message loop.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "cli/OptionParser.h"
#include "platform/DebugOutput.h"
#include "platform/SharedMemory.h"
#include "platform/StopSignalPipe.h"
#include "protocol/ProgressBlock.h"
#include "protocol/StartStateBlock.h"
#include "startup/LauncherInstance.h"
#include "startup/LauncherLog.h"
#include "startup/RegisterInstance.h"
#include "window/LauncherApplication.h"
#include "window/Main.h"
#include "window/MessageBox.h"
#include "window/StopSignalWatch.h"

namespace
{
constexpr int kBadInstanceExitCode = 2;

std::string Usage()
{
    return "Usage: quillmoor [-AutoLaunch | -AutoLaunchClose]\n"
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
           "  -h, --help        show this text\n"
           "  -V, --version     show the version\n"
           "\n"
           "The stage and the servers' states are published in the shared-memory block\n"
           "/dev/shm" +
           std::string(kStartStatePosixName) + ", the live progress in /dev/shm" +
           kProgressPosixName +
           "\n(read both with quillmoor-status); the copy that runs holds /dev/shm" +
           SharedMemoryPosixName(kInstanceBlockName) +
           ".\n"
           "\n"
           "Two groups on one machine: start each launcher with an instance name in the\n"
           "environment, QUILLMOOR_INSTANCE=NAME (1 to 32 letters, digits, '-' or '_'),\n"
           "from a working directory of its own whose Quillmoor.ini and NetBlock.ini give\n"
           "it node names and ports of its own. One copy then runs per machine and\n"
           "instance, a second copy hands over only to the first copy of its instance,\n"
           "and the blocks are /dev/shm" +
           std::string(kStartStatePosixName) +
           "-NAME,\n"
           "/dev/shm" +
           kProgressPosixName + "-NAME and /dev/shm" + SharedMemoryPosixName(kInstanceBlockName) +
           "-NAME (read them with\n"
           "quillmoor-status --instance NAME). Unset, the names above; set to anything\n"
           "else (empty too), an error.\n"
           "\n"
           "Without a display, run with QT_QPA_PLATFORM=offscreen. Every log line on\n"
           "standard error starts with the local time.\n"
           "\n"
           "Exit codes: 0 when the window was closed or the automatic close is done;\n"
           "1 when the launcher cannot start on a display nobody watches (offscreen,\n"
           "minimal); 2 when QUILLMOOR_INSTANCE holds no instance name; 128 + the\n"
           "signal's number when SIGHUP (129), SIGINT (130) or SIGTERM (143) ended it\n"
           "as a closed window does.\n";
}

} // namespace

int main(int argc, char* argv[])
{
    // Only as the first parameter, where the launcher's own switches stand too;
    // anywhere else a parameter is ignored, as every other one is.
    switch (argc > 1 ? quillmoor::cli::StandardRequestOf(argv[1])
                     : quillmoor::cli::EStandardRequest::None)
    {
    case quillmoor::cli::EStandardRequest::Help:
        std::fputs(Usage().c_str(), stdout);
        return 0;
    case quillmoor::cli::EStandardRequest::Version:
        std::fputs(quillmoor::cli::VersionLine("quillmoor").c_str(), stdout);
        return 0;
    case quillmoor::cli::EStandardRequest::None:
        break;
    }

    SetDebugOutputTimes(true);
    // Before Qt: a copy of no known instance must not touch any instance's blocks.
    quillmoor::protocol::tagInstanceNames InstanceNames;
    std::string strInstanceError;
    if (!ReadLauncherInstance(InstanceNames, strInstanceError))
    {
        LogError(strInstanceError);
        return kBadInstanceExitCode;
    }

    // Before Qt starts: a signal that comes while it does waits in the pipe.
    const int nStopPipe = OpenStopSignalPipe();
    bool bStopLogged = false;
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
        pForm->SetInstanceNames(InstanceNames);
        // Before FormCreate: a message box it shows runs a loop of its own, and
        // a signal then ends that loop and the program too.
        const CStopSignalWatch StopWatch(nStopPipe, [&pForm, &bStopLogged](int nSignal) {
            bStopLogged = true;
            pForm->EndOnStopSignal(nSignal);
        });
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
    const int nSignal = GetStopSignal();
    if (nSignal == 0)
        return 0;
    if (!bStopLogged)
        LogInfo(std::string(GetStopSignalName(nSignal)) + " received; exit code " +
                std::to_string(128 + nSignal));
    return 128 + nSignal;
}
