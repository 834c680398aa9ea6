// Another local user against the launcher: blocks of theirs left behind or
// squatted under the fixed names, a hand-over socket of theirs that answers,
// a start-state block that everyone may write with a forged stage. The
// launcher is never stopped, never defers, and scripts that wait on
// quillmoor-status are not fooled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/InstanceHandover.h"
#include "platform/SharedMemory.h"
#include "platform/UserAccount.h"
#include "protocol/ProgressBlock.h"
#include "startup/RegisterInstance.h"
#include "support/OtherUser.h"
#include "support/PlantedBlock.h"
#include "support/TestProcess.h"
#include "window/QuillmoorProcessFixture.h"

namespace
{
using namespace windowtest;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Builds a start-state block the way the fixture's ReadStartState reads it: 1032 bytes with the
// stage at offset 0, the text length at 4 and the text from 8, all in host byte order and the rest
// zero. For example, stage 5 with "Gate@Zone1:5\r\n" gives a length of 14 at offset 4.
std::string StartStateBytes(int32_t nStage, const std::string& strText)
{
    std::string strBytes(1032, '\0');
    const auto nLength = static_cast<uint32_t>(strText.size());
    std::memcpy(strBytes.data(), &nStage, 4);
    std::memcpy(strBytes.data() + 4, &nLength, 4);
    std::memcpy(strBytes.data() + 8, strText.data(), strText.size());
    return strBytes;
}

// Writes a pid as the four bytes the instance block holds, low byte first whatever the host order
// is. For example, 0x12345678 gives 78 56 34 12.
std::string LittleEndian(uint32_t nValue)
{
    std::string strBytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        strBytes[static_cast<std::size_t>(i)] = static_cast<char>(nValue >> (8 * i));
    return strBytes;
}

// A process of the other user that serves the hand-over socket under its own
// pid and answers every request, optionally holding /_Quillmoor with that
// pid, as a squatter would. It ends when told to, with the number of requests
// it was sent as its exit code.
class CSquatter
{
public:
    // Returns only once the child's listener is up, so a launcher started right after it cannot
    // miss it. The Ready pipe carries one 'R' from child to parent. Stop is never written; the
    // parent ends the child by closing its write end.
    bool Start(const COtherUser& Other, bool bHoldInstanceBlock)
    {
        int Ready[2];
        int Stop[2];
        if (::pipe2(Ready, O_CLOEXEC) != 0 || ::pipe2(Stop, O_CLOEXEC) != 0)
            return false;
        // The child must drop its copy of Stop[1]. Otherwise the parent's close in End would leave
        // a writer open, and the child's poll would never see a hang-up.
        const bool bForked = m_Process.Fork([&] {
            ::close(Ready[0]);
            ::close(Stop[1]);
            // Exit codes 100 to 102 tell the failed setup steps apart from a request count, which
            // the tests expect to be 0.
            if (!Other.Become())
                return 100;
            const uint32_t nSelf = static_cast<uint32_t>(::getpid());
            // Holding the fixed instance block with its own pid, under the other user, is what
            // makes the squatter look like a running first copy.
            if (bHoldInstanceBlock)
            {
                bool bExisted = false;
                HSHAREDMEMORY hBlock = CreateSharedMemory(kInstanceBlockName, 4, bExisted);
                void* pView = hBlock != nullptr ? MapSharedMemoryView(hBlock, 4) : nullptr;
                if (pView == nullptr)
                    return 101;
                std::memcpy(pView, LittleEndian(nSelf).data(), 4);
            }
            CInstanceHandOverListener Listener;
            // The 'R' is written only after Listen succeeds, so a parent that reads it knows the
            // socket is bound.
            if (!Listener.Listen(nSelf) || ::write(Ready[1], "R", 1) != 1)
                return 102;
            int nRequests = 0;
            for (;;)
            {
                // The one-second timeout means the stop pipe is checked at least once a second.
                // Any revents on Stop[0], such as the hang-up End causes, ends the child with its
                // count.
                pollfd Polls[2] = {{Listener.GetHandle(), POLLIN, 0}, {Stop[0], POLLIN, 0}};
                ::poll(Polls, 2, 1000);
                if (Polls[1].revents != 0)
                    return nRequests;
                tagHandOverRequest Request;
                std::string strWhy;
                // Every accepted request is counted and answered, so a nonzero exit code from End
                // shows that some launcher reached the squatter.
                if (Listener.AcceptRequest(Request, strWhy) ==
                    CInstanceHandOverListener::EAccept::Request)
                {
                    ++nRequests;
                    CInstanceHandOverListener::AnswerRequest(Request);
                }
            }
        });
        ::close(Ready[1]);
        ::close(Stop[0]);
        // The parent keeps only Stop's write end; closing it in End or in the destructor is the
        // stop signal.
        m_hStop = Stop[1];
        char cReady = 0;
        pollfd Poll{Ready[0], POLLIN, 0};
        // Waits up to 10 s for the byte. If the child ended early, every write end of Ready is
        // closed, so poll returns with a hang-up and read gives 0 rather than 'R'.
        const bool bReady = bForked && ::poll(&Poll, 1, 10000) == 1 &&
                            ::read(Ready[0], &cReady, 1) == 1 && cReady == 'R';
        ::close(Ready[0]);
        return bReady;
    }

    // When End was not called, closing the pipe here still tells a running child to end.
    ~CSquatter()
    {
        if (m_hStop >= 0)
            ::close(m_hStop);
    }

    uint32_t ProcessId() const { return static_cast<uint32_t>(m_Process.GetPid()); }

    // The number of requests it was sent, or nothing when it did not end.
    std::optional<int> End()
    {
        ::close(m_hStop);
        // Setting -1 stops the destructor from closing the pipe a second time.
        m_hStop = -1;
        return m_Process.Wait(10s);
    }

private:
    CTestProcess m_Process;
    // Stays -1 until Start has made the stop pipe.
    int m_hStop = -1;
};

class OtherUserTest : public ProcessTest
{
protected:
    void SetUp() override
    {
        // The skip comes before the base SetUp, so nothing is cleared or written for a test that
        // does not run.
        if (!m_Other.IsReady())
            GTEST_SKIP() << m_Other.Why();
        ProcessTest::SetUp();
        // The expected log lines name the other user in this same form.
        m_strOther = DescribeUser(m_Other.UserId());
        WriteServers("InitialState=1");
    }

    void TearDown() override
    {
        // Runs after the base class has killed every launcher. It then removes the fixed blocks
        // and this user's per-user blocks that the tests planted or made, so that the next test
        // finds none of them.
        ProcessTest::TearDown();
        for (const std::string& strName :
             {std::string(kInstanceBlockName), std::string(kStartStateName),
              PerUserSharedMemoryName(kInstanceBlockName, ::geteuid()),
              PerUserSharedMemoryName(kStartStateName, ::geteuid()),
              PerUserSharedMemoryName(kProgressBlockName, ::geteuid())})
            ::shm_unlink(SharedMemoryPosixName(strName).c_str());
    }

    // The one line a launcher writes about a block of the other user's.
    std::string NotUsedLine(const char* szName) const
    {
        // strFixed is the POSIX form of the fixed name; it appears both in the quoted name and
        // after /dev/shm in the advice.
        const std::string strFixed = SharedMemoryPosixName(szName);
        return "shared memory \"" + strFixed + "\" is owned by " + m_strOther +
               ", not by this user or root, so it is not used: this process holds \"" +
               SharedMemoryPosixName(PerUserSharedMemoryName(szName, ::geteuid())) +
               "\" instead; " + m_Other.Name() + " or root can remove /dev/shm" + strFixed +
               " once no launcher of theirs uses it";
    }

    int RunStatus(const std::vector<std::string>& Options, std::string* pOut,
                  std::string* pErr = nullptr)
    {
        // quillmoor-status is taken from the same directory as the launcher, with the options
        // placed after its path.
        std::vector<std::string> Args{(BinDir() / "quillmoor-status").string()};
        Args.insert(Args.end(), Options.begin(), Options.end());
        // Gives -1 when RunToEnd returns no exit code within 60 s.
        return RunToEnd(Args, pOut, pErr, 60s).value_or(-1);
    }

    COtherUser m_Other;
    std::string m_strOther;
};

TEST_F(OtherUserTest, BlocksLeftBehindByAnotherUsersLauncherDoNotLockThisOneOut)
{
    // What another user's launcher leaves when it ends: both blocks theirs, mode 0644.
    const CPlantedBlock Instance(SharedMemoryPosixName(kInstanceBlockName), m_Other.UserId(), 0644,
                                 LittleEndian(1), false);
    const CPlantedBlock StartState(SharedMemoryPosixName(kStartStateName), m_Other.UserId(), 0644,
                                   StartStateBytes(5, "Gate@Zone1:5\r\n"), false);
    const CPlantedBlock Progress(SharedMemoryPosixName(kProgressBlockName), m_Other.UserId(), 0644,
                                 LittleEndian(0), false);
    // All three blocks must exist before the launcher starts; otherwise the test would prove
    // nothing.
    ASSERT_TRUE(Instance.IsPlanted() && StartState.IsPlanted() && Progress.IsPlanted());

    CQuillmoorProcess& First = Launch({});
    ASSERT_TRUE(First.WaitForLog("launch center initialised", kHandOverBound)) << First.ReadLog();
    EXPECT_THAT(First.ReadLog(), HasSubstr(NotUsedLine(kInstanceBlockName)));
    EXPECT_THAT(First.ReadLog(), HasSubstr(NotUsedLine(kStartStateName)));

    std::string strOut;
    // The status tool must follow this user's per-user start-state block to WaitToStart, not the
    // planted block, which claims stage 5.
    EXPECT_EQ(RunStatus({"--wait", "WaitToStart", "--timeout", "30"}, &strOut), 0);
    EXPECT_THAT(strOut, HasSubstr("block: " +
                                  SharedMemoryPosixName(
                                      PerUserSharedMemoryName(kStartStateName, ::geteuid())) +
                                  "\nlauncher: running\n"));
    EXPECT_THAT(strOut, HasSubstr("stage: WaitToStart (1)\n"));
    // The live view names the block it was read from.
    EXPECT_THAT(First.ReadLog(), HasSubstr(NotUsedLine(kProgressBlockName)));
    EXPECT_THAT(strOut, HasSubstr("progress: " +
                                  SharedMemoryPosixName(
                                      PerUserSharedMemoryName(kProgressBlockName, ::geteuid())) +
                                  ", change "));

    // This user's copies still find each other beside the other user's block.
    CQuillmoorProcess& Second = Launch({});
    // The second copy finds the first through this user's per-user instance block, hands over, and
    // ends with 0 while the first keeps running.
    EXPECT_EQ(Second.Wait(kHandOverBound), std::optional<int>(0));
    EXPECT_THAT(Second.ReadLog(),
                HasSubstr("another copy runs as pid " + std::to_string(First.GetPid()) +
                          " (show: answered); ending"));
    EXPECT_TRUE(First.IsRunning());
}

TEST_F(OtherUserTest, SquattedInstanceBlockDoesNotMakeTheLauncherDefer)
{
    CSquatter Squatter;
    ASSERT_TRUE(Squatter.Start(m_Other, true));
    // This confirms the squatter's pid is in the fixed block before the launcher looks at it.
    ASSERT_EQ(PeekInstanceWindow(kInstanceBlockName), Squatter.ProcessId());

    CQuillmoorProcess& Copy = Launch({"-AutoLaunchClose"});
    ASSERT_TRUE(Copy.WaitForLog("launch center initialised", kHandOverBound)) << Copy.ReadLog();
    EXPECT_THAT(Copy.ReadLog(), HasSubstr(NotUsedLine(kInstanceBlockName)));
    EXPECT_THAT(Copy.ReadLog(), HasSubstr("first copy"));
    // The copy publishes itself in this user's per-user block, while the fixed block keeps the
    // squatter's pid.
    EXPECT_EQ(PeekInstanceWindow(PerUserSharedMemoryName(kInstanceBlockName, ::geteuid())),
              Copy.ProcessId());
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Squatter.ProcessId()) << "theirs untouched";
    EXPECT_TRUE(Copy.IsRunning());
    // 0 is the squatter's request count, so no hand-over request reached it.
    EXPECT_EQ(Squatter.End(), std::optional<int>(0)) << "no request may reach the squatter";
}

// This user's own block names a pid whose hand-over socket another user
// serves (bound while the pid's launcher was gone): no request goes there,
// and the copy takes the block over.
TEST_F(OtherUserTest, HandOverSocketThatAnotherUserAnswersIsNotDeferredTo)
{
    // Here the squatter holds no block. The test writes the squatter's pid into a fixed block of
    // this user's own, so only the owner of the socket shows that it is not this user's launcher.
    CSquatter Squatter;
    ASSERT_TRUE(Squatter.Start(m_Other, false));
    bool bExisted = false;
    HSHAREDMEMORY hBlock = CreateSharedMemory(kInstanceBlockName, 4, bExisted);
    ASSERT_NE(hBlock, nullptr);
    void* pView = MapSharedMemoryView(hBlock, 4);
    ASSERT_NE(pView, nullptr);
    std::memcpy(pView, LittleEndian(Squatter.ProcessId()).data(), 4);

    CQuillmoorProcess& Copy = Launch({"-AutoLaunchClose"});
    ASSERT_TRUE(Copy.WaitForLog("launch center initialised", kHandOverBound)) << Copy.ReadLog();
    const std::string strPid = std::to_string(Squatter.ProcessId());
    EXPECT_THAT(Copy.ReadLog(),
                HasSubstr("single-instance block /_Quillmoor held " + strPid +
                          ", whose hand-over socket @Quillmoor." + strPid + " is served by " +
                          m_strOther + " (pid " + strPid +
                          "), not by this user or root, so this copy does not defer to it; this "
                          "copy takes over"));
    // Taking over means the copy writes its own pid into the fixed block.
    EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Copy.ProcessId());
    EXPECT_TRUE(Copy.IsRunning());
    EXPECT_EQ(Squatter.End(), std::optional<int>(0)) << "no request may reach the squatter";
    // The view stays mapped until every check is done, so the test holds the block while the copy
    // runs.
    UnmapSharedMemoryView(pView, 4);
    CloseSharedMemory(hBlock);
}

// The planted block is writable by everyone and claims all three servers are at stage 3, the stage
// AutoLaunch reaches in the process tests.
TEST_F(OtherUserTest, ForgedStageInABlockEveryoneMayWriteFoolsNoScript)
{
    // Planted before any launcher runs, writable by all, claiming every server runs.
    const CPlantedBlock Forged(
        SharedMemoryPosixName(kStartStateName), m_Other.UserId(), 0666,
        StartStateBytes(3, "Store@Zone1:3\r\nGate@Zone1:3\r\nWorker@Zone1:3\r\n"), true);
    ASSERT_TRUE(Forged.IsPlanted());

    std::string strOut;
    std::string strErr;
    // With a one-second timeout, the status tool must not accept the forged stage as StartOK. It
    // exits with 6, and its standard error says why the block does not count.
    EXPECT_EQ(RunStatus({"--wait", "StartOK", "--timeout", "1"}, &strOut, &strErr), 6) << strOut;
    EXPECT_THAT(strErr, HasSubstr(m_strOther + " owns this block, not this user or root; its "
                                               "stage does not count"));

    CQuillmoorProcess& Copy = Launch({});
    ASSERT_TRUE(Copy.WaitForLog("launch center initialised", kHandOverBound)) << Copy.ReadLog();
    EXPECT_THAT(Copy.ReadLog(), HasSubstr(NotUsedLine(kStartStateName)));
    // Once a real launcher runs, status reads the per-user block: WaitToStart is reached, but
    // StartOK is not, since nothing starts the servers.
    EXPECT_EQ(RunStatus({"--wait", "WaitToStart", "--timeout", "30"}, &strOut), 0);
    EXPECT_EQ(RunStatus({"--wait", "StartOK", "--timeout", "3"}, &strOut), 6)
        << "the servers wait to be started: " << strOut;

    // Read on purpose, the forged block shows whose it is and who may write it.
    EXPECT_EQ(RunStatus({"--block", "_Quillmoor_StartState"}, &strOut), 0);
    // When asked for the fixed block by name, status still reads it, reports its owner and mode,
    // and warns that --wait ignores it.
    EXPECT_THAT(strOut, HasSubstr("owner: " + m_strOther + ", mode 0666\n"));
    EXPECT_THAT(strOut, HasSubstr("warning: " + m_strOther +
                                  " owns this block, not this user or root; --wait does not "
                                  "count it\n"));
}
} // namespace
