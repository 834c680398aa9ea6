// The quillmoor program as a whole: real processes on the real block names,
// talking to simulated launch servers through the fake network library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstanceHandover.h"
#include "platform/ProcessControl.h"
#include "protocol/InstanceName.h"
#include "window/QuillmoorProcessFixture.h"

namespace
{
using namespace windowtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::string> kAll{"Store@Zone1", "Gate@Zone1", "Worker@Zone1"};
const std::vector<std::string> kCloseOrder{"Worker@Zone1", "Gate@Zone1", "Store@Zone1"};

TEST_F(ProcessTest, AutoLaunchStartsEveryServerInOrder)
{
    WriteServers("InitialState=1\nStartDelayMs=100");
    CQuillmoorProcess& First = Launch({"-AutoLaunch"});
    tagStartState State;
    ASSERT_TRUE(WaitForStage(3, kStageBound, &State));
    EXPECT_EQ(State.strText, "Gate@Zone1:3\r\nStore@Zone1:3\r\nWorker@Zone1:3\r\n");
    EXPECT_EQ(Receivers(kStart), kAll);
    EXPECT_TRUE(Receivers(kClose).empty());
    EXPECT_TRUE(First.IsRunning());
}

TEST_F(ProcessTest, SecondCopyWithAutoLaunchCloseMakesTheFirstCloseAndEnd)
{
    // Store takes long to start, so the second copy arrives while the first is at Starting.
    m_Dir.Write("servers.ini", "[Store@Zone1]\nStartDelayMs=3000\nCloseDelayMs=100\n"
                               "[Gate@Zone1]\nStartDelayMs=100\nCloseDelayMs=100\n"
                               "[Worker@Zone1]\nStartDelayMs=100\nCloseDelayMs=100\n");
    const fs::path Marker = m_Dir.File("after-close.marker");
    m_Dir.Write("AfterClose.sh", "pwd > '" + Marker.string() + "'\nexit 5\n");

    CQuillmoorProcess& First = Launch({"-AutoLaunch"});
    ASSERT_TRUE(WaitForNetEvent("SEND", "Store@Zone1", kStart, kStageBound));
    CQuillmoorProcess& Second = Launch({"-autolaunchclose"});
    EXPECT_EQ(Second.Wait(kHandOverBound), std::optional<int>(0));
    const long long nSecondEnded = MonotonicMs();
    EXPECT_THAT(Second.ReadLog(),
                testing::HasSubstr("another copy runs as pid " + std::to_string(First.GetPid()) +
                                   " (show: answered, auto launch close: answered); ending"));
    EXPECT_THAT(Second.ReadLog(), testing::Not(testing::HasSubstr("initialised")));
    EXPECT_THAT(First.ReadLog(), testing::HasSubstr("pid " + std::to_string(Second.GetPid()) +
                                                    " asks for the automatic close"));

    EXPECT_EQ(First.Wait(kStageBound), std::optional<int>(0));
    tagNetEvent StoreStarted;
    ASSERT_TRUE(WaitForNetEvent("RECV", "Store@Zone1", "010103000000", 0ms, &StoreStarted));
    EXPECT_LT(nSecondEnded, StoreStarted.nMs)
        << "the request came only after the first copy was at StartOK";

    tagStartState State;
    ASSERT_TRUE(ReadStartState(State));
    EXPECT_EQ(State.nStage, 5);
    EXPECT_EQ(State.strText, "Gate@Zone1:5\r\nStore@Zone1:5\r\nWorker@Zone1:5\r\n");
    EXPECT_EQ(Receivers(kStart), kAll);
    EXPECT_EQ(Receivers(kClose), kCloseOrder);
    // Checking the box at StartOK set the auto-exit flag: every launch server is told to exit.
    EXPECT_EQ(Receivers(kExit), kCloseOrder);
    EXPECT_EQ(CountEvents("INIT"), 1) << "the second copy must never initialise the library";
    ASSERT_TRUE(fs::exists(Marker));
    EXPECT_EQ(fs::canonical(fs::path(ReadFile(Marker).substr(0, ReadFile(Marker).find('\n')))),
              fs::canonical(m_Dir.Path()));

    // With the first copy gone, the next copy is the first one.
    CQuillmoorProcess& Third = Launch({});
    ASSERT_TRUE(Third.WaitForLog("first copy", kHandOverBound));
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Third.ProcessId());
}

// AfterClose.sh itself starts a copy, while the first copy waits for the
// script: the new copy finds the ending first copy, waits for it only a
// bounded time, and ends; then the first copy ends too.
TEST_F(ProcessTest, AutoLaunchCloseAloneClosesRunningServersAndEnds)
{
    WriteServers("InitialState=3\nCloseDelayMs=100");
    m_Dir.Write("AfterClose.sh",
                "'" + (BinDir() / "quillmoor").string() +
                    "' -AutoLaunchClose > nested.log 2>&1\necho $? > nested.code\n");
    CQuillmoorProcess& First = Launch({"-AutoLaunchClose"});
    EXPECT_EQ(First.Wait(kStageBound), std::optional<int>(0));
    tagStartState State;
    ASSERT_TRUE(ReadStartState(State));
    EXPECT_EQ(State.nStage, 5);
    EXPECT_EQ(State.strText, "Gate@Zone1:5\r\nStore@Zone1:5\r\nWorker@Zone1:5\r\n");
    EXPECT_TRUE(Receivers(kStart).empty());
    EXPECT_EQ(Receivers(kClose), kCloseOrder);

    EXPECT_EQ(ReadFile(m_Dir.File("nested.code")), "0\n");
    EXPECT_THAT(ReadFile(m_Dir.File("nested.log")),
                testing::HasSubstr(
                    "another copy runs as pid " + std::to_string(First.GetPid()) +
                    " (show: no answer in time, auto launch close: no answer in time); ending"));
    EXPECT_EQ(CountEvents("INIT"), 1);
}

// Where no login session gave a runtime folder (a service, cron, su), Qt's
// start-up must not fall back to a folder of its own and say so on every run;
// nothing is left behind, and AfterClose.sh sees the environment the launcher
// was given. A folder that is named but unfit still gets Qt's warning.
TEST_F(ProcessTest, NoRuntimeFolderInTheEnvironmentMakesNoQtNoise)
{
    WriteServers("InitialState=3\nCloseDelayMs=100");
    m_Dir.Write("AfterClose.sh", "echo \"${XDG_RUNTIME_DIR-unset}\" > runtime.seen\n");
    const fs::path Temp = m_Dir.File("tmp");
    ASSERT_TRUE(fs::create_directory(Temp));

    struct
    {
        const char* szName;
        std::vector<std::string> EnvChanges;
        std::string strSeen;
        bool bQtWarns;
    } const Cases[] = {
        {"unset", {"-u", "XDG_RUNTIME_DIR"}, "unset\n", false},
        {"empty", {"-u", "XDG_RUNTIME_DIR", "XDG_RUNTIME_DIR="}, "\n", false},
        {"readable by others",
         {"-u", "XDG_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + m_Dir.Path()},
         m_Dir.Path() + "\n",
         true},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        std::vector<std::string> EnvChanges = Case.EnvChanges;
        EnvChanges.push_back("TMPDIR=" + Temp.string());
        CQuillmoorProcess& Copy = Launch({"-AutoLaunchClose"}, -1, EnvChanges);
        EXPECT_EQ(Copy.Wait(kStageBound), std::optional<int>(0));
        const std::string strLog = Copy.ReadLog();
        EXPECT_THAT(strLog, testing::HasSubstr("every server closed; ending"));
        EXPECT_THAT(strLog, testing::Not(testing::HasSubstr("XDG_RUNTIME_DIR")));
        if (Case.bQtWarns)
            EXPECT_THAT(strLog, testing::HasSubstr("QStandardPaths: wrong permissions"));
        else
            EXPECT_THAT(strLog, testing::Not(testing::HasSubstr("QStandardPaths")));
        EXPECT_EQ(ReadFile(m_Dir.File("runtime.seen")), Case.strSeen);
        // Qt's own fallback for an unfit folder may stay; ours must not.
        for (const fs::directory_entry& Entry : fs::directory_iterator(Temp))
            EXPECT_NE(Entry.path().filename().string().rfind("quillmoor-runtime-", 0), 0u)
                << Entry.path() << " was left behind";
        fs::remove(m_Dir.File("runtime.seen"));
    }
}

// Starts one copy with the given parameters against servers that wait to be
// started, and shows that it never starts them.
class ProcessStartsNothingTest : public ProcessTest,
                                 public ::testing::WithParamInterface<std::vector<std::string>>
{
};

TEST_P(ProcessStartsNothingTest, ServersWaitingToBeStartedAreLeftWaiting)
{
    WriteServers("InitialState=1\nStartDelayMs=100");
    CQuillmoorProcess& First = Launch(GetParam());
    ASSERT_TRUE(WaitForStage(1, kStageBound));
    // Two more ticks of the check timer: an automatic Start would come on the first.
    std::this_thread::sleep_for(3200ms);
    EXPECT_TRUE(Receivers(kStart).empty());
    EXPECT_TRUE(Receivers(kClose).empty());
    EXPECT_TRUE(First.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Switches, ProcessStartsNothingTest,
                         ::testing::Values(std::vector<std::string>{"-AutoLaunchClose"},
                                           std::vector<std::string>{"x", "-AutoLaunch"},
                                           std::vector<std::string>{"-AutoLaunchNow"},
                                           // Qt takes -reverse for itself; it is still first.
                                           std::vector<std::string>{"-reverse", "-AutoLaunch"}));

TEST_F(ProcessTest, SecondCopyWithAutoLaunchOnlyBringsTheFirstToTheFront)
{
    WriteServers("InitialState=1\nStartDelayMs=100");
    CQuillmoorProcess& First = Launch({});
    ASSERT_TRUE(First.WaitForLog("first copy", kHandOverBound));
    CQuillmoorProcess& Second = Launch({"-AutoLaunch"});
    EXPECT_EQ(Second.Wait(kHandOverBound), std::optional<int>(0));
    EXPECT_THAT(Second.ReadLog(), testing::HasSubstr("(show: answered); ending"));
    EXPECT_THAT(First.ReadLog(), testing::HasSubstr("shown and brought to the front for pid " +
                                                    std::to_string(Second.GetPid())));

    ASSERT_TRUE(WaitForStage(1, kStageBound));
    std::this_thread::sleep_for(3200ms);
    EXPECT_TRUE(Receivers(kStart).empty()) << "the switch must not pass to the first copy";
    EXPECT_EQ(CountEvents("INIT"), 1);
    EXPECT_TRUE(First.IsRunning());
}

// A launcher with an instance name runs beside the one without: each is the
// first copy of its own blocks, and a second copy defers only to its own kind.
TEST_F(ProcessTest, InstanceNameKeepsCopiesApart)
{
    WriteServers("InitialState=1");
    const std::string strInstance = "proc" + std::to_string(::getpid());
    const quillmoor::protocol::tagInstanceNames Names =
        quillmoor::protocol::GetInstanceNames(strInstance);
    const std::vector<std::string> InInstance{"QUILLMOOR_INSTANCE=" + strInstance};
    struct tagUnlink
    {
        const quillmoor::protocol::tagInstanceNames& Names;
        ~tagUnlink()
        {
            for (const std::string& strName :
                 {Names.strInstanceBlock, Names.strStartStateBlock, Names.strProgressBlock})
                ::shm_unlink(SharedMemoryPosixName(strName).c_str());
        }
    } Unlink{Names};

    CQuillmoorProcess& Plain = Launch({});
    ASSERT_TRUE(Plain.WaitForLog("first copy", kHandOverBound));
    CQuillmoorProcess& Named = Launch({}, -1, InInstance);
    ASSERT_TRUE(Named.WaitForLog("first copy", kHandOverBound)) << "it deferred to the other";
    EXPECT_THAT(Named.ReadLog(),
                testing::HasSubstr("instance " + strInstance +
                                   ": single-instance block /_Quillmoor-" + strInstance));
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Plain.ProcessId());
    EXPECT_EQ(PeekInstanceWindow(Names.strInstanceBlock), Named.ProcessId());
    // Each publishes in its own start-state block.
    ASSERT_TRUE(WaitForStage(1, kStageBound));
    EXPECT_TRUE(WaitFor(
        [&] {
            unsigned char Bytes[4] = {};
            return ReadSharedMemory(Names.strStartStateBlock, Bytes, 4) == 4 && Bytes[0] == 1;
        },
        kStageBound, 50ms));

    CQuillmoorProcess& SecondNamed = Launch({"-AutoLaunch"}, -1, InInstance);
    EXPECT_EQ(SecondNamed.Wait(kHandOverBound), std::optional<int>(0));
    EXPECT_THAT(SecondNamed.ReadLog(),
                testing::HasSubstr("another copy runs as pid " + std::to_string(Named.GetPid()) +
                                   " (show: answered); ending"));
    CQuillmoorProcess& SecondPlain = Launch({"-AutoLaunch"});
    EXPECT_EQ(SecondPlain.Wait(kHandOverBound), std::optional<int>(0));
    EXPECT_THAT(SecondPlain.ReadLog(),
                testing::HasSubstr("another copy runs as pid " + std::to_string(Plain.GetPid())));
    EXPECT_TRUE(Plain.IsRunning() && Named.IsRunning());
}

// A variable that names no instance stops the copy before any block or window.
TEST_F(ProcessTest, BadInstanceVariableEndsWithTwoNamingIt)
{
    WriteServers("InitialState=1");
    for (const char* szValue : {"", "a.b", "has space", "123456789012345678901234567890123"})
    {
        SCOPED_TRACE(std::string("QUILLMOOR_INSTANCE=") + szValue);
        CQuillmoorProcess& Copy =
            Launch({"-AutoLaunch"}, -1, {std::string("QUILLMOOR_INSTANCE=") + szValue});
        EXPECT_EQ(Copy.Wait(kHandOverBound), std::optional<int>(2));
        EXPECT_THAT(Copy.ReadLog(), testing::HasSubstr(std::string("error: QUILLMOOR_INSTANCE: '") +
                                                       szValue + "' is not an instance name"));
        EXPECT_THAT(Copy.ReadLog(), testing::Not(testing::HasSubstr("first copy")));
    }
    EXPECT_EQ(ProbeSharedMemory(kInstanceBlockName), ESharedMemoryPresence::Missing);
    EXPECT_EQ(CountEvents("INIT"), 0);
}

TEST_F(ProcessTest, CopyAfterAKilledFirstCopyIsTheFirstCopy)
{
    WriteServers("InitialState=1");
    CQuillmoorProcess& First = Launch({});
    ASSERT_TRUE(First.WaitForLog("first copy", kHandOverBound));
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), First.ProcessId());
    First.Kill();
    CQuillmoorProcess& Next = Launch({});
    ASSERT_TRUE(Next.WaitForLog("first copy", kHandOverBound));
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Next.ProcessId());
}

// A block that a live process (this test) holds, with a value that no running
// launcher stands behind: the new copy takes it over and runs as the first.
TEST_F(ProcessTest, StaleOrGarbageHolderIsTakenOver)
{
    WriteServers("InitialState=1");
    CTestProcess Gone;
    ASSERT_TRUE(Gone.Fork([] { return 0; }));
    ASSERT_EQ(Gone.Wait(kHandOverBound), 0);
    const pid_t nGone = Gone.GetPid();

    struct
    {
        const char* szName;
        uint32_t nValue;
        const char* szLog;
    } const Cases[] = {
        {"unclaimed", 0u, "first copy"},
        {"all ones", 0xFFFFFFFFu, "which serves nothing; this copy takes over"},
        {"negative pid", 0x80000000u, "which serves nothing; this copy takes over"},
        {"a live process that is no launcher", 1u,
         "held 1, which serves nothing; this copy takes over"},
        {"a process that has ended", static_cast<uint32_t>(nGone),
         "which serves nothing; this copy takes over"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        bool bExisted = false;
        HSHAREDMEMORY hBlock = CreateSharedMemory(kInstanceBlockName, 4, bExisted);
        ASSERT_NE(hBlock, nullptr);
        auto* pView = static_cast<unsigned char*>(MapSharedMemoryView(hBlock, 4));
        ASSERT_NE(pView, nullptr);
        for (int i = 0; i < 4; ++i)
            pView[i] = static_cast<unsigned char>(Case.nValue >> (8 * i));

        CQuillmoorProcess& Copy = Launch({});
        EXPECT_TRUE(Copy.WaitForLog(Case.szLog, kHandOverBound)) << Copy.ReadLog();
        EXPECT_TRUE(Copy.WaitForLog("first copy", kHandOverBound)) << Copy.ReadLog();
        EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Copy.ProcessId());
        Copy.Kill();
        UnmapSharedMemoryView(pView, 4);
        CloseSharedMemory(hBlock);
    }
}

TEST_F(ProcessTest, BlockTooShortToHoldAnIdIsRunWithout)
{
    WriteServers("InitialState=1");
    bool bExisted = false;
    HSHAREDMEMORY hBlock = CreateSharedMemory(kInstanceBlockName, 2, bExisted);
    ASSERT_NE(hBlock, nullptr);
    CQuillmoorProcess& Copy = Launch({});
    EXPECT_TRUE(Copy.WaitForLog("running without the single-instance check", kHandOverBound));
    EXPECT_TRUE(Copy.WaitForLog("first copy", kHandOverBound));
    CloseSharedMemory(hBlock);
}

// The holder lives and listens but never answers, as while it runs
// AfterClose.sh: the new copy waits a bounded time, ends, and its requests
// are still there when the holder comes back.
TEST_F(ProcessTest, SilentFirstCopyIsWaitedForOnlyABoundedTime)
{
    CInstanceHandOverListener Listener;
    ASSERT_TRUE(Listener.Listen(GetCurrentProcessId()));
    bool bExisted = false;
    HSHAREDMEMORY hBlock = CreateSharedMemory(kInstanceBlockName, 4, bExisted);
    ASSERT_NE(hBlock, nullptr);
    auto* pView = static_cast<uint32_t*>(MapSharedMemoryView(hBlock, 4));
    ASSERT_NE(pView, nullptr);
    *pView = GetCurrentProcessId();

    CQuillmoorProcess& Copy = Launch({"-AutoLaunchClose"});
    EXPECT_EQ(Copy.Wait(kHandOverBound), std::optional<int>(0));
    EXPECT_THAT(
        Copy.ReadLog(),
        testing::HasSubstr("(show: no answer in time, auto launch close: no answer in time)"));
    EXPECT_EQ(*pView, GetCurrentProcessId());

    std::vector<uint32_t> Messages;
    for (int i = 0; i < 2; ++i)
    {
        tagHandOverRequest Request;
        std::string strWhy;
        if (Listener.AcceptRequest(Request, strWhy) == CInstanceHandOverListener::EAccept::Request)
        {
            Messages.push_back(Request.nMessage);
            CInstanceHandOverListener::AnswerRequest(Request);
        }
    }
    EXPECT_EQ(Messages, (std::vector<uint32_t>{kHandOverShowWindow, kHandOverAutoLaunchClose}));
    UnmapSharedMemoryView(pView, 4);
    CloseSharedMemory(hBlock);
}

TEST_F(ProcessTest, AnotherUsersCopyIsNotServedAndEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a copy as another user";
    WriteServers("InitialState=1");
    CQuillmoorProcess& First = Launch({});
    ASSERT_TRUE(First.WaitForLog("first copy", kHandOverBound));
    // The block is root's, mode 0644: the other user can read it but not claim it.
    CQuillmoorProcess& Other = Launch({"-AutoLaunchClose"}, 65534);
    EXPECT_EQ(Other.Wait(kHandOverBound), std::optional<int>(0));
    EXPECT_THAT(Other.ReadLog(),
                testing::HasSubstr("another copy runs as pid " + std::to_string(First.GetPid()) +
                                   " (show: refused, auto launch close: not sent); ending"));
    // Root's block is believed, only not the other user's to write.
    EXPECT_THAT(Other.ReadLog(),
                testing::HasSubstr("shared memory \"/_Quillmoor\" belongs to root (uid 0) and this "
                                   "user may not write it, so this process holds "
                                   "\"/_Quillmoor.uid65534\" beside it"));
    ASSERT_TRUE(First.WaitForLog("uid 65534", kHandOverBound));
    EXPECT_THAT(First.ReadLog(), testing::Not(testing::HasSubstr("asks for the automatic close")));
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), First.ProcessId());
    EXPECT_TRUE(First.IsRunning());
}

} // namespace
