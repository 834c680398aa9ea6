/*
 * Drives the launcher main form against a staged launch center, whose stage, results and flags the
 * tests set and whose recorded calls they read back. Each test's SetUp writes a flow ini into a
 * temporary directory, loads it into both flow controls and builds the form with only a program
 * name. Tests that need switches rebuild the form through CreateWithArguments, which also runs
 * FormCreate. Each tick sets the center's stage and then calls the check-time handler directly, so
 * the buttons, label, lists and timers can be checked after exactly one step. Hand-over messages
 * are sent from a worker thread while the main thread pumps Qt events, and death tests fork to
 * observe how the process ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <unistd.h>

#include "platform/InstanceHandover.h"
#include "platform/ProcessControl.h"
#include "support/TempDir.h"
#include "support/window/QtEnvironment.h"
#include "support/window/StagedLaunchCenter.h"
#include "window/Main.h"

namespace
{

using namespace std::chrono_literals;

::testing::Environment* const g_pQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new CQtEnvironment);

// The start flow lists Store then Gate and the close flow only Gate, all in group Zone1; the
// expected start list below shows Gate before Store, the reverse of the order given here.
const char kFlowIni[] = "[Network]\n"
                        "GroupName=Zone1\n"
                        "[StartFlow]\n"
                        "ServerCount=2\n"
                        "ServerName_0=Store\n"
                        "ServerName_1=Gate\n"
                        "[CloseFlow]\n"
                        "ServerCount=1\n"
                        "ServerName_0=Gate\n";

// m_pForm is declared last, so it is destroyed before the center and the directory.
class FormTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto IniPath = m_Dir.Write("Quillmoor.ini", kFlowIni);
        ASSERT_TRUE(m_Center.GetStartFlowControl()->LoadFlow(IniPath));
        ASSERT_TRUE(m_Center.GetCloseFlowControl()->LoadFlow(IniPath));
        // Only the constructor runs here, not FormCreate, so the center is not initialised and the
        // check timer stays off until a test calls CreateWithArguments.
        m_pForm = std::make_unique<TfrmLauncherMain>(QStringList{QStringLiteral("quillmoor")});
    }

    void CreateWithArguments(const QStringList& Parameters)
    {
        // The old form is destroyed before its replacement is built, so two forms never exist at
        // the same time.
        m_pForm.reset();
        // The program name comes first, so Parameters start at index 1, the only position the
        // switch test treats as a switch.
        m_pForm = std::make_unique<TfrmLauncherMain>(QStringList{QStringLiteral("quillmoor")} +
                                                     Parameters);
        // Unlike SetUp, this runs FormCreate; the first-copy test shows that it calls Initialize
        // on the center once, starts the check timer and sets up the instance mapping.
        m_pForm->FormCreate(m_pForm.get());
    }

    void Tick(int32_t nStage)
    {
        // The stage must be set before the handler runs so that the tick sees it; the handler is
        // called directly, whether or not its timer is running.
        m_Center.m_nStage = nStage;
        m_pForm->tmrCheckTimeTimer(m_pForm->tmrCheckTime);
    }

    void SendCloseRequest()
    {
        // The message goes straight to the window procedure, with no inter-process step, as if a
        // second copy had handed over a close request.
        TMessage Message;
        Message.Msg = WM_AUTO_LAUNCH_CLOSE;
        m_pForm->LauncherWindowProc(Message);
    }

    // Runs the event loop until the sender's answer is in; bounded.
    EHandOverResult SendAndServe(uint32_t nMessage)
    {
        // The send runs on another thread because its answer can only come from this thread
        // pumping events; its limit of 5000 is kept below the 8 s deadline here.
        auto Result = std::async(std::launch::async, [nMessage] {
            return SendHandOverMessage(GetCurrentProcessId(), nMessage, 5000);
        });
        const auto Deadline = std::chrono::steady_clock::now() + 8s;
        while (Result.wait_for(0ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < Deadline)
        {
            // Each pass pumps events for at most 20 ms and then sleeps 5 ms, so the future is
            // polled roughly every 25 ms.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(5ms);
        }
        // If the deadline passed first, get() still waits here for the worker thread to return.
        return Result.get();
    }

    // An automatic close asked for in the test folder ends the process with
    // code 0, whatever a script returned. Forked here, so the child shares
    // this fixture and its folder.
    void ExpectAutomaticCloseEndsWithCodeZero()
    {
        // With the fast style the child is a plain fork and does not re-run the test binary; the
        // flag applies to the EXPECT_EXIT that follows.
        GTEST_FLAG_SET(death_test_style, "fast");
        // The child exits 90 if it cannot enter the folder and 91 if Tick ever returns, so only an
        // exit with code 0 from within the close path, with the message on stderr, passes.
        EXPECT_EXIT(
            {
                if (::chdir(m_Dir.Path().c_str()) != 0)
                    ::_exit(90);
                SendCloseRequest();
                Tick(LaunchStage::ClosedOK);
                ::_exit(91);
            },
            ::testing::ExitedWithCode(0), "every server closed; ending");
    }

    CTempDir m_Dir{"window"};
    // Tests write m_nStage, m_bIsInitialized and the result flags directly and read back call
    // counts and recorded auto-exit values.
    CStagedLaunchCenter m_Center;
    // Held by pointer so that CreateWithArguments can replace the form with one built from other
    // arguments.
    std::unique_ptr<TfrmLauncherMain> m_pForm;
};

TEST_F(FormTest, FormLooksAsDesigned)
{
    TfrmLauncherMain& Form = *m_pForm;
    EXPECT_EQ(Form.objectName(), QStringLiteral("frmLauncherMain"));
    EXPECT_EQ(Form.windowTitle(), QStringLiteral("Quillmoor"));
    // Equal size, minimum and maximum pin the form at 466 by 236.
    EXPECT_EQ(Form.size(), QSize(466, 236));
    EXPECT_EQ(Form.minimumSize(), QSize(466, 236));
    EXPECT_EQ(Form.maximumSize(), QSize(466, 236));
    EXPECT_TRUE(Form.windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint));
    EXPECT_EQ(Form.pos(), QPoint(0, 0));
    EXPECT_EQ(Form.font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(Form.font().pixelSize(), 11);
    EXPECT_EQ(Form.backgroundRole(), QPalette::Button);
    EXPECT_TRUE(Form.autoFillBackground());
    EXPECT_EQ(Form.cursor().shape(), Qt::CrossCursor);

    // Each row gives the class, geometry, text, tooltip and cursor that a named child must have.
    struct
    {
        const char* szName;
        const char* szClass;
        QRect Geometry;
        const char* szText;
        const char* szHint;
        Qt::CursorShape nCursor;
    } const Controls[] = {
        {"lblStartState", "QLabel", QRect(200, 8, 60, 13), "lblStartState", "", Qt::ArrowCursor},
        {"btnStartServer", "QPushButton", QRect(88, 37, 66, 25), "Start", "", Qt::ArrowCursor},
        {"btnCloseServer", "QPushButton", QRect(314, 37, 66, 25), "Close", "", Qt::ArrowCursor},
        {"chkAutoExit", "QCheckBox", QRect(386, 41, 72, 17), "AutoExit", "", Qt::ArrowCursor},
        {"mmoStartServerStateList", "QPlainTextEdit", QRect(8, 82, 217, 143), "",
         "StartServerStateList", Qt::IBeamCursor},
        {"mmoCloseServerStateList", "QPlainTextEdit", QRect(240, 82, 218, 143), "",
         "CloseServerStateList", Qt::IBeamCursor},
    };
    for (const auto& Control : Controls)
    {
        SCOPED_TRACE(Control.szName);
        auto* pWidget = Form.findChild<QWidget*>(QString::fromLatin1(Control.szName));
        ASSERT_NE(pWidget, nullptr);
        EXPECT_TRUE(pWidget->inherits(Control.szClass));
        EXPECT_EQ(pWidget->toolTip(), QString::fromLatin1(Control.szHint));
        // Only the form's own background shows the cross.
        EXPECT_EQ(pWidget->cursor().shape(), Control.nCursor);
        if (auto* pLabel = qobject_cast<QLabel*>(pWidget))
        {
            // Sized to its text: only the position is fixed.
            EXPECT_EQ(pLabel->pos(), Control.Geometry.topLeft());
            EXPECT_EQ(pLabel->text(), QString::fromLatin1(Control.szText));
            EXPECT_EQ(pLabel->size(), pLabel->sizeHint());
            continue;
        }
        // Every control except the label must sit exactly at its rectangle.
        EXPECT_EQ(pWidget->geometry(), Control.Geometry);
        if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget))
        {
            EXPECT_EQ(pButton->text(), QString::fromLatin1(Control.szText));
            // The buttons and the box take tab focus; the lists are checked below to refuse it.
            EXPECT_TRUE(pButton->focusPolicy() & Qt::TabFocus);
        }
        if (auto* pList = qobject_cast<QPlainTextEdit*>(pWidget))
        {
            EXPECT_TRUE(pList->isReadOnly());
            EXPECT_EQ(pList->toPlainText(), QString());
            EXPECT_EQ(pList->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
            EXPECT_EQ(pList->frameShape(), QFrame::NoFrame);
            EXPECT_FALSE(pList->focusPolicy() & Qt::TabFocus);
        }
    }
    // Tab order runs Start, then Close, then the box.
    EXPECT_EQ(Form.btnStartServer->nextInFocusChain(), Form.btnCloseServer);
    EXPECT_EQ(Form.btnCloseServer->nextInFocusChain(), Form.chkAutoExit);

    auto* pCheckTime = Form.findChild<QTimer*>(QStringLiteral("tmrCheckTime"));
    auto* pProcessPack = Form.findChild<QTimer*>(QStringLiteral("tmrProcessPack"));
    // Comparing the looked-up timers with the public members proves that names and members are the
    // same objects; ASSERT stops the test before the intervals are read through possibly null
    // pointers.
    ASSERT_EQ(pCheckTime, Form.tmrCheckTime);
    ASSERT_EQ(pProcessPack, Form.tmrProcessPack);
    // The check timer fires every 1500 ms and the packet timer every 300 ms.
    EXPECT_EQ(pCheckTime->interval(), 1500);
    EXPECT_EQ(pProcessPack->interval(), 300);
}

TEST_F(FormTest, ConstructionLeavesEverythingOffButTheBoxAndThePacketTimer)
{
    TfrmLauncherMain& Form = *m_pForm;
    EXPECT_FALSE(Form.btnStartServer->isEnabled());
    EXPECT_FALSE(Form.btnCloseServer->isEnabled());
    EXPECT_TRUE(Form.chkAutoExit->isChecked());
    EXPECT_TRUE(Form.chkAutoExit->isEnabled());
    // Checking the box ran its click handler: the center's auto-exit flag is set.
    EXPECT_EQ(m_Center.m_AutoExitCalls, std::vector<bool>{true});
    // Without FormCreate the check timer is never started, while the packet timer already runs
    // from construction.
    EXPECT_FALSE(Form.tmrCheckTime->isActive());
    EXPECT_TRUE(Form.tmrProcessPack->isActive());
    EXPECT_FALSE(Form.IsAutoLaunch());
    EXPECT_FALSE(Form.IsAutoLaunchClose());
    // No FormCreate, so no instance mapping and no Initialize call.
    EXPECT_EQ(Form.GetInstanceMapping(), nullptr);
    EXPECT_EQ(m_Center.m_nInitializeCalls, 0);
}

TEST_F(FormTest, TimersWorkOnlyOnAnInitialisedCenter)
{
    // Marked uninitialised, the center must get no update call from the check timer and no process
    // call from the packet timer.
    m_Center.m_bIsInitialized = false;
    Tick(LaunchStage::WaitToStart);
    m_pForm->tmrProcessPackTimer(m_pForm->tmrProcessPack);
    EXPECT_EQ(m_Center.m_nUpdateCalls, 0);
    EXPECT_EQ(m_Center.m_nProcessCalls, 0);
    // The view is refreshed all the same.
    EXPECT_EQ(m_pForm->lblStartState->text(), QStringLiteral("WaitToStart"));

    m_Center.m_bIsInitialized = true;
    // Once initialised, a single tick of each timer gives exactly one call of each kind.
    Tick(LaunchStage::WaitToStart);
    m_pForm->tmrProcessPackTimer(m_pForm->tmrProcessPack);
    EXPECT_EQ(m_Center.m_nUpdateCalls, 1);
    EXPECT_EQ(m_Center.m_nProcessCalls, 1);
}

TEST_F(FormTest, EachStageSetsButtonsAndLabelAndAnyOtherValueLeavesThem)
{
    // bChanges is false for values outside the six stages (6, -1 and 1000); for those the buttons
    // and label must keep what was set before the tick. Only ClosedOK stops the check timer.
    struct
    {
        int32_t nStage;
        bool bChanges;
        bool bStart;
        bool bClose;
        const char* szLabel;
        bool bTimerStops;
    } const Cases[] = {
        {LaunchStage::NotYetReady, true, false, false, "NotYetReady", false},
        {LaunchStage::WaitToStart, true, true, false, "WaitToStart", false},
        {LaunchStage::Starting, true, false, false, "Starting", false},
        {LaunchStage::StartOK, true, false, true, "StartOK", false},
        {LaunchStage::Closing, true, false, false, "Closing", false},
        {LaunchStage::ClosedOK, true, false, false, "ClosedOK", true},
        {6, false, false, false, "", false},
        {-1, false, false, false, "", false},
        {1000, false, false, false, "", false},
    };
    int nState = 0;
    for (const auto& Case : Cases)
    {
        // Two different starting points, so "unchanged" cannot pass by chance.
        for (const bool bBefore : {false, true})
        {
            SCOPED_TRACE(testing::Message() << "stage " << Case.nStage << ", buttons " << bBefore);
            TfrmLauncherMain& Form = *m_pForm;
            Form.btnStartServer->setEnabled(bBefore);
            Form.btnCloseServer->setEnabled(!bBefore);
            Form.lblStartState->setText(QStringLiteral("before"));
            // Started on every pass so that bTimerStops is always measured from a running timer.
            Form.tmrCheckTime->start();
            // A state change between ticks must show in the lists on every tick.
            m_Center.GetStartFlowControl()->GetServerInfoByOrder(0)->nState = nState % 6;
            // The close server's state is kept one step ahead, modulo 6; for example, on the third
            // pass nState is 2, so the states are 2 and 3.
            m_Center.GetCloseFlowControl()->GetServerInfoByOrder(0)->nState = (nState + 1) % 6;
            ++nState;

            Tick(Case.nStage);

            if (Case.bChanges)
            {
                EXPECT_EQ(Form.btnStartServer->isEnabled(), Case.bStart);
                EXPECT_EQ(Form.btnCloseServer->isEnabled(), Case.bClose);
                EXPECT_EQ(Form.lblStartState->text(), QString::fromLatin1(Case.szLabel));
                // The label is resized to fit its new text.
                EXPECT_EQ(Form.lblStartState->size(), Form.lblStartState->sizeHint());
            }
            else
            {
                EXPECT_EQ(Form.btnStartServer->isEnabled(), bBefore);
                EXPECT_EQ(Form.btnCloseServer->isEnabled(), !bBefore);
                EXPECT_EQ(Form.lblStartState->text(), QStringLiteral("before"));
            }
            EXPECT_EQ(Form.tmrCheckTime->isActive(), !Case.bTimerStops);
            // Each line reads Name@Zone1:state, joined by newlines with none at the end; the
            // expected states come from the center, so a refresh skipped on any tick would leave a
            // stale line.
            EXPECT_EQ(
                Form.mmoStartServerStateList->toPlainText().toStdString(),
                "Gate@Zone1:" +
                    GetServerStateName(m_Center.GetStartFlowControl()->GetServerInfoAt(0)->nState) +
                    "\nStore@Zone1:" +
                    GetServerStateName(m_Center.GetStartFlowControl()->GetServerInfoAt(1)->nState));
            EXPECT_EQ(
                Form.mmoCloseServerStateList->toPlainText().toStdString(),
                "Gate@Zone1:" +
                    GetServerStateName(m_Center.GetCloseFlowControl()->GetServerInfoAt(0)->nState));
            // Without the two flags nothing is pressed by itself.
            EXPECT_EQ(m_Center.m_nStartCalls, 0);
            EXPECT_EQ(m_Center.GetCloseCalls(), 0);
            EXPECT_TRUE(Form.chkAutoExit->isEnabled());
        }
    }
}

TEST_F(FormTest, AutoLaunchPressesStartAtWaitToStart)
{
    for (const bool bAccepted : {true, false})
    {
        SCOPED_TRACE(bAccepted ? "accepted" : "refused");
        m_Center.m_bStartResult = bAccepted;
        // The center persists across both passes, so its count is reset for each new form.
        m_Center.m_nStartCalls = 0;
        CreateWithArguments({QStringLiteral("-autolaunch")});
        ASSERT_TRUE(m_pForm->IsAutoLaunch());
        EXPECT_FALSE(m_pForm->IsAutoLaunchClose());

        // Any stage other than WaitToStart must not press Start.
        Tick(LaunchStage::Starting);
        EXPECT_EQ(m_Center.m_nStartCalls, 0);
        Tick(LaunchStage::WaitToStart);
        EXPECT_EQ(m_Center.m_nStartCalls, 1);
        // If the start is accepted, Start goes off; if it is refused, Start stays on as
        // WaitToStart left it.
        EXPECT_EQ(m_pForm->btnStartServer->isEnabled(), !bAccepted);
        EXPECT_EQ(m_pForm->lblStartState->text(), QStringLiteral("WaitToStart"));
    }
}

TEST_F(FormTest, AutoLaunchCloseChecksTheBoxAndPressesCloseAtStartOK)
{
    CreateWithArguments({QStringLiteral("-AutoLaunchClose")});
    ASSERT_TRUE(m_pForm->IsAutoLaunchClose());
    EXPECT_FALSE(m_pForm->IsAutoLaunch());
    // The operator unchecks the box; reaching StartOK checks it again.
    m_pForm->chkAutoExit->click();
    ASSERT_FALSE(m_pForm->chkAutoExit->isChecked());
    EXPECT_FALSE(m_Center.m_bLastAutoExit);

    Tick(LaunchStage::WaitToStart);
    Tick(LaunchStage::Starting);
    EXPECT_EQ(m_Center.m_nStartCalls, 0);
    EXPECT_EQ(m_Center.GetCloseCalls(), 0);

    // Stopped here so that the running timer checked below proves the automatic close restarted
    // it.
    m_pForm->tmrCheckTime->stop();
    Tick(LaunchStage::StartOK);
    EXPECT_TRUE(m_pForm->chkAutoExit->isChecked());
    // The recorded value is the box's state at the moment of the close call: true, because StartOK
    // checked the box again.
    EXPECT_EQ(m_Center.m_AutoExitAtClose, std::vector<bool>{true});
    EXPECT_FALSE(m_pForm->btnCloseServer->isEnabled());
    EXPECT_FALSE(m_pForm->chkAutoExit->isEnabled());
    EXPECT_TRUE(m_pForm->tmrCheckTime->isActive());
}

TEST_F(FormTest, CloseRequestFromASecondCopyActsAtStartOK)
{
    // The request alone sets the close flag; nothing is done until the stage reaches StartOK.
    SendCloseRequest();
    EXPECT_TRUE(m_pForm->IsAutoLaunchClose());
    m_Center.m_bCloseResult = false;
    Tick(LaunchStage::StartOK);
    EXPECT_EQ(m_Center.GetCloseCalls(), 1);
    // Refused: the button and the box are on again.
    EXPECT_TRUE(m_pForm->btnCloseServer->isEnabled());
    EXPECT_TRUE(m_pForm->chkAutoExit->isEnabled());
    EXPECT_FALSE(m_pForm->tmrCheckTime->isActive());
}

TEST_F(FormTest, OperatorStartAndCloseFollowTheCentersAnswer)
{
    for (const bool bAccepted : {true, false})
    {
        SCOPED_TRACE(bAccepted ? "accepted" : "refused");
        m_Center.m_bStartResult = bAccepted;
        m_Center.m_bCloseResult = bAccepted;
        // WaitToStart turns Start on, so the operator can click it.
        Tick(LaunchStage::WaitToStart);
        ASSERT_TRUE(m_pForm->btnStartServer->isEnabled());
        m_pForm->btnStartServer->click();
        EXPECT_EQ(m_pForm->btnStartServer->isEnabled(), !bAccepted);

        Tick(LaunchStage::StartOK);
        // Stopped, so the timer check after the click shows only the close handler's effect.
        m_pForm->tmrCheckTime->stop();
        // The box may still be off from the first pass's accepted close, so it is turned on to
        // observe what the click does to it.
        m_pForm->chkAutoExit->setEnabled(true);
        ASSERT_TRUE(m_pForm->btnCloseServer->isEnabled());
        m_pForm->btnCloseServer->click();
        EXPECT_EQ(m_pForm->btnCloseServer->isEnabled(), !bAccepted);
        EXPECT_EQ(m_pForm->chkAutoExit->isEnabled(), !bAccepted);
        EXPECT_EQ(m_pForm->tmrCheckTime->isActive(), bAccepted);
    }
    // One start and one close for each of the two passes.
    EXPECT_EQ(m_Center.m_nStartCalls, 2);
    EXPECT_EQ(m_Center.GetCloseCalls(), 2);
}

TEST_F(FormTest, UncheckedAutoExitGoesToTheCenterBeforeClose)
{
    Tick(LaunchStage::StartOK);
    // The click handler appends false after the true recorded at construction.
    m_pForm->chkAutoExit->click();
    EXPECT_EQ(m_Center.m_AutoExitCalls, (std::vector<bool>{true, false}));
    m_pForm->btnCloseServer->click();
    EXPECT_EQ(m_Center.m_AutoExitAtClose, std::vector<bool>{false});
    // The button handler passes the box's state again, right before CloseServers.
    EXPECT_EQ(m_Center.m_AutoExitCalls, (std::vector<bool>{true, false, false}));
}

TEST_F(FormTest, ClosedOKWithoutTheCloseFlagKeepsTheWindowOpen)
{
    m_pForm->tmrCheckTime->start();
    // ClosedOK stops the check timer, but without the close flag the process keeps running and the
    // packet timer goes on.
    Tick(LaunchStage::ClosedOK);
    EXPECT_FALSE(m_pForm->tmrCheckTime->isActive());
    EXPECT_TRUE(m_pForm->tmrProcessPack->isActive());
    EXPECT_EQ(m_pForm->lblStartState->text(), QStringLiteral("ClosedOK"));
}

TEST_F(FormTest, FirstCopyStartsTheCheckTimerAndServesHandOverRequests)
{
    // Even with no switches, FormCreate runs as the first copy.
    CreateWithArguments({});
    EXPECT_EQ(m_Center.m_nInitializeCalls, 1);
    EXPECT_TRUE(m_pForm->tmrCheckTime->isActive());
    EXPECT_NE(m_pForm->GetInstanceMapping(), nullptr);
    // FormCreate leaves the window hidden; only the show request below makes it visible.
    EXPECT_FALSE(m_pForm->isVisible());

    // Answered comes back only after the handler has run, so the next check already sees its
    // effect.
    EXPECT_EQ(SendAndServe(WM_SHOW_AND_RAISE), EHandOverResult::Answered);
    EXPECT_TRUE(m_pForm->isVisible());
    EXPECT_FALSE(m_pForm->IsAutoLaunchClose());
    EXPECT_EQ(SendAndServe(WM_AUTO_LAUNCH_CLOSE), EHandOverResult::Answered);
    EXPECT_TRUE(m_pForm->IsAutoLaunchClose());
    EXPECT_FALSE(m_pForm->IsAutoLaunch());
}

TEST_F(FormTest, WithoutTheHookNobodyServesTheHandOver)
{
    // The SetUp form never ran FormCreate, so no one answers, and after the limit of 1000 the
    // sender reports NoListener.
    EXPECT_EQ(SendHandOverMessage(GetCurrentProcessId(), WM_AUTO_LAUNCH_CLOSE, 1000),
              EHandOverResult::NoListener);
    EXPECT_FALSE(m_pForm->IsAutoLaunchClose());
}

TEST_F(FormTest, OnlyTheFirstParameterIsASwitch)
{
    // A switch in second place is ignored.
    CreateWithArguments({QStringLiteral("x"), QStringLiteral("-AutoLaunch")});
    EXPECT_FALSE(m_pForm->IsAutoLaunch());
    EXPECT_FALSE(m_pForm->IsAutoLaunchClose());
    // Lowercase "-autolaunch" works above, so case does not matter, but the whole word must match:
    // a longer word sets neither flag.
    CreateWithArguments({QStringLiteral("-AutoLaunchClosed")});
    EXPECT_FALSE(m_pForm->IsAutoLaunch());
    EXPECT_FALSE(m_pForm->IsAutoLaunchClose());
}

using FormDeathTest = FormTest;

TEST_F(FormDeathTest, AutomaticCloseEndsAfterTheScriptWithExitCodeZero)
{
    const std::filesystem::path Marker = m_Dir.File("marker");
    // The script sleeps, writes its working directory to the marker and exits 9; the child must
    // still exit with code 0.
    m_Dir.Write("AfterClose.sh", "sleep 0.2\npwd > '" + Marker.string() + "'\nexit 9\n");
    ExpectAutomaticCloseEndsWithCodeZero();
    // The marker is read in the parent after the child has ended; canonical paths on both sides
    // resolve symbolic links in the temp path, so the script is shown to have run in the test
    // folder.
    std::ifstream MarkerFile(Marker);
    std::string strDirectory;
    ASSERT_TRUE(std::getline(MarkerFile, strDirectory));
    EXPECT_EQ(std::filesystem::canonical(strDirectory), std::filesystem::canonical(m_Dir.Path()));
}

TEST_F(FormDeathTest, AutomaticCloseEndsWithoutAScriptToo)
{
    // No AfterClose.sh is written, yet the close path must still end with code 0.
    ExpectAutomaticCloseEndsWithCodeZero();
}

// Offscreen nobody can dismiss the message or close the idle window, which
// would keep the single-instance block for good: the copy ends instead.
TEST_F(FormDeathTest, FailedInitialisationOnAnUnattendedDisplayEndsWithCodeOne)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    // Initialize fails in the child, which is built with -AutoLaunch; the pattern spans the lines
    // between the error text and the closing message.
    m_Center.m_bInitializeResult = false;
    EXPECT_EXIT(
        {
            CreateWithArguments({QStringLiteral("-AutoLaunch")});
            ::_exit(91);
        },
        ::testing::ExitedWithCode(kInitFailExitCode),
        "error: Quillmoor Init fail!!!(.|\n)*ending with exit code 1");
    EXPECT_EQ(m_Center.m_nInitializeCalls, 0) << "the child's calls stay in the child";
}

// An exception thrown in an event handler is shown, and the loop goes on.
TEST(LauncherApplication, ExceptionFromAHandlerIsCaught)
{
    class CThrower : public QObject
    {
    public:
        // Throws on User events only; every other event goes to QObject as usual.
        bool event(QEvent* pEvent) override
        {
            if (pEvent->type() == QEvent::User)
                throw std::runtime_error("boom in a handler");
            return QObject::event(pEvent);
        }
    } Thrower;
    // Capture starts before posting, so the text reported for the exception is collected.
    testing::internal::CaptureStderr();
    QCoreApplication::postEvent(&Thrower, new QEvent(QEvent::User));
    // Delivery happens inside this call, so the throw occurs here; the next line runs only if the
    // exception does not escape it.
    QCoreApplication::sendPostedEvents(&Thrower, QEvent::User);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("exception: boom in a handler"));
}

} // namespace
