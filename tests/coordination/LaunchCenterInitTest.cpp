// Start-up and teardown of the launch center.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "coordination/LaunchCenterFixture.h"
#include "flows/ServerState.h"
#include "platform/SharedMemory.h"

namespace
{
const std::vector<std::string> kStart = {"Store", "Gate", "Worker"};
const std::vector<std::string> kClose = {"Worker", "Gate", "Store"};

// What a failed Initialize leaves behind, as far as the fake library and the center show it.
struct tagInitFailureCase
{
    // This is also the instantiated test's name suffix.
    const char* szName;
    // When false, no Quillmoor.ini exists in the working directory, which gives the first case.
    bool bWriteIni;
    std::string IniText; // @FAKE@ and @NOQUERY@ stand for the libraries' paths
    // Set on the fake before Initialize runs, so the library fails at that chosen step.
    EFakeNetFailMode eFailMode;
    std::vector<std::string> CauseWords; // all of them in the one debug line
    // The fields below are the fake library's counters and flags after the failed call. They show
    // which network steps ran and which were undone.
    int32_t nLibraryInitializeCalls;
    // This is true only in the flow cases. A failure while loading the flows leaves the library
    // initialised, with its interface and callback in place.
    bool bLibraryLeftInitialised;
    // In the generator and interface cases this is 1: a library that initialised is deinitialised
    // again when a later network step fails.
    int32_t nDeinitializeCalls;
    int32_t nCreateInterfaceCalls;
    bool bCallbackRegistered;
    // These are the entries loaded before the failure. For example, a missing ServerName_2 in a
    // ServerCount=3 start flow leaves 2 start entries and 0 close entries.
    int32_t nStartEntries;
    int32_t nCloseEntries;
};

// This lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const tagInitFailureCase& c, std::ostream* pStream)
{
    *pStream << c.szName;
}

// The cases run in the order Initialize takes its steps. The file comes first, then the Network
// keys, loading the library, the QueryInterface symbol, the library's Initialize, the generator,
// and the interface, with the two flows last.
const tagInitFailureCase kInitFailureCases[] = {
    {"NoIniInWorkingDirectory",
     false,
     "",
     FAKENET_FAIL_NONE,
     {"Quillmoor.ini", "working directory"},
     0,
     false,
     0,
     0,
     false,
     0,
     0},
    {"GroupNameEmpty",
     true,
     "[Network]\nBlockDllName=@FAKE@\nServerName=Launcher\nGroupName=\n" + kGoodFlows,
     FAKENET_FAIL_NONE,
     {"[Network]", "GroupName"},
     0,
     false,
     0,
     0,
     false,
     0,
     0},
    {"ServerNameMissing",
     true,
     "[Network]\nBlockDllName=@FAKE@\nGroupName=Zone1\n" + kGoodFlows,
     FAKENET_FAIL_NONE,
     {"[Network]", "ServerName"},
     0,
     false,
     0,
     0,
     false,
     0,
     0},
    {"BlockDllNameEmpty",
     true,
     "[Network]\nBlockDllName=\nServerName=Launcher\nGroupName=Zone1\n" + kGoodFlows,
     FAKENET_FAIL_NONE,
     {"[Network]", "BlockDllName"},
     0,
     false,
     0,
     0,
     false,
     0,
     0},
    {"LibraryMissing",
     true,
     "[Network]\nBlockDllName=/nonexistent/quillmoor/"
     "libnothing.so\nServerName=Launcher\nGroupName=Zone1\n" +
         kGoodFlows,
     FAKENET_FAIL_NONE,
     {"/nonexistent/quillmoor/libnothing.so", "load"},
     0,
     false,
     0,
     0,
     false,
     0,
     0},
    {"LibraryWithoutQueryInterface",
     true,
     "[Network]\nBlockDllName=@NOQUERY@\nServerName=Launcher\nGroupName=Zone1\n" + kGoodFlows,
     FAKENET_FAIL_NONE,
     {"libquillmoor-fakenetblock-noquery.so", "QueryInterface"},
     0,
     false,
     0,
     0,
     false,
     0,
     0},
    {"LibraryInitializeFails",
     true,
     kGoodNetwork + kGoodFlows,
     FAKENET_FAIL_INITIALIZE,
     {"libquillmoor-fakenetblock.so", "initialise"},
     1,
     false,
     0,
     0,
     false,
     0,
     0},
    {"NoGenerator",
     true,
     kGoodNetwork + kGoodFlows,
     FAKENET_FAIL_NO_GENERATOR,
     {"libquillmoor-fakenetblock.so", "INetworkInterfaceGenerator"},
     1,
     false,
     1,
     0,
     false,
     0,
     0},
    {"NoInterface",
     true,
     kGoodNetwork + kGoodFlows,
     FAKENET_FAIL_NO_INTERFACE,
     {"libquillmoor-fakenetblock.so", "network interface", "Launcher"},
     1,
     false,
     1,
     1,
     false,
     0,
     0},
    {"CloseFlowServerCountNegative",
     true,
     kGoodNetwork +
         "[StartFlow]\nServerCount=3\nServerName_0=Store\nServerName_1=Gate\nServerName_2=Worker\n"
         "[CloseFlow]\nServerCount=-1\nServerName_0=Worker\n",
     FAKENET_FAIL_NONE,
     {"close flow", "[CloseFlow]", "ServerCount"},
     1,
     true,
     0,
     1,
     true,
     3,
     0},
    {"StartFlowServerName2Missing",
     true,
     kGoodNetwork +
         "[StartFlow]\nServerCount=3\nServerName_0=Store\nServerName_1=Gate\n"
         "[CloseFlow]\nServerCount=3\nServerName_0=Worker\nServerName_1=Gate\nServerName_2=Store\n",
     FAKENET_FAIL_NONE,
     {"start flow", "[StartFlow]", "ServerName_2"},
     1,
     true,
     0,
     1,
     true,
     2,
     0},
    {"CloseFlowServerName2Missing",
     true,
     kGoodNetwork +
         "[StartFlow]\nServerCount=3\nServerName_0=Store\nServerName_1=Gate\nServerName_2=Worker\n"
         "[CloseFlow]\nServerCount=3\nServerName_0=Worker\nServerName_1=Gate\n",
     FAKENET_FAIL_NONE,
     {"close flow", "[CloseFlow]", "ServerName_2"},
     1,
     true,
     0,
     1,
     true,
     3,
     2},
};

class LaunchCenterInitFailure : public CLaunchCenterTest,
                                public ::testing::WithParamInterface<tagInitFailureCase>
{
};

TEST_P(LaunchCenterInitFailure, ReturnsFalseNamesTheCauseAndLeavesTheEarlierSteps)
{
    // The file is written before Initialize, and Substitute fills in the fake and no-query library
    // paths.
    const tagInitFailureCase& c = GetParam();
    if (c.bWriteIni)
        WriteIni(Substitute(c.IniText));
    m_Fake.SetFailMode(c.eFailMode);

    bool bResult = true;
    // stderr is captured so that only the center's failure lines remain, and the test asserts
    // there is exactly one.
    const auto lines = InitFailureLines([&] { bResult = m_pCenter->Initialize(); });

    EXPECT_FALSE(bResult);
    EXPECT_FALSE(m_pCenter->IsInitialized());
    ASSERT_EQ(lines.size(), 1u) << "exactly one line names the cause";
    for (const auto& strWord : c.CauseWords)
        EXPECT_NE(lines[0].find(strWord), std::string::npos) << lines[0] << " lacks " << strWord;

    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_INITIALIZE), c.nLibraryInitializeCalls);
    EXPECT_EQ(m_Fake.IsInitialized(), c.bLibraryLeftInitialised);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_DEINITIALIZE), c.nDeinitializeCalls);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CREATE_INTERFACE), c.nCreateInterfaceCalls);
    EXPECT_EQ(m_Fake.IsCallbackRegistered(), c.bCallbackRegistered);
    // No case ever releases an interface, including the ones where the interface was created.
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_RELEASE_INTERFACE), 0);
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), c.nStartEntries);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), c.nCloseEntries);
    // The no-query library is not left mapped. In that case it was loaded and then unloaded once
    // its symbol was missing.
    EXPECT_FALSE(IsMappedIntoProcess(CFakeNetworkControl::GetNoQueryLibraryPath()));
    // The stage stays NotYetReady, and without a block UpdateStartState returns false.
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::NotYetReady);
    // No block: the center cannot publish anything.
    EXPECT_FALSE(m_pCenter->UpdateStartState(LaunchStage::NotYetReady, nullptr, 0));

    // This branch runs only in the flow cases, where the callback is registered. In each of them
    // the start flow already holds Store, so FindServerInfo finds an entry to check.
    if (c.bCallbackRegistered)
    {
        // The library delivers, but an uninitialised center queues nothing.
        Deliver("Store@Zone1", ReportBytes(ServerState::WaitToStart));
        // A count of 1 shows that the callback did run, yet the state afterwards stays None and
        // nothing is sent. The center did not queue the packet.
        EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CALLBACK), 1);
        m_pCenter->ProcessRecvData();
        EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("Store@Zone1")->nState,
                  ServerState::None);
        EXPECT_TRUE(TakeSent().empty());
    }
}

// Each instantiated test is named after szName.
INSTANTIATE_TEST_SUITE_P(Table, LaunchCenterInitFailure, ::testing::ValuesIn(kInitFailureCases),
                         [](const auto& info) { return std::string(info.param.szName); });

// An empty GroupName is not kept from the failed call. The second Initialize reads the file again
// and joins names with Zone1, so "Store" becomes "Store@Zone1".
TEST_F(CLaunchCenterTest, EmptyKeyIsReadAgainOnTheNextCall)
{
    WriteIni(Substitute("[Network]\nBlockDllName=@FAKE@\nServerName=Launcher\nGroupName=\n" +
                        kGoodFlows));
    InitFailureLines([&] { EXPECT_FALSE(m_pCenter->Initialize()); });
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    EXPECT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerInfoByOrder(0)->strServerName,
              "Store@Zone1");
}

// After the library's Initialize fails, the next call keeps the Network values it already read. A
// broken BlockDllName and an empty ServerName are ignored, the library initialises a second time,
// and the interface is still named "Launcher".
TEST_F(CLaunchCenterTest, FailedLibraryInitializeIsTriedOnceMoreWithoutReadingTheFileAgain)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    m_Fake.SetFailMode(FAKENET_FAIL_INITIALIZE);
    InitFailureLines([&] { EXPECT_FALSE(m_pCenter->Initialize()); });

    // The library name is not read again: a broken Network section no longer matters.
    WriteIni(Substitute(
        "[Network]\nBlockDllName=/nonexistent/libnothing.so\nServerName=\nGroupName=Zone1\n" +
        kGoodFlows));
    m_Fake.SetFailMode(FAKENET_FAIL_NONE);
    EXPECT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_INITIALIZE), 2);
    EXPECT_EQ(m_Fake.GetInterfaceName(), "Launcher");
}

// The block is read from a separate process, which shows that the named object exists outside this
// one. A fresh block has stage NotYetReady, length 0, and a text area that is all zero bytes.
TEST_F(CLaunchCenterTest, SucceedsAndPublishesNotYetReadyToOtherProcesses)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    bool bResult = false;
    const auto lines = InitFailureLines([&] { bResult = m_pCenter->Initialize(); });
    ASSERT_TRUE(bResult);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(m_pCenter->IsInitialized());

    // Under the ServerName alone, not joined with the group.
    EXPECT_EQ(m_Fake.GetInterfaceName(), "Launcher");
    EXPECT_EQ(m_Fake.GetLastQueryName(), "INetworkInterfaceGenerator");
    EXPECT_TRUE(m_Fake.IsCallbackRegistered());
    EXPECT_EQ(m_Fake.GetCallbackContext(), nullptr);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_INITIALIZE), 1);
    EXPECT_TRUE(TakeSent().empty()) << "Initialize sends nothing";

    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerInfoByOrder(2)->strServerName,
              "Worker@Zone1");
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerInfoByOrder(2)->strServerName,
              "Store@Zone1");
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::NotYetReady);

    tagStartStateImage image;
    ASSERT_TRUE(ReadStartStateInOtherProcess(image));
    EXPECT_EQ(image.nStage, LaunchStage::NotYetReady);
    EXPECT_EQ(image.nLength, 0u);
    EXPECT_TRUE(image.IsZeroFrom(0));
}

// Without ServerCount a flow loads no entries, and the ServerName_0 under StartFlow is ignored.
TEST_F(CLaunchCenterTest, FlowsWithoutServerCountLoadEmpty)
{
    WriteIni(Substitute(kGoodNetwork + "[StartFlow]\nServerName_0=Store\n[CloseFlow]\n"));
    ASSERT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), 0);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), 0);
}

// A second Initialize returns true without initialising the library or creating an interface
// again.
TEST_F(CLaunchCenterTest, SecondInitializeOpensNothingMore)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    EXPECT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_INITIALIZE), 1);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CREATE_INTERFACE), 1);
}

// UpdateStartState with "last" and length 4 is written before teardown. It must survive
// Uninitialize, since the block is not released with the network.
TEST_F(CLaunchCenterTest, UninitializeGivesEverythingBackOnceAndKeepsTheBlock)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    ASSERT_TRUE(m_pCenter->UpdateStartState(LaunchStage::ClosedOK, "last", 4));

    EXPECT_TRUE(m_pCenter->Uninitialize());
    EXPECT_FALSE(m_pCenter->IsInitialized());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_RELEASE_INTERFACE), 1);
    EXPECT_TRUE(m_Fake.IsInterfaceReleased());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_DEINITIALIZE), 1);
    EXPECT_FALSE(m_Fake.IsInitialized());

    // A second Uninitialize still returns true but releases nothing more: both counters stay at 1.
    EXPECT_TRUE(m_pCenter->Uninitialize());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_RELEASE_INTERFACE), 1);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_DEINITIALIZE), 1);

    // Flows and the block stay as they were.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), 3);
    tagStartStateImage image;
    ASSERT_TRUE(ReadStartStateInOtherProcess(image));
    EXPECT_EQ(image.nStage, LaunchStage::ClosedOK);
    EXPECT_EQ(image.GetText(), "last");
    // Nothing can be started any more.
    EXPECT_FALSE(m_pCenter->StartServers());
    EXPECT_FALSE(m_pCenter->CloseServers());
}

// Before Initialize there is nothing to give back, so the call returns true and touches the
// library not at all.
TEST_F(CLaunchCenterTest, UninitializeBeforeInitializeDoesNothing)
{
    EXPECT_TRUE(m_pCenter->Uninitialize());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_DEINITIALIZE), 0);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_RELEASE_INTERFACE), 0);
}

TEST_F(CLaunchCenterTest, PacketsBeforeInitializeAreNeverQueued)
{
    const std::string report = ReportBytes(ServerState::WaitToStart);
    const auto* pData = reinterpret_cast<const unsigned char*>(report.data());
    // The callback is called directly, with no library running, to show that a center that is not
    // initialised drops the packet.
    NetworkRecvCallback("Store@Zone1", pData, static_cast<int32_t>(report.size()), nullptr);

    // Without a center the callback does not make one.
    g_pLaunchCenter = nullptr;
    NetworkRecvCallback("Store@Zone1", pData, static_cast<int32_t>(report.size()), nullptr);
    EXPECT_EQ(g_pLaunchCenter, nullptr);
    g_pLaunchCenter = m_pCenter.get();

    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    m_pCenter->ProcessRecvData();
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("Store@Zone1")->nState,
              ServerState::None);
    EXPECT_TRUE(TakeSent().empty());

    // Once initialised, the same packet through the library is queued and applied.
    Deliver("Store@Zone1", report);
    m_pCenter->ProcessRecvData();
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("Store@Zone1")->nState,
              ServerState::WaitToStart);
}

// This runs without the fixture, so the center it creates stays in g_pLaunchCenter after the test.
TEST(LaunchCenterSingleton, GetLaunchCenterMakesOneCenterOnFirstUse)
{
    CLaunchCenter* pFirst = GetLaunchCenter();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(g_pLaunchCenter, pFirst);
    EXPECT_EQ(GetLaunchCenter(), pFirst);
    EXPECT_FALSE(pFirst->IsInitialized());
    EXPECT_EQ(pFirst->GetLaunchStage(), LaunchStage::NotYetReady);
    // Still the same object after it was used.
    pFirst->SetAutoExit(true);
    EXPECT_EQ(GetLaunchCenter(), pFirst);
}

// The program's own directory does not count: only the working directory is searched.
// The test copies its own executable into a folder with a valid Quillmoor.ini beside
// it and runs the probe below from an empty working directory.
constexpr const char* kProbeEnv = "QUILLMOOR_CENTER_PROBE";

// The probe runs only when the test below has set the environment variable in a child. There, with
// no Quillmoor.ini in the working directory, it expects Initialize to fail, the fake library to
// stay unmapped, and no block to exist.
TEST(LaunchCenterProbe, InitializeFromWorkingDirectoryWithoutIni)
{
    if (std::getenv(kProbeEnv) == nullptr)
        GTEST_SKIP() << "runs only as the child of IniBesideTheProgramIsIgnored";
    CLaunchCenter center;
    EXPECT_FALSE(center.Initialize());
    EXPECT_FALSE(IsMappedIntoProcess(CFakeNetworkControl::GetLibraryPath()));
    EXPECT_FALSE(center.UpdateStartState(0, nullptr, 0));
}

TEST(LaunchCenterProgramDir, IniBesideTheProgramIsIgnored)
{
    CScopedWorkDir root;
    const std::string strProgramDir = root.GetPath() + "/program";
    const std::string strWorkDir = root.GetPath() + "/work";
    std::filesystem::create_directories(strProgramDir);
    std::filesystem::create_directories(strWorkDir);
    const std::string strProgram = strProgramDir + "/center_probe";
    // A copy of this test binary goes into its own folder, with a valid Quillmoor.ini beside it.
    // The child's working directory stays empty.
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), strProgram);
    WriteTextFile(strProgramDir + "/Quillmoor.ini", Substitute(kGoodNetwork + kGoodFlows));
    const std::string strOutput = root.GetPath() + "/probe.out";

    const pid_t nPid = ::fork();
    ASSERT_GE(nPid, 0);
    // In the child, stdout and stderr go to a file that the parent reads afterwards. Exit codes
    // 90, 91 and 92 mark a failed chdir, a failed open and a failed exec, all before the probe
    // could run.
    if (nPid == 0)
    {
        if (::chdir(strWorkDir.c_str()) != 0)
            ::_exit(90);
        ::setenv(kProbeEnv, "1", 1);
        const int nFd = ::open(strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (nFd < 0)
            ::_exit(91);
        ::dup2(nFd, 1);
        ::dup2(nFd, 2);
        ::execl(strProgram.c_str(), strProgram.c_str(),
                "--gtest_filter=LaunchCenterProbe.InitializeFromWorkingDirectoryWithoutIni",
                nullptr);
        ::_exit(92);
    }
    int nStatus = 0;
    // waitpid is polled every 10 ms for up to 60 seconds. A child still running then is killed and
    // reaped before the test fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t nDone = 0;
    while ((nDone = ::waitpid(nPid, &nStatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    if (nDone == 0)
    {
        ::kill(nPid, SIGKILL);
        ::waitpid(nPid, &nStatus, 0);
        FAIL() << "the probe did not finish";
    }
    std::ifstream output(strOutput);
    const std::string strText((std::istreambuf_iterator<char>(output)),
                              std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strText;
    // The "[  PASSED  ] 1 test" line proves the probe really ran rather than skipping. The
    // captured text must also contain the center's not-found line.
    EXPECT_NE(strText.find("[  PASSED  ] 1 test"), std::string::npos) << strText;
    EXPECT_NE(strText.find("Quillmoor.ini not found in the working directory"), std::string::npos)
        << strText;
}
} // namespace
