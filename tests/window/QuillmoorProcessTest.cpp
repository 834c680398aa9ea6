// The quillmoor program as a whole: real processes on the real block names,
// talking to simulated launch servers through the fake network library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/InstanceHandover.h"
#include "platform/ProcessControl.h"
#include "platform/SharedMemory.h"
#include "startup/RegisterInstance.h"
#include "support/TempDir.h"
#include "window/QuillmoorProcess.h"

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStartStateName = "Global\\_Quillmoor_StartState";
constexpr auto kStageBound = 30s;    // a whole start or close at 1.5 s per tick
constexpr auto kHandOverBound = 15s; // a second copy ends within its hand-over bound

const char kStart[] = "010102";
const char kClose[] = "010103";
const char kExit[] = "010104";

fs::path BinDir()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return szDir != nullptr ? fs::path(szDir) : fs::current_path() / "bin";
}

struct tagStartState
{
    int32_t nStage = -1;
    std::string strText;
};

bool ReadStartState(tagStartState& State)
{
    unsigned char Bytes[1032] = {};
    if (ReadSharedMemory(kStartStateName, Bytes, sizeof(Bytes)) !=
        static_cast<int64_t>(sizeof(Bytes)))
        return false;
    uint32_t nLength = 0;
    std::memcpy(&State.nStage, Bytes, 4);
    std::memcpy(&nLength, Bytes + 4, 4);
    if (nLength > 1024)
        return false;
    State.strText.assign(reinterpret_cast<const char*>(Bytes + 8), nLength);
    return true;
}

// One line of the fake library's log: "<ms> <EVENT> [name] [hex]".
struct tagNetEvent
{
    long long nMs = 0;
    std::string strEvent;
    std::string strName;
    std::string strHex;
};

class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Leftovers of earlier runs must not pass for this run's results; a
        // launcher that really runs here would be disturbed by the tests.
        for (const char* szName : {kInstanceBlockName, kStartStateName})
        {
            // Another test program on the same names may be finishing; give it a moment.
            ESharedMemoryPresence ePresence = ProbeSharedMemory(szName);
            for (int i = 0; i < 300 && ePresence == ESharedMemoryPresence::Held; ++i)
            {
                std::this_thread::sleep_for(100ms);
                ePresence = ProbeSharedMemory(szName);
            }
            ASSERT_NE(ePresence, ESharedMemoryPresence::Held)
                << SharedMemoryPosixName(szName)
                << " is held by a running process; stop it before these tests";
            if (ePresence != ESharedMemoryPresence::Missing)
                ::shm_unlink(SharedMemoryPosixName(szName).c_str());
        }
        ASSERT_FALSE(m_Dir.Path().empty());
        ::chmod(m_Dir.Path().c_str(), 0755);
        m_Dir.Write("Quillmoor.ini", "[Network]\n"
                                     "BlockDllName=" +
                                         (BinDir() / "libquillmoor-fakenetblock.so").string() +
                                         "\n"
                                         "ServerName=Launcher\n"
                                         "GroupName=Zone1\n"
                                         "[StartFlow]\n"
                                         "ServerCount=3\n"
                                         "ServerName_0=Store\n"
                                         "ServerName_1=Gate\n"
                                         "ServerName_2=Worker\n"
                                         "[CloseFlow]\n"
                                         "ServerCount=3\n"
                                         "ServerName_0=Worker\n"
                                         "ServerName_1=Gate\n"
                                         "ServerName_2=Store\n");
        m_RuntimeDir = m_Dir.File("runtime");
        fs::create_directory(m_RuntimeDir);
        fs::permissions(m_RuntimeDir, fs::perms::owner_all);
    }

    void TearDown() override
    {
        for (auto& pProcess : m_Processes)
        {
            if (HasFailure())
                std::cerr << "--- output of pid " << pProcess->GetPid() << ":\n"
                          << pProcess->ReadLog();
            pProcess->Kill();
        }
        if (HasFailure())
            std::cerr << "--- network log:\n" << ReadFile(m_Dir.File("net.log"));
    }

    // Every server with the same settings.
    void WriteServers(const std::string& strSettings)
    {
        std::string strScript;
        for (const char* szName : {"Store", "Gate", "Worker"})
            strScript += std::string("[") + szName + "@Zone1]\n" + strSettings + "\n";
        m_Dir.Write("servers.ini", strScript);
    }

    // EnvChanges: env(1) options and assignments, to take variables out of the
    // launcher's environment; env runs the launcher in its own process.
    CQuillmoorProcess& Launch(const std::vector<std::string>& Arguments, int nUserId = -1,
                              const std::vector<std::string>& EnvChanges = {})
    {
        m_Processes.push_back(std::make_unique<CQuillmoorProcess>());
        CQuillmoorProcess& Process = *m_Processes.back();
        const fs::path Log = m_Dir.File("quillmoor-" + std::to_string(m_Processes.size()) + ".log");
        fs::path Program = BinDir() / "quillmoor";
        std::vector<std::string> ProgramArguments = Arguments;
        if (!EnvChanges.empty())
        {
            ProgramArguments = EnvChanges;
            ProgramArguments.push_back(Program.string());
            ProgramArguments.insert(ProgramArguments.end(), Arguments.begin(), Arguments.end());
            Program = "/usr/bin/env";
        }
        const bool bStarted = Process.Start(
            Program, ProgramArguments, m_Dir.Path(), Log,
            {"QT_QPA_PLATFORM=offscreen",
             "XDG_RUNTIME_DIR=" + (nUserId < 0 ? m_RuntimeDir.string() : m_Dir.Path()),
             "QUILLMOOR_FAKE_NET_SCRIPT=" + m_Dir.File("servers.ini"),
             "QUILLMOOR_FAKE_NET_LOG=" + m_Dir.File("net.log")},
            nUserId);
        EXPECT_TRUE(bStarted);
        return Process;
    }

    static std::string ReadFile(const fs::path& File)
    {
        std::ifstream Stream(File);
        std::stringstream Text;
        Text << Stream.rdbuf();
        return Text.str();
    }

    std::vector<tagNetEvent> NetEvents() const
    {
        std::vector<tagNetEvent> Events;
        std::istringstream Lines(ReadFile(m_Dir.File("net.log")));
        std::string strLine;
        while (std::getline(Lines, strLine))
        {
            std::istringstream Words(strLine);
            tagNetEvent Event;
            Words >> Event.nMs >> Event.strEvent >> Event.strName >> Event.strHex;
            Events.push_back(Event);
        }
        return Events;
    }

    // Peers that were sent one command, in the order of the first sending.
    std::vector<std::string> Receivers(const char* szCommand) const
    {
        std::vector<std::string> Names;
        for (const tagNetEvent& Event : NetEvents())
        {
            if (Event.strEvent == "SEND" && Event.strHex == szCommand &&
                std::find(Names.begin(), Names.end(), Event.strName) == Names.end())
                Names.push_back(Event.strName);
        }
        return Names;
    }

    int CountEvents(const std::string& strEvent, const std::string& strName = std::string()) const
    {
        int nCount = 0;
        for (const tagNetEvent& Event : NetEvents())
            nCount += Event.strEvent == strEvent && (strName.empty() || Event.strName == strName);
        return nCount;
    }

    bool WaitForStage(int32_t nStage, std::chrono::milliseconds Bound,
                      tagStartState* pState = nullptr)
    {
        tagStartState State;
        const bool bReached = WaitFor(
            [&] {
                State = tagStartState{};
                return ReadStartState(State) && State.nStage == nStage;
            },
            Bound, 50ms);
        if (bReached && pState != nullptr)
            *pState = State;
        return bReached;
    }

    bool WaitForNetEvent(const std::string& strEvent, const std::string& strName,
                         const std::string& strHex, std::chrono::milliseconds Bound,
                         tagNetEvent* pFound = nullptr)
    {
        return WaitFor(
            [&] {
                for (const tagNetEvent& Event : NetEvents())
                    if (Event.strEvent == strEvent && Event.strName == strName &&
                        Event.strHex == strHex)
                    {
                        if (pFound != nullptr)
                            *pFound = Event;
                        return true;
                    }
                return false;
            },
            Bound, 25ms);
    }

    static long long MonotonicMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    CTempDir m_Dir{"window"};
    fs::path m_RuntimeDir;
    std::vector<std::unique_ptr<CQuillmoorProcess>> m_Processes;
};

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
    ASSERT_TRUE(First.WaitForLog("uid 65534", kHandOverBound));
    EXPECT_THAT(First.ReadLog(), testing::Not(testing::HasSubstr("asks for the automatic close")));
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), First.ProcessId());
    EXPECT_TRUE(First.IsRunning());
}

} // namespace
