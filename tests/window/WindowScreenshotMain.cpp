// Renders the window as it looks at StartOK with three servers in each flow,
// offscreen, into a PNG file: the picture in the README.
#include <QApplication>
#include <QByteArray>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "support/TempDir.h"
#include "support/window/StagedLaunchCenter.h"
#include "window/Main.h"

int main(int argc, char* argv[])
{
    // Exactly one argument is accepted. With --help, usage goes to stdout and the exit code is 0.
    // With a wrong argument count, usage goes to stderr and the exit code is 2.
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0)
    {
        std::fputs("Usage: quillmoor-window-screenshot FILE.png\n", argc == 2 ? stdout : stderr);
        return argc == 2 ? 0 : 2;
    }
    // Set before QApplication is constructed, because Qt picks the platform plugin at
    // construction.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    QApplication Application(argc, argv);

    CTempDir Dir("window");
    const auto IniPath =
        Dir.Write("Quillmoor.ini", "[Network]\nGroupName=Zone1\n"
                                   "[StartFlow]\nServerCount=3\n"
                                   "ServerName_0=Store\nServerName_1=Gate\nServerName_2=Worker\n"
                                   "[CloseFlow]\nServerCount=3\n"
                                   "ServerName_0=Worker\nServerName_1=Gate\nServerName_2=Store\n");
    // The staged center is filled by hand below, so no network is involved.
    CStagedLaunchCenter Center;
    if (!Center.GetStartFlowControl()->LoadFlow(IniPath) ||
        !Center.GetCloseFlowControl()->LoadFlow(IniPath))
    {
        std::fprintf(stderr, "quillmoor-window-screenshot: cannot load the sample flows\n");
        return 1;
    }
    // Marks all three servers in both flows StartOK, with i running 0..2 to match ServerCount=3.
    for (int32_t i = 0; i < 3; ++i)
    {
        Center.GetStartFlowControl()->GetServerInfoAt(i)->nState = ServerState::StartOK;
        Center.GetCloseFlowControl()->GetServerInfoAt(i)->nState = ServerState::StartOK;
    }
    Center.m_nStage = LaunchStage::StartOK;

    TfrmLauncherMain Form(QStringList{QStringLiteral("quillmoor")});
    // Runs the check-timer handler once by hand, instead of waiting for the timer to fire.
    Form.tmrCheckTimeTimer(Form.tmrCheckTime);
    Form.show();
    // Pending events are handled so the shown window is laid out before it is grabbed.
    QApplication::processEvents();
    // The file name is decoded from the local 8-bit encoding. If the save fails, the program exits
    // with 1.
    if (!Form.grab().save(QString::fromLocal8Bit(argv[1]), "PNG"))
    {
        std::fprintf(stderr, "quillmoor-window-screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
