/*
 * Tests what a starting copy does when the shared instance block names another copy.
 * HandOverToFirstCopy asks a live first copy to show itself, also sends the close switch when
 * asked, and then reports that this copy should end. If the named id serves nothing, this copy's
 * own id replaces it. A block that cannot be written is only read. The fixture plays the first
 * copy on the test thread through a hand-over listener while the hand-over runs on another thread,
 * and each outcome is checked by return value, messages received, stderr and the id left in the
 * block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/InstanceHandover.h"
#include "startup/HandOverToFirstCopy.h"
#include "startup/RegisterInstance.h"
#include "startup/WindowMessages.h"
#include "support/startup/InstanceBlockFixture.h"

namespace
{

using namespace std::chrono_literals;
using testing::HasSubstr;

// This copy's id: no process has it, so only the block and the log show it.
const uint32_t kSelf = 0x80000000u + static_cast<uint32_t>(::getpid());
// A live first copy: this test process, serving its hand-over socket.
const uint32_t kFirstCopy = static_cast<uint32_t>(::getpid());

// How the played first copy treats each request it accepts.
enum class EServe
{
    Answer,
    Refuse, // closes every request unanswered, as for a peer of another user
};

struct tagOutcome
{
    // True when HandOverToFirstCopy reports that this copy should end.
    bool bEnds = false;
    std::vector<uint32_t> Messages; // what reached the first copy, in order
    std::string strLog;
};

class HandOverToFirstCopyTest : public CInstanceBlockFixture
{
protected:
    // Runs the hand-over while this thread plays the first copy; bounded.
    tagOutcome HandOverServed(uint32_t nWindow, bool bAutoLaunchClose, EServe eServe)
    {
        CInstanceHandOverListener Listener;
        EXPECT_TRUE(Listener.Listen(kFirstCopy));
        tagOutcome Outcome;
        // Capture starts before the hand-over thread does, so that thread's log lines land in the
        // captured text.
        testing::internal::CaptureStderr();
        auto Ends = std::async(std::launch::async, [&] {
            return HandOverToFirstCopy(m_strName, kSelf, nWindow, bAutoLaunchClose);
        });
        // The serving loop is bounded at three hand-over time-outs, and it also stops as soon as
        // the hand-over has returned.
        const auto Deadline = std::chrono::steady_clock::now() + 3 * kHandOverTimeoutMs * 1ms;
        while (Ends.wait_for(0ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < Deadline)
        {
            tagHandOverRequest Request;
            std::string strWhy;
            if (Listener.AcceptRequest(Request, strWhy) !=
                CInstanceHandOverListener::EAccept::Request)
            {
                // When nothing is ready to accept, this waits up to 20 ms for a connection and
                // then checks the future again.
                pollfd Poll{Listener.GetHandle(), POLLIN, 0};
                ::poll(&Poll, 1, 20);
                continue;
            }
            Outcome.Messages.push_back(Request.nMessage);
            if (eServe == EServe::Answer)
                CInstanceHandOverListener::AnswerRequest(Request);
            else
                ::close(Request.hConnection);
        }
        // This blocks until the hand-over returns, so the captured log is read only after all of
        // its lines are written.
        Outcome.bEnds = Ends.get();
        Outcome.strLog = testing::internal::GetCapturedStderr();
        return Outcome;
    }

    // Nobody serves anything: the hand-over alone, with its log.
    tagOutcome HandOver(uint32_t nWindow)
    {
        tagOutcome Outcome;
        testing::internal::CaptureStderr();
        Outcome.bEnds = HandOverToFirstCopy(m_strName, kSelf, nWindow, true);
        Outcome.strLog = testing::internal::GetCapturedStderr();
        return Outcome;
    }
};

TEST_F(HandOverToFirstCopyTest, LiveFirstCopyIsShownGetsTheCloseSwitchAndThisCopyEnds)
{
    struct
    {
        const char* szName;
        bool bAutoLaunchClose;
        EServe eServe;
        std::vector<uint32_t> Messages;
        const char* szReport;
    } const Cases[] = {
        {"no switch", false, EServe::Answer, {WM_SHOW_AND_RAISE}, "(show: answered); ending"},
        {"close switch",
         true,
         EServe::Answer,
         {WM_SHOW_AND_RAISE, WM_AUTO_LAUNCH_CLOSE},
         "(show: answered, auto launch close: answered); ending"},
        // The first copy serves only its own user: the switch is not even sent.
        {"refused",
         true,
         EServe::Refuse,
         {WM_SHOW_AND_RAISE},
         "(show: refused, auto launch close: not sent); ending"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        // Each case runs between its own SetUp and TearDown so that it starts on a fresh block.
        SetUp();
        HoldBlockWith(kFirstCopy);
        HSHAREDMEMORY hMapping = nullptr;
        // The block already holds the first copy's id, so registering returns that id instead of
        // ours.
        ASSERT_EQ(RegisterInstanceWindow(m_strName, kSelf, hMapping), kFirstCopy);

        const tagOutcome Outcome = HandOverServed(kFirstCopy, Case.bAutoLaunchClose, Case.eServe);
        EXPECT_TRUE(Outcome.bEnds);
        EXPECT_EQ(Outcome.Messages, Case.Messages);
        EXPECT_THAT(Outcome.strLog, HasSubstr("another copy runs as pid " +
                                              std::to_string(kFirstCopy) + " " + Case.szReport));
        // The first copy keeps its claim, and this copy only hands over to it.
        EXPECT_EQ(PeekInstanceWindow(m_strName), kFirstCopy);
        CloseSharedMemory(hMapping);
        TearDown();
    }
}

TEST_F(HandOverToFirstCopyTest, IdThatServesNothingIsTakenOver)
{
    // The child ends at once and is reaped, which leaves a pid whose process has ended.
    const pid_t nGone = ::fork();
    if (nGone == 0)
        ::_exit(0);
    ASSERT_GT(nGone, 0);
    ASSERT_EQ(::waitpid(nGone, nullptr, 0), nGone);

    struct
    {
        const char* szName;
        uint32_t nHeld;
    } const Cases[] = {
        {"a process that has ended", static_cast<uint32_t>(nGone)},
        {"a live process that is no launcher", 1u},
        {"all ones", 0xFFFFFFFFu},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        SetUp();
        HoldBlockWith(Case.nHeld);
        HSHAREDMEMORY hMapping = nullptr;
        ASSERT_EQ(RegisterInstanceWindow(m_strName, kSelf, hMapping), Case.nHeld);

        const tagOutcome Outcome = HandOver(Case.nHeld);
        // None of the held ids answers, so this copy stays, and the block check below shows its
        // own id has replaced the held one.
        EXPECT_FALSE(Outcome.bEnds);
        EXPECT_THAT(Outcome.strLog, HasSubstr("held " + std::to_string(Case.nHeld) +
                                              ", which serves nothing; this copy takes over"));
        EXPECT_EQ(PeekInstanceWindow(m_strName), kSelf);
        CloseSharedMemory(hMapping);
        TearDown();
    }
}

// The block could not be opened for writing (another user's, or no block at
// all): a copy that lives behind it still gets the request, else this copy
// runs without the check and leaves the block as it is.
TEST_F(HandOverToFirstCopyTest, BlockThatCannotBeWrittenIsOnlyRead)
{
    HoldBlockWith(kFirstCopy);
    // Window 0 is passed with no registration made, yet the live copy behind the block still gets
    // the show request and this copy ends.
    const tagOutcome Served = HandOverServed(0, false, EServe::Answer);
    EXPECT_TRUE(Served.bEnds);
    EXPECT_EQ(Served.Messages, std::vector<uint32_t>{WM_SHOW_AND_RAISE});
    TearDown();

    struct
    {
        const char* szName;
        uint32_t nSize;
        uint32_t nHeld;
        const char* szLog;
    } const Cases[] = {
        {"stale id", 4, 1u,
         "holds 1, which serves nothing, and cannot be written; running without the "
         "single-instance check"},
        {"our own id", 4, kSelf, "cannot be used; running without the single-instance check"},
        {"unclaimed", 4, 0u, "cannot be used; running without the single-instance check"},
        {"too short", 2, kFirstCopy, "cannot be used; running without the single-instance check"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        SetUp();
        HoldBlockWith(Case.nHeld, Case.nSize);
        const tagOutcome Outcome = HandOver(0);
        EXPECT_FALSE(Outcome.bEnds);
        EXPECT_THAT(Outcome.strLog, HasSubstr(Case.szLog));
        // A 2-byte block holds no whole id, so its contents are checked only where the block has 4
        // bytes.
        if (Case.nSize == 4)
        {
            EXPECT_EQ(PeekInstanceWindow(m_strName), Case.nHeld);
        }
        TearDown();
    }

    // The final case runs with no block at all.
    SetUp();
    const tagOutcome Missing = HandOver(0);
    EXPECT_FALSE(Missing.bEnds);
    EXPECT_THAT(Missing.strLog, HasSubstr("cannot be used"));
}

} // namespace
