// The window driving the real launch center, which talks to simulated launch
// servers through the fake network library; the timers tick on their own.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "coordination/LaunchCenter.h"
#include "support/TempDir.h"
#include "window/Main.h"

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment variable wins when set. Otherwise the path falls back to bin under the working
// directory current at the call. SetUp calls this before it changes directory, so the fallback
// refers to the original one.
fs::path BinDir()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return szDir != nullptr ? fs::path(szDir) : fs::current_path() / "bin";
}

class RealCenterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved so TearDown can restore the working directory, which SetUp switches into the temp
        // dir further down.
        m_Previous = fs::current_path();
        // Start and close flows list the same two servers in opposite orders: Store then Gate to
        // start, Gate then Store to close. The test's expected exit order follows the close flow.
        m_Dir.Write("Quillmoor.ini",
                    "[Network]\n"
                    "BlockDllName=" +
                        (BinDir() / "libquillmoor-fakenetblock.so").string() +
                        "\n"
                        "ServerName=Launcher\nGroupName=Zone1\n"
                        "[StartFlow]\nServerCount=2\nServerName_0=Store\nServerName_1=Gate\n"
                        "[CloseFlow]\nServerCount=2\nServerName_0=Gate\nServerName_1=Store\n");
        // Both already run, so the center goes straight to StartOK.
        m_Dir.Write("servers.ini", "[Store@Zone1]\nInitialState=3\nCloseDelayMs=50\n"
                                   "[Gate@Zone1]\nInitialState=3\nCloseDelayMs=50\n");
        ::setenv("QUILLMOOR_FAKE_NET_SCRIPT", m_Dir.File("servers.ini").c_str(), 1);
        ::setenv("QUILLMOOR_FAKE_NET_LOG", m_Dir.File("net.log").c_str(), 1);
        // Done after BinDir() has been resolved and after the ini files are written.
        fs::current_path(m_Dir.Path());
        // The global center is swapped rather than overwritten, so TearDown can put the previous
        // one back.
        m_pPreviousCenter = g_pLaunchCenter;
        g_pLaunchCenter = new CLaunchCenter;
    }

    void TearDown() override
    {
        // The form is destroyed before the center it watched is deleted, the reverse of their
        // creation order.
        m_pForm.reset();
        delete g_pLaunchCenter;
        g_pLaunchCenter = m_pPreviousCenter;
        fs::current_path(m_Previous);
        ::unsetenv("QUILLMOOR_FAKE_NET_SCRIPT");
        ::unsetenv("QUILLMOOR_FAKE_NET_LOG");
    }

    // Lets the event loop (and so both timers) run until the stage is reached.
    bool RunUntilStage(int32_t nStage, std::chrono::milliseconds Bound)
    {
        // Polls in passes of up to 50 ms of event processing plus a 10 ms sleep, until the bound
        // runs out.
        const auto Deadline = std::chrono::steady_clock::now() + Bound;
        while (std::chrono::steady_clock::now() < Deadline)
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // The center's stage and the window's label must agree, so the window must have caught
            // up too. For nStage 3 the label must read StartOK. nStage indexes kStageNames, so it
            // must lie in 0..5.
            if (g_pLaunchCenter->GetLaunchStage() == nStage &&
                m_pForm->lblStartState->text() == QString::fromLatin1(kStageNames[nStage]))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Launch servers told to exit, in the order of the first telling.
    std::vector<std::string> ExitReceivers() const
    {
        // Each line is split into time, event, name and hex payload, and extra words are ignored.
        // A missing or empty log gives an empty list.
        std::ifstream Log(m_Dir.File("net.log"));
        std::vector<std::string> Names;
        std::string strLine;
        while (std::getline(Log, strLine))
        {
            std::istringstream Words(strLine);
            std::string strMs, strEvent, strName, strHex;
            Words >> strMs >> strEvent >> strName >> strHex;
            // Every Closed report brings one, so a server may be told more than once.
            if (strEvent == "SEND" && strHex == "010104" &&
                std::find(Names.begin(), Names.end(), strName) == Names.end())
                Names.push_back(strName);
        }
        return Names;
    }

    // Indexed by stage number, so the order must match the LaunchStage values, for example index 3
    // for LaunchStage::StartOK.
    static constexpr const char* kStageNames[] = {"NotYetReady", "WaitToStart", "Starting",
                                                  "StartOK",     "Closing",     "ClosedOK"};
    // One temp dir per test, holding both ini files and the network log.
    CTempDir m_Dir{"window"};
    fs::path m_Previous;
    CLaunchCenter* m_pPreviousCenter = nullptr;
    std::unique_ptr<TfrmLauncherMain> m_pForm;
};

// The parameter is true when the auto-exit box is clicked before closing, and false when it is
// left alone.
class AutoExitBoxTest : public RealCenterTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(AutoExitBoxTest, DecidesWhetherLaunchServersAreToldToExit)
{
    const bool bUncheck = GetParam();
    m_pForm = std::make_unique<TfrmLauncherMain>(QStringList{QStringLiteral("quillmoor")});
    // The form is constructed first and then initialised by an explicit FormCreate call.
    m_pForm->FormCreate(m_pForm.get());
    ASSERT_TRUE(g_pLaunchCenter->IsInitialized());
    ASSERT_TRUE(RunUntilStage(LaunchStage::StartOK, 15s));
    ASSERT_TRUE(m_pForm->btnCloseServer->isEnabled());
    // click() toggles the box, so a single click turns it off only if it starts checked.
    if (bUncheck)
        m_pForm->chkAutoExit->click();
    m_pForm->btnCloseServer->click();
    ASSERT_TRUE(RunUntilStage(LaunchStage::ClosedOK, 15s));
    if (bUncheck)
        EXPECT_TRUE(ExitReceivers().empty());
    else
        EXPECT_EQ(ExitReceivers(), (std::vector<std::string>{"Gate@Zone1", "Store@Zone1"}));
    // Without the close flag the window stays, its check timer stopped.
    EXPECT_FALSE(m_pForm->tmrCheckTime->isActive());
}

// Runs the test twice, once with the box clicked and once without.
INSTANTIATE_TEST_SUITE_P(UncheckedBeforeClose, AutoExitBoxTest, ::testing::Values(true, false));

} // namespace
