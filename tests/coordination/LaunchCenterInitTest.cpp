// Start-up and teardown of the launch center, and the start-state block.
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

// Lines the center wrote to the debug output while f ran.
template <typename F> std::vector<std::string> InitFailureLines(F f)
{
    ::testing::internal::CaptureStderr();
    f();
    const std::string strOutput = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    while (nStart < strOutput.size())
    {
        std::size_t nEnd = strOutput.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strOutput.size();
        const std::string strLine = strOutput.substr(nStart, nEnd - nStart);
        if (strLine.rfind("Quillmoor init failed: ", 0) == 0 ||
            strLine == "Create file mapping failed!")
            lines.push_back(strLine);
        nStart = nEnd + 1;
    }
    return lines;
}

std::string Substitute(std::string strText)
{
    const std::pair<std::string, std::string> replacements[] = {
        {"@FAKE@", CFakeNetworkControl::GetLibraryPath()},
        {"@NOQUERY@", CFakeNetworkControl::GetNoQueryLibraryPath()},
    };
    for (const auto& [strFrom, strTo] : replacements)
        for (std::size_t nPos; (nPos = strText.find(strFrom)) != std::string::npos;)
            strText.replace(nPos, strFrom.size(), strTo);
    return strText;
}

const std::string kGoodNetwork =
    "[Network]\nBlockDllName=@FAKE@\nServerName=Launcher\nGroupName=Zone1\n";
const std::string kGoodFlows =
    "[StartFlow]\nServerCount=3\nServerName_0=Store\nServerName_1=Gate\n"
    "ServerName_2=Worker\n"
    "[CloseFlow]\nServerCount=3\nServerName_0=Worker\nServerName_1=Gate\n"
    "ServerName_2=Store\n";

// What a failed Initialize leaves behind, as far as the fake library and the center show it.
struct tagInitFailureCase
{
    const char* szName;
    bool bWriteIni;
    std::string IniText; // @FAKE@ and @NOQUERY@ stand for the libraries' paths
    EFakeNetFailMode eFailMode;
    std::vector<std::string> CauseWords; // all of them in the one debug line
    int32_t nLibraryInitializeCalls;
    bool bLibraryLeftInitialised;
    int32_t nDeinitializeCalls;
    int32_t nCreateInterfaceCalls;
    bool bCallbackRegistered;
    int32_t nStartEntries;
    int32_t nCloseEntries;
};

void PrintTo(const tagInitFailureCase& c, std::ostream* pStream)
{
    *pStream << c.szName;
}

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
    const tagInitFailureCase& c = GetParam();
    if (c.bWriteIni)
        WriteIni(Substitute(c.IniText));
    m_Fake.SetFailMode(c.eFailMode);

    bool bResult = true;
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
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_RELEASE_INTERFACE), 0);
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), c.nStartEntries);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), c.nCloseEntries);
    EXPECT_FALSE(IsMappedIntoProcess(CFakeNetworkControl::GetNoQueryLibraryPath()));
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::NotYetReady);
    // No block: the center cannot publish anything.
    EXPECT_FALSE(m_pCenter->UpdateStartState(LaunchStage::NotYetReady, nullptr, 0));

    if (c.bCallbackRegistered)
    {
        // The library delivers, but an uninitialised center queues nothing.
        Deliver("Store@Zone1", ReportBytes(ServerState::WaitToStart));
        EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CALLBACK), 1);
        m_pCenter->ProcessRecvData();
        EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("Store@Zone1")->nState,
                  ServerState::None);
        EXPECT_TRUE(TakeSent().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchCenterInitFailure, ::testing::ValuesIn(kInitFailureCases),
                         [](const auto& info) { return std::string(info.param.szName); });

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

TEST_F(CLaunchCenterTest, FlowsWithoutServerCountLoadEmpty)
{
    WriteIni(Substitute(kGoodNetwork + "[StartFlow]\nServerName_0=Store\n[CloseFlow]\n"));
    ASSERT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), 0);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), 0);
}

TEST_F(CLaunchCenterTest, SecondInitializeOpensNothingMore)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    EXPECT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_INITIALIZE), 1);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_CREATE_INTERFACE), 1);
}

struct tagStartStateWrite
{
    const char* szName;
    int32_t nStage;
    std::string Text;
    bool bNullText;
    uint32_t nLength;
    uint32_t nExpectedLength;
};

void PrintTo(const tagStartStateWrite& c, std::ostream* pStream)
{
    *pStream << c.szName;
}

std::string Pattern(std::size_t nSize)
{
    std::string strText(nSize, '\0');
    for (std::size_t i = 0; i < nSize; ++i)
        strText[i] = static_cast<char>('A' + i % 26);
    return strText;
}

const tagStartStateWrite kStartStateWrites[] = {
    {"Text2000CutTo1024", LaunchStage::StartOK, Pattern(2000), false, 2000, 1024},
    {"Text1025CutTo1024", LaunchStage::StartOK, Pattern(1025), false, 1025, 1024},
    {"TextExactly1024", LaunchStage::WaitToStart, Pattern(1024), false, 1024, 1024},
    {"ShortTextAfterLongOne", LaunchStage::ClosedOK, "Gate@Zone1:5\r\n", false, 14, 14},
    {"LengthZero", LaunchStage::ClosedOK, "Gate@Zone1:5\r\n", false, 0, 0},
    {"NoText", LaunchStage::StartOK, "", true, 40, 0},
    {"ZeroBytesInsideCount", LaunchStage::WaitToStart, std::string("a\0b\0c", 5), false, 5, 5},
    {"StageOutsideTheNames", -7, "x", false, 1, 1},
};

class LaunchCenterStartState : public CLaunchCenterTest,
                               public ::testing::WithParamInterface<tagStartStateWrite>
{
};

TEST_P(LaunchCenterStartState, EachWriteReplacesTheWholeBlock)
{
    const tagStartStateWrite& c = GetParam();
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    // Fill the block first, so that every byte the write leaves must have been cleared.
    const std::string strFull(kStartStateTextCapacity, '\xff');
    ASSERT_TRUE(
        m_pCenter->UpdateStartState(LaunchStage::Closing, strFull.data(), kStartStateTextCapacity));

    ASSERT_TRUE(
        m_pCenter->UpdateStartState(c.nStage, c.bNullText ? nullptr : c.Text.data(), c.nLength));

    tagStartStateImage image;
    ASSERT_TRUE(ReadStartStateInOtherProcess(image));
    EXPECT_EQ(image.nStage, c.nStage);
    EXPECT_EQ(image.nLength, c.nExpectedLength);
    EXPECT_EQ(image.GetText(), c.Text.substr(0, c.nExpectedLength));
    EXPECT_TRUE(image.IsZeroFrom(c.nExpectedLength));
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchCenterStartState, ::testing::ValuesIn(kStartStateWrites),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST_F(CLaunchCenterTest, UpdateStartStateBeforeInitializeWritesNothing)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    ASSERT_TRUE(m_pCenter->UpdateStartState(LaunchStage::WaitToStart, "kept", 4));

    CLaunchCenter other;
    EXPECT_FALSE(other.UpdateStartState(LaunchStage::ClosedOK, "other", 5));

    tagStartStateImage image;
    ASSERT_TRUE(ReadStartStateHere(image));
    EXPECT_EQ(image.nStage, LaunchStage::WaitToStart);
    EXPECT_EQ(image.GetText(), "kept");
}

// A process that created the block first and keeps holding it, filled with a pattern.
class CBlockHolderProcess
{
public:
    explicit CBlockHolderProcess(uint32_t nSize = kStartStateBlockSize)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        m_nPid = ::fork();
        if (m_nPid == 0)
        {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            RunChild(toChild[0], fromChild[1], nSize);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_nToChild = toChild[1];
        m_nFromChild = fromChild[0];
    }

    ~CBlockHolderProcess()
    {
        if (m_nToChild >= 0)
            ::close(m_nToChild);
        if (m_nFromChild >= 0)
            ::close(m_nFromChild);
        if (m_nPid > 0)
        {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
    }

    // Waits for the child's byte: 'r' once it holds the block, 'e' on failure.
    bool WaitReady() { return ReadByte() == 'r'; }
    bool ReportedItExisted() { return m_bExisted; }

    // The holder reads its own view once more and sends the bytes back.
    bool ReadThroughHolder(tagStartStateImage& image)
    {
        const char c = 'q';
        if (::write(m_nToChild, &c, 1) != 1)
            return false;
        std::string raw;
        while (raw.size() < kStartStateBlockSize)
        {
            pollfd pfd{m_nFromChild, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return false;
            char buffer[512];
            const ssize_t nRead = ::read(m_nFromChild, buffer, sizeof(buffer));
            if (nRead <= 0)
                return false;
            raw.append(buffer, static_cast<std::size_t>(nRead));
        }
        return ParseStartState(raw, image);
    }

private:
    [[noreturn]] static void RunChild(int nIn, int nOut, uint32_t nSize)
    {
        bool bExisted = false;
        HSHAREDMEMORY hBlock = CreateSharedMemory(kStartStateBlockName, nSize, bExisted);
        auto* pView = hBlock ? static_cast<char*>(MapSharedMemoryView(hBlock, nSize)) : nullptr;
        if (pView == nullptr)
        {
            const char c = 'e';
            (void)!::write(nOut, &c, 1);
            ::_exit(1);
        }
        std::memset(pView, 0xab, nSize);
        const char ready[2] = {'r', bExisted ? '1' : '0'};
        (void)!::write(nOut, ready, 2);
        char c = 0;
        // Ends when the parent closes its end or kills us.
        while (::read(nIn, &c, 1) == 1)
            (void)!::write(nOut, pView, nSize);
        ::_exit(0);
    }

    char ReadByte()
    {
        char buffer[2] = {0, 0};
        std::size_t nHave = 0;
        while (nHave < 2)
        {
            pollfd pfd{m_nFromChild, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return 0;
            const ssize_t nRead = ::read(m_nFromChild, buffer + nHave, 2 - nHave);
            if (nRead <= 0)
                return buffer[0] == 'e' ? 'e' : 0;
            nHave += static_cast<std::size_t>(nRead);
        }
        m_bExisted = buffer[1] == '1';
        return buffer[0];
    }

    pid_t m_nPid = -1;
    int m_nToChild = -1;
    int m_nFromChild = -1;
    bool m_bExisted = false;
};

TEST_F(CLaunchCenterTest, BlockHeldByAnotherProcessIsOpenedAndOverwritten)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    CBlockHolderProcess holder;
    ASSERT_TRUE(holder.WaitReady());

    ASSERT_TRUE(m_pCenter->Initialize());

    // The holder sees our write through its own view: the same block, not a new one.
    tagStartStateImage image;
    ASSERT_TRUE(holder.ReadThroughHolder(image));
    EXPECT_EQ(image.nStage, LaunchStage::NotYetReady);
    EXPECT_EQ(image.nLength, 0u);
    EXPECT_TRUE(image.IsZeroFrom(0));

    ASSERT_TRUE(m_pCenter->UpdateStartState(LaunchStage::StartOK, "Gate@Zone1:3\r\n", 14));
    ASSERT_TRUE(holder.ReadThroughHolder(image));
    EXPECT_EQ(image.nStage, LaunchStage::StartOK);
    EXPECT_EQ(image.GetText(), "Gate@Zone1:3\r\n");
}

TEST_F(CLaunchCenterTest, BlockTooSmallForAViewStillLetsInitializeSucceed)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    CBlockHolderProcess holder(16);
    ASSERT_TRUE(holder.WaitReady());
    if (holder.ReportedItExisted())
        GTEST_SKIP() << "another process holds " << kStartStateShmPath << " at its full size";

    ::testing::internal::CaptureStderr();
    const bool bResult = m_pCenter->Initialize();
    const std::string strOutput = ::testing::internal::GetCapturedStderr();
    // The first write fails, which does not fail the start-up.
    EXPECT_TRUE(bResult);
    EXPECT_TRUE(m_pCenter->IsInitialized());
    EXPECT_NE(strOutput.find("MapViewOfFile failed!\n"), std::string::npos) << strOutput;

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m_pCenter->UpdateStartState(LaunchStage::StartOK, "x", 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("MapViewOfFile failed!"),
              std::string::npos);
}

// Something under the block's name that is no block: the creation fails.
class CObstacleAtBlockName
{
public:
    CObstacleAtBlockName()
    {
        std::error_code error;
        // An object that nobody holds is garbage; a held one belongs to someone else.
        if (ProbeSharedMemory(kStartStateBlockName) == ESharedMemoryPresence::Held)
            return;
        std::filesystem::remove(kStartStateShmPath, error);
        m_bPlaced = std::filesystem::create_directory(kStartStateShmPath, error);
    }
    ~CObstacleAtBlockName()
    {
        std::error_code error;
        if (m_bPlaced)
            std::filesystem::remove(kStartStateShmPath, error);
    }
    bool IsPlaced() const { return m_bPlaced; }

private:
    bool m_bPlaced = false;
};

TEST_F(CLaunchCenterTest, BlockThatCannotBeCreatedFailsInitializeAfterTheFlows)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    CObstacleAtBlockName obstacle;
    if (!obstacle.IsPlaced())
        GTEST_SKIP() << "another process holds " << kStartStateShmPath;

    bool bResult = true;
    const auto lines = InitFailureLines([&] { bResult = m_pCenter->Initialize(); });
    EXPECT_FALSE(bResult);
    EXPECT_FALSE(m_pCenter->IsInitialized());
    EXPECT_EQ(lines, std::vector<std::string>{"Create file mapping failed!"});
    // Everything before the block stays: library, interface and callback, both flows.
    EXPECT_TRUE(m_Fake.IsInitialized());
    EXPECT_TRUE(m_Fake.IsCallbackRegistered());
    EXPECT_FALSE(m_Fake.IsInterfaceReleased());
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), 3);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), 3);
    EXPECT_FALSE(m_pCenter->UpdateStartState(LaunchStage::NotYetReady, nullptr, 0));
}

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
    std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), strProgram);
    WriteTextFile(strProgramDir + "/Quillmoor.ini", Substitute(kGoodNetwork + kGoodFlows));
    const std::string strOutput = root.GetPath() + "/probe.out";

    const pid_t nPid = ::fork();
    ASSERT_GE(nPid, 0);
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
    EXPECT_NE(strText.find("[  PASSED  ] 1 test"), std::string::npos) << strText;
    EXPECT_NE(strText.find("Quillmoor.ini not found in the working directory"), std::string::npos)
        << strText;
}
} // namespace
