// The launcher's only window: the stage, both server lists, Start, Close and
// AutoExit, and the two timers that drive the launch center on this thread.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"
#include "protocol/InstanceName.h"
#include "startup/WindowMessages.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class CHandOverServer;
class CLaunchFollowers;

namespace Ui
{
class TfrmLauncherMain;
}

inline constexpr const char* kAfterCloseScriptName = "AfterClose.sh";
inline constexpr const char* kInitFailText = "Quillmoor Init fail!!!";
// Where no one can see the message (offscreen, minimal), a failed start ends with this.
inline constexpr int kInitFailExitCode = 1;

class TfrmLauncherMain : public QWidget
{
public:
    // Arguments as the application received them, the program's name first.
    explicit TfrmLauncherMain(const QStringList& Arguments = QStringList(),
                              QWidget* pParent = nullptr);
    ~TfrmLauncherMain() override;
    TfrmLauncherMain(const TfrmLauncherMain&) = delete;
    TfrmLauncherMain& operator=(const TfrmLauncherMain&) = delete;

    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);

    void btnStartServerClick(QObject* Sender);
    void btnCloseServerClick(QObject* Sender);
    void chkAutoExitClick(QObject* Sender);
    void tmrCheckTimeTimer(QObject* Sender);
    void tmrProcessPackTimer(QObject* Sender);

    // SIGTERM, SIGINT or SIGHUP from outside, read on this thread: the end
    // of a closed window (FormDestroy), with one line that names the signal.
    void EndOnStopSignal(int nSignal);

    // Every request that reaches the window from a second copy passes here.
    void LauncherWindowProc(TMessage& Message);

    bool IsAutoLaunch() const { return m_bAutoLaunch; }
    bool IsAutoLaunchClose() const { return m_bAutoLaunchClose; }
    HSHAREDMEMORY GetInstanceMapping() const { return m_hInstanceMapping; }
    // Before FormCreate: the blocks and socket of this copy's instance; the
    // machine's one set unless given.
    void SetInstanceNames(const quillmoor::protocol::tagInstanceNames& Names)
    {
        m_InstanceNames = Names;
    }

    // The controls, under the names the form gives them.
    QLabel* lblStartState;
    QPushButton* btnStartServer;
    QPushButton* btnCloseServer;
    QCheckBox* chkAutoExit;
    QPlainTextEdit* mmoStartServerStateList;
    QPlainTextEdit* mmoCloseServerStateList;
    QTimer* tmrCheckTime;
    QTimer* tmrProcessPack;

private:
    void UpdateStateView();
    void StandardWindowProc(TMessage& Message);
    void DispatchMessage(TMessage& Message);
    // Checking the box in code runs its click handler, as an operator's click does.
    void SetAutoExitChecked(bool bChecked);
    void SetStartStateText(const char* szText);
    [[noreturn]] void EndAfterAutoClose();
    [[noreturn]] void EndAfterInitFailure();
    std::vector<std::string> GetParameters() const;

    std::unique_ptr<Ui::TfrmLauncherMain> ui;
    QStringList m_Arguments;
    bool m_bAutoLaunch;
    bool m_bAutoLaunchClose;
    HSHAREDMEMORY m_hInstanceMapping;
    quillmoor::protocol::tagInstanceNames m_InstanceNames;
    void (TfrmLauncherMain::*m_pWindowProc)(TMessage&);
    std::unique_ptr<CHandOverServer> m_pHandOverServer;
    std::unique_ptr<CLaunchFollowers> m_pFollowers;
};
