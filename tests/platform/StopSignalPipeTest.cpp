// The stop signals as bytes in a pipe: what arrives first is kept, the pipe
// gives each signal once, and the same signal a second time ends the process
// the default way. Each case runs in a child, since the handlers are the
// process's own.
#include "platform/StopSignalPipe.h"

#include <csignal>

#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// Exit codes that say which step went wrong.
[[noreturn]] void Fail(int nStep)
{
    ::_exit(nStep);
}

void RaiseEachThenTheFirstAgain(int nFirst, int nSecond)
{
    const int nPipe = OpenStopSignalPipe();
    if (nPipe < 0 || OpenStopSignalPipe() != nPipe)
        Fail(10);
    if (GetStopSignal() != 0 || DrainStopSignalPipe(nPipe) != 0)
        Fail(11);
    std::raise(nFirst);
    if (GetStopSignal() != nFirst || DrainStopSignalPipe(nPipe) != nFirst)
        Fail(12);
    std::raise(nSecond);
    if (GetStopSignal() != nFirst || DrainStopSignalPipe(nPipe) != nSecond)
        Fail(13);
    if (DrainStopSignalPipe(nPipe) != 0)
        Fail(14);
    // The orderly end hangs, say: the same signal again ends it at once.
    std::raise(nFirst);
    Fail(15);
}

TEST(StopSignalPipeTest, EachSignalIsReadOnceAndTheSecondOfAKindEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct
    {
        int nFirst;
        int nSecond;
        const char* szName;
    } cases[] = {
        {SIGTERM, SIGINT, "SIGTERM"},
        {SIGINT, SIGHUP, "SIGINT"},
        {SIGHUP, SIGTERM, "SIGHUP"},
    };
    for (const auto& Case : cases)
    {
        EXPECT_EXIT(RaiseEachThenTheFirstAgain(Case.nFirst, Case.nSecond),
                    ::testing::KilledBySignal(Case.nFirst), "")
            << Case.szName;
        EXPECT_STREQ(GetStopSignalName(Case.nFirst), Case.szName);
    }
    EXPECT_STREQ(GetStopSignalName(SIGUSR1), "another signal");
}
} // namespace
