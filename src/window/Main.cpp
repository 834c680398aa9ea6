/*
 * The launcher's main window and the single-instance logic around it. The constructor builds the
 * fixed-size form and its two timers. FormCreate then decides whether this copy hands over to a
 * running one and ends, or becomes the first copy, which serves hand-over requests and initialises
 * the launch center. Messages reach one of two window procedures through m_pWindowProc, and the
 * timers drive the launch center, whose stage UpdateStateView turns into button states and the
 * automatic start and close.
 */
#include "window/Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "coordination/LaunchCenter.h"
#include "platform/FileExists.h"
#include "platform/ProcessControl.h"
#include "platform/StopSignalPipe.h"
#include "startup/HandOverToFirstCopy.h"
#include "startup/LaunchFollowers.h"
#include "startup/LaunchSwitches.h"
#include "startup/LauncherInstance.h"
#include "startup/LauncherLog.h"
#include "startup/RegisterInstance.h"
#include "ui_Main.h"
#include "window/HandOverServer.h"
#include "window/LauncherApplication.h"
#include "window/MessageBox.h"

namespace
{

// A flow's text ends every line with CR LF; the list shows lines, not glyphs for CR.
QString ToListText(const std::string& strText)
{
    // Example: a CR LF b CR LF becomes a LF b. Each CR is removed and one final newline is
    // dropped, so the list shows no empty last line.
    QString strList =
        QString::fromLocal8Bit(strText.data(), static_cast<qsizetype>(strText.size()));
    strList.remove(QLatin1Char('\r'));
    if (strList.endsWith(QLatin1Char('\n')))
        strList.chop(1);
    return strList;
}

} // namespace

TfrmLauncherMain::TfrmLauncherMain(const QStringList& Arguments, QWidget* pParent)
    : QWidget(pParent), ui(std::make_unique<Ui::TfrmLauncherMain>()), m_Arguments(Arguments),
      m_bAutoLaunch(false), m_bAutoLaunchClose(false), m_hInstanceMapping(nullptr),
      m_InstanceNames(quillmoor::protocol::GetInstanceNames({})),
      m_pWindowProc(&TfrmLauncherMain::StandardWindowProc)
{
    // What the form description holds.
    ui->setupUi(this);
    // Pointers to the form's widgets are copied into members under the names the rest of the class
    // uses.
    lblStartState = ui->lblStartState;
    btnStartServer = ui->btnStartServer;
    btnCloseServer = ui->btnCloseServer;
    chkAutoExit = ui->chkAutoExit;
    mmoStartServerStateList = ui->mmoStartServerStateList;
    mmoCloseServerStateList = ui->mmoCloseServerStateList;

    // The form's height is 11 pixels whatever the screen's dots per inch.
    QFont FormFont(QStringLiteral("Tahoma"));
    FormFont.setPixelSize(11);
    setFont(FormFont);
    setBackgroundRole(QPalette::Button);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint);
    // The window keeps a fixed 466 by 236 size and starts at the screen's top left corner.
    setFixedSize(466, 236);
    move(0, 0);
    lblStartState->adjustSize();

    // Timers are no widgets, so the form description cannot hold them.
    tmrCheckTime = new QTimer(this);
    tmrCheckTime->setObjectName(QStringLiteral("tmrCheckTime"));
    tmrCheckTime->setInterval(500);
    tmrProcessPack = new QTimer(this);
    tmrProcessPack->setObjectName(QStringLiteral("tmrProcessPack"));
    tmrProcessPack->setInterval(1000);
    // Both timers run at first; their intervals are changed below.
    tmrCheckTime->start();
    tmrProcessPack->start();

    connect(btnStartServer, &QPushButton::clicked, this,
            [this] { btnStartServerClick(btnStartServer); });
    connect(btnCloseServer, &QPushButton::clicked, this,
            [this] { btnCloseServerClick(btnCloseServer); });
    connect(chkAutoExit, &QCheckBox::clicked, this, [this] { chkAutoExitClick(chkAutoExit); });
    connect(tmrCheckTime, &QTimer::timeout, this, [this] { tmrCheckTimeTimer(tmrCheckTime); });
    connect(tmrProcessPack, &QTimer::timeout, this,
            [this] { tmrProcessPackTimer(tmrProcessPack); });

    // tmrCheckTime stays stopped until FormCreate initialises the launch center or a close starts.
    // tmrProcessPack keeps ticking every 300 ms, and its handler does nothing before
    // initialisation.
    tmrCheckTime->stop();
    // Both buttons stay off until UpdateStateView enables them for the stage reached.
    btnStartServer->setEnabled(false);
    btnCloseServer->setEnabled(false);
    tmrCheckTime->setInterval(1500);
    tmrProcessPack->setInterval(300);
    m_bAutoLaunch = false;
    m_bAutoLaunchClose = false;
    // Creates the launch center and sets its auto-exit flag.
    SetAutoExitChecked(true);
}

TfrmLauncherMain::~TfrmLauncherMain()
{
    // The destructor does the same clean-up as a closed form.
    FormDestroy(this);
}

std::vector<std::string> TfrmLauncherMain::GetParameters() const
{
    std::vector<std::string> Parameters;
    // Index 0 is the program, so only the parameters after it are kept.
    for (qsizetype i = 1; i < m_Arguments.size(); ++i)
        Parameters.push_back(m_Arguments.at(i).toLocal8Bit().toStdString());
    return Parameters;
}

void TfrmLauncherMain::FormCreate(QObject* /*Sender*/)
{
    const std::vector<std::string> Parameters = GetParameters();
    // Before the single-instance test, so a second copy knows the switch too.
    if (IsFirstParameterSwitch(Parameters, kSwitchAutoLaunchClose))
        m_bAutoLaunchClose = true;

    const uint32_t nSelf = GetCurrentProcessId();
    // Listening before the claim: a second copy never finds our id in the block
    // while nobody is there to answer it.
    const quillmoor::protocol::tagInstanceNames& Names = m_InstanceNames;
    if (!Names.strInstance.empty())
        LogInfo(DescribeLauncherInstance(Names));
    m_pHandOverServer = std::make_unique<CHandOverServer>();
    // A failed listen does not stop this copy. It carries on, and second copies take over the
    // block as the warning says.
    if (!m_pHandOverServer->Listen(nSelf, Names.strHandOverStem))
        LogWarning(
            "second copies cannot reach this one; they will take over the single-instance block");

    // nWindow is the process id the instance block names. When that is another process, this copy
    // tries to hand over to it, and if the hand-over fails it carries on as the first copy.
    const uint32_t nWindow =
        RegisterInstanceWindow(Names.strInstanceBlock, nSelf, m_hInstanceMapping);
    if (nWindow != nSelf && HandOverToFirstCopy(Names.strInstanceBlock, nSelf, nWindow,
                                                m_bAutoLaunchClose, Names.strHandOverStem))
    {
        // The socket goes before the quit request. Returning here leaves the launch center
        // uninitialised, and the quit flag holds even before the event loop starts.
        m_pHandOverServer.reset();
        TerminateApplication();
        return;
    }

    LogInfo("first copy, pid " + std::to_string(nSelf));
    // The auto-launch switch counts only in the first copy; a second copy passes on only the
    // automatic close.
    if (IsFirstParameterSwitch(Parameters, kSwitchAutoLaunch))
        m_bAutoLaunch = true;

    // The procedure switches before serving starts, so the very first request already gets the
    // automatic-close handling.
    m_pWindowProc = &TfrmLauncherMain::LauncherWindowProc;
    // Each request becomes a message carrying its sender's process id and goes through the same
    // dispatch as any other.
    m_pHandOverServer->Serve([this](uint32_t nMessage, uint32_t nPeerProcessId) {
        TMessage Message;
        Message.Msg = nMessage;
        Message.nSenderProcessId = nPeerProcessId;
        DispatchMessage(Message);
    });

    // The instance's start-state block name is set before Initialize runs.
    GetLaunchCenter()->SetStartStateBlockName(Names.strStartStateBlock);
    if (GetLaunchCenter()->Initialize())
    {
        // The followers and the check timer start only when initialisation succeeds. Otherwise the
        // window stays idle with both buttons off.
        m_pFollowers =
            std::make_unique<CLaunchFollowers>(*GetLaunchCenter(), Names.strProgressBlock);
        tmrCheckTime->start();
        LogInfo("launch center initialised");
    }
    else
    {
        ShowSimpleMessage(QString::fromLatin1(kInitFailText));
        // Here nobody can close the idle window, and while it stays it keeps
        // the single-instance block: every later copy would hand over to it.
        if (IsUnattendedDisplay())
            EndAfterInitFailure();
    }
}

void TfrmLauncherMain::EndAfterInitFailure()
{
    LogError("nobody can close the window on this display; ending with exit code " +
             std::to_string(kInitFailExitCode));
    // A copy that starts meanwhile finds neither our id nor our socket.
    m_pHandOverServer.reset();
    ClaimInstanceWindow(GetCurrentProcessId(), 0);
    // The library may run a thread of its own: no exit handlers, as after an
    // automatic close. The blocks' holds go with the process.
    TerminateCurrentProcess(kInitFailExitCode);
}

void TfrmLauncherMain::FormDestroy(QObject* /*Sender*/)
{
    // The launch center is uninitialised before the followers built on it are destroyed. The
    // socket and the instance mapping go last.
    GetLaunchCenter()->Uninitialize();
    m_pFollowers.reset();
    m_pHandOverServer.reset();
    // Null means there is no mapping to close, so it is closed at most once.
    if (m_hInstanceMapping != nullptr)
    {
        CloseSharedMemory(m_hInstanceMapping);
        m_hInstanceMapping = nullptr;
    }
}

void TfrmLauncherMain::EndOnStopSignal(int nSignal)
{
    // The exit code is 128 plus the signal: SIGTERM (15) gives 143, and SIGINT (2) gives 130.
    LogInfo(std::string(GetStopSignalName(nSignal)) +
            " received: ending as a closed window does (launch center uninitialised, blocks "
            "given back), exit code " +
            std::to_string(128 + nSignal));
    TerminateApplication();
    // A message box (the failed start's, say) waits in a loop of its own,
    // which the quit above does not end: it is closed as its button would.
    for (int i = 0; i < 16 && QApplication::activeModalWidget() != nullptr; ++i)
        QApplication::activeModalWidget()->close();
}

// Calls whichever procedure m_pWindowProc points to: StandardWindowProc until FormCreate makes
// this the first copy, and LauncherWindowProc after that.
void TfrmLauncherMain::DispatchMessage(TMessage& Message)
{
    (this->*m_pWindowProc)(Message);
}

void TfrmLauncherMain::LauncherWindowProc(TMessage& Message)
{
    // The automatic close only sets a flag. UpdateStateView acts on it when the stage reaches
    // StartOK, so a request that comes earlier waits for the servers to run.
    if (Message.Msg == WM_AUTO_LAUNCH_CLOSE)
    {
        LogInfo("pid " + std::to_string(Message.nSenderProcessId) +
                " asks for the automatic close; done once the servers run");
        m_bAutoLaunchClose = true;
        return;
    }
    StandardWindowProc(Message);
}

void TfrmLauncherMain::StandardWindowProc(TMessage& Message)
{
    // Every message except show-and-raise is ignored here.
    if (Message.Msg != WM_SHOW_AND_RAISE)
        return;
    show();
    // The offscreen platform has no stacking order and says so on every call.
    if (!IsUnattendedDisplay())
    {
        raise();
        activateWindow();
    }
    LogInfo("shown and brought to the front for pid " + std::to_string(Message.nSenderProcessId));
}

void TfrmLauncherMain::SetAutoExitChecked(bool bChecked)
{
    // Setting the same state again is skipped, and with it the call to chkAutoExitClick.
    if (chkAutoExit->isChecked() == bChecked)
        return;
    chkAutoExit->setChecked(bChecked);
    chkAutoExitClick(chkAutoExit);
}

void TfrmLauncherMain::SetStartStateText(const char* szText)
{
    lblStartState->setText(QString::fromLatin1(szText));
    lblStartState->adjustSize();
}

void TfrmLauncherMain::btnStartServerClick(QObject* /*Sender*/)
{
    // Toggling turns the enabled button off, both for a click and for the automatic start, which
    // runs right after UpdateStateView has enabled it. A failed StartServers enables it again.
    btnStartServer->setEnabled(!btnStartServer->isEnabled());
    if (!GetLaunchCenter()->StartServers())
        btnStartServer->setEnabled(true);
}

void TfrmLauncherMain::btnCloseServerClick(QObject* /*Sender*/)
{
    btnCloseServer->setEnabled(!btnCloseServer->isEnabled());
    // The auto-exit choice is handed to the launch center before the close starts.
    GetLaunchCenter()->SetAutoExit(chkAutoExit->isChecked());
    if (GetLaunchCenter()->CloseServers())
    {
        // A close that starts turns the check timer on, so the stage is followed to ClosedOK, and
        // locks the check box. A refused close leaves both usable.
        tmrCheckTime->start();
        chkAutoExit->setEnabled(false);
    }
    else
    {
        btnCloseServer->setEnabled(true);
        chkAutoExit->setEnabled(true);
    }
}

void TfrmLauncherMain::chkAutoExitClick(QObject* /*Sender*/)
{
    GetLaunchCenter()->SetAutoExit(chkAutoExit->isChecked());
}

void TfrmLauncherMain::tmrCheckTimeTimer(QObject* /*Sender*/)
{
    // The view is refreshed on every tick, even before initialisation, while the flow only
    // advances once the launch center is up.
    if (GetLaunchCenter()->IsInitialized())
        GetLaunchCenter()->UpdateLaunchFlow();
    UpdateStateView();
}

void TfrmLauncherMain::tmrProcessPackTimer(QObject* /*Sender*/)
{
    if (GetLaunchCenter()->IsInitialized())
        GetLaunchCenter()->ProcessRecvData();
}

void TfrmLauncherMain::UpdateStateView()
{
    CLaunchCenter* pCenter = GetLaunchCenter();
    mmoStartServerStateList->clear();
    mmoStartServerStateList->setPlainText(
        ToListText(pCenter->GetStartFlowControl()->GetStateNameText()));
    mmoCloseServerStateList->clear();
    mmoCloseServerStateList->setPlainText(
        ToListText(pCenter->GetCloseFlowControl()->GetStateNameText()));

    switch (pCenter->GetLaunchStage())
    {
    case LaunchStage::NotYetReady:
        btnStartServer->setEnabled(false);
        btnCloseServer->setEnabled(false);
        SetStartStateText("NotYetReady");
        break;
    case LaunchStage::WaitToStart:
        btnStartServer->setEnabled(true);
        btnCloseServer->setEnabled(false);
        SetStartStateText("WaitToStart");
        // With auto-launch, each tick at WaitToStart clicks Start. A click that fails re-enables
        // the button, so the next tick, 1500 ms later, tries again.
        if (m_bAutoLaunch)
            btnStartServerClick(nullptr);
        break;
    case LaunchStage::Starting:
        btnStartServer->setEnabled(false);
        btnCloseServer->setEnabled(false);
        SetStartStateText("Starting");
        break;
    case LaunchStage::StartOK:
        btnStartServer->setEnabled(false);
        btnCloseServer->setEnabled(true);
        SetStartStateText("StartOK");
        // The automatic close forces auto-exit on, both on the check box and in the launch center,
        // before clicking Close.
        if (m_bAutoLaunchClose)
        {
            SetAutoExitChecked(true);
            GetLaunchCenter()->SetAutoExit(chkAutoExit->isChecked());
            btnCloseServerClick(nullptr);
        }
        break;
    case LaunchStage::Closing:
        btnStartServer->setEnabled(false);
        btnCloseServer->setEnabled(false);
        SetStartStateText("Closing");
        break;
    case LaunchStage::ClosedOK:
        btnStartServer->setEnabled(false);
        btnCloseServer->setEnabled(false);
        // The check timer stops at ClosedOK, so the view is not refreshed again.
        tmrCheckTime->stop();
        SetStartStateText("ClosedOK");
        if (m_bAutoLaunchClose)
            EndAfterAutoClose();
        break;
    default:
        break;
    }
}

void TfrmLauncherMain::EndAfterAutoClose()
{
    // The single-instance mapping is let go first, before the road is flushed and the after-close
    // script runs.
    if (m_hInstanceMapping != nullptr)
    {
        CloseSharedMemory(m_hInstanceMapping);
        m_hInstanceMapping = nullptr;
    }
    if (m_pFollowers != nullptr)
        m_pFollowers->FlushRoad();
    // The script is optional: it runs only when the file exists.
    if (FileExists(kAfterCloseScriptName))
    {
        LogInfo(std::string("every server closed; running ") + kAfterCloseScriptName);
        RunShellScript(kAfterCloseScriptName);
    }
    LogInfo("every server closed; ending");
    // The process ends here with exit code 0, so FormDestroy does not run.
    TerminateCurrentProcess(0);
}
