/*
 * Tests the process helpers: which ids IsProcessAlive counts as running, RunShellScript waiting
 * for a script read by the shell while ignoring its exit code and treating a missing script as no
 * fault, and TerminateCurrentProcess exiting at once with its code without running atexit
 * handlers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ProcessControl.h"
#include "support/TempDir.h"

namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t ForkExiting()
{
    const pid_t nChild = ::fork();
    // _exit keeps the child from running atexit handlers and flushing the test framework's buffers
    // a second time.
    if (nChild == 0)
        ::_exit(0);
    return nChild;
}

// Bounded: a child that has called _exit becomes a zombie in no time.
bool WaitUntilZombie(pid_t nChild)
{
    for (int i = 0; i < 500; ++i)
    {
        siginfo_t Info{};
        // WNOWAIT leaves the child a zombie, so the zombie case can be checked afterwards. The
        // loop is bounded at 500 × 10 ms, which is 5 s.
        if (::waitid(P_PID, static_cast<id_t>(nChild), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            Info.si_pid == nChild)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessControl, AliveOnlyForRunningProcesses)
{
    const pid_t nZombie = ForkExiting();
    ASSERT_GT(nZombie, 0);
    ASSERT_TRUE(WaitUntilZombie(nZombie));
    const pid_t nReaped = ForkExiting();
    ASSERT_GT(nReaped, 0);
    // Reaping this child frees its pid, which then stands for a process that no longer exists.
    ASSERT_EQ(::waitpid(nReaped, nullptr, 0), nReaped);

    struct
    {
        const char* szName;
        uint32_t nProcessId;
        bool bAlive;
    } const Cases[] = {
        {"this process", GetCurrentProcessId(), true},
        {"pid 1", 1, true},
        {"0, which would mean the process group", 0, false},
        {"all ones, -1 as a pid_t", 0xFFFFFFFFu, false},
        {"negative as a pid_t", 0x80000000u, false},
        {"above any pid", 0x7FFFFFFFu, false},
        {"an exited child not yet reaped", static_cast<uint32_t>(nZombie), false},
        {"a reaped child", static_cast<uint32_t>(nReaped), false},
    };
    // A zombie counts as not alive even though its pid still exists until it is reaped.
    for (const auto& Case : Cases)
        EXPECT_EQ(IsProcessAlive(Case.nProcessId), Case.bAlive) << Case.szName;
    ::waitpid(nZombie, nullptr, 0);
}

TEST(ProcessControl, ShellScriptIsWaitedForAndItsExitCodeIgnored)
{
    CTempDir Dir("proc");
    const fs::path Script = Dir.File("after.sh");
    const fs::path Marker = Dir.File("marker");
    {
        std::ofstream File(Script);
        // The script exits with 3, and the marker appears only after a 0.3 s sleep. Finding the
        // marker right after RunShellScript returns shows the call waited for the script.
        File << "sleep 0.3\necho done > '" << Marker.string() << "'\nexit 3\n";
    }
    // Not executable: the shell reads it, as for "sh AfterClose.sh".
    fs::permissions(Script, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(RunShellScript(Script.string()));
    EXPECT_TRUE(fs::exists(Marker));
}

TEST(ProcessControl, MissingScriptIsNoFault)
{
    CTempDir Dir("proc");
    EXPECT_TRUE(RunShellScript(Dir.File("absent.sh")));
}

TEST(ProcessControlDeathTest, TerminateEndsAtOnceWithTheCode)
{
    // The threadsafe style re-executes the test binary for each death check instead of forking
    // this possibly threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TerminateCurrentProcess(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(TerminateCurrentProcess(7), ::testing::ExitedWithCode(7), "");
    // No atexit handler runs.
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("atexit ran\n", stderr); });
            TerminateCurrentProcess(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("atexit ran")));
}

} // namespace
