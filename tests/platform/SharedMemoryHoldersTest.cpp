// Who holds a shared-memory block: processes that died or still live, views
// that outlive their handle, creators that meet one another, and what a probe
// tells of them.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"
#include "platform/SharedMemory.h"
#include "platform/SharedMemoryFixture.h"
#include "support/TestProcess.h"

using namespace platformtest;

namespace
{
// In a child: create the block, fill it with cFill. 0 when done.
int CreateAndFill(const std::string& strName, uint32_t nSize, char cFill, HSHAREDMEMORY& hBlock,
                  void*& pView)
{
    // bExisted starts true, so a create that reports an existing block, or never writes the flag,
    // returns 1. The handle and view are passed out and stay open when the child returns.
    bool bExisted = true;
    hBlock = CreateSharedMemory(strName, nSize, bExisted);
    if (hBlock == nullptr || bExisted)
        return 1;
    pView = MapSharedMemoryView(hBlock, nSize);
    if (pView == nullptr)
        return 2;
    std::memset(pView, cFill, nSize);
    return 0;
}

// Descriptors of this process open on the object: a view keeps one of its own.
int CountDescriptorsOf(const std::string& strName)
{
    const std::string strTarget = "/dev/shm" + SharedMemoryPosixName(strName);
    int nCount = 0;
    // The error_code overloads keep an unreadable /proc or link from throwing. A failed
    // read_symlink gives an empty path that never matches, and a directory that cannot be opened
    // counts 0.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() == strTarget)
            ++nCount;
    }
    return nCount;
}

// Takes the write lock as a creator does while it sets the object up.
int HoldWriteLock(const std::string& strName)
{
    // O_CREAT with 0644 makes the object if it is missing. l_start and l_len stay zero from the
    // value-initialised struct, so the lock covers the whole file.
    const int hFile = ::shm_open(SharedMemoryPosixName(strName).c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Any failure returns -1, and callers treat a negative result as no lock held.
    if (hFile < 0 || ::fcntl(hFile, F_OFD_SETLK, &lock) != 0 || ::ftruncate(hFile, 16) != 0)
        return -1;
    return hFile;
}

TEST_F(SharedMemoryTest, BlockLeftByADeadProcessIsCreatedAnew)
{
    const std::string strName = NewName();
    CTestProcess child;
    ASSERT_TRUE(child.Fork([&] {
        HSHAREDMEMORY hBlock = nullptr;
        void* pView = nullptr;
        // Ends with the handle open and the view mapped, as a crash would.
        return CreateAndFill(strName, 32, '\xab', hBlock, pView);
    }));
    // Exit code 0 means the child created a new 32-byte block and filled it, then exited without
    // unmapping or closing.
    ASSERT_EQ(child.Wait(kWaitLimit), 0);
    ASSERT_EQ(StatObject(strName).m_nSize, 32) << "the object outlives its creator";
    // The child's exit dropped its descriptors and mapping, so only the object itself is left and
    // the probe reports Abandoned, not Held.
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Abandoned);

    bool bExisted = true;
    // A 64-byte create on an abandoned 32-byte object counts as new: the next checks see bExisted
    // false, size 64 and all-zero bytes.
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 64, bExisted);
    ASSERT_NE(hBlock, nullptr);
    EXPECT_FALSE(bExisted) << "nobody held it, so it counts as new";
    EXPECT_EQ(StatObject(strName).m_nSize, 64);
    void* pView = MapSharedMemoryView(hBlock, 64);
    ASSERT_NE(pView, nullptr);
    EXPECT_TRUE(AllZero(pView, 64)) << "the dead creator's bytes are gone";
    UnmapSharedMemoryView(pView, 64);
    CloseSharedMemory(hBlock);
}

TEST_F(SharedMemoryTest, BlockHeldByALiveProcessIsFoundWithItsContent)
{
    const std::string strName = NewName();
    CPipe ready;
    CPipe release;
    CTestProcess child;
    ASSERT_TRUE(child.Fork([&] {
        HSHAREDMEMORY hBlock = nullptr;
        void* pView = nullptr;
        const int nResult = CreateAndFill(strName, 32, '\x3c', hBlock, pView);
        // The child reports before it blocks on release, so the parent probes and maps while the
        // child still holds its handle and view.
        ready.Send(nResult == 0 ? 'R' : 'F');
        release.Receive();
        return nResult;
    }));
    ASSERT_EQ(ready.Receive(), 'R');

    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Held);
    bool bExisted = false;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 64, bExisted);
    ASSERT_NE(hBlock, nullptr);
    EXPECT_TRUE(bExisted);
    // A create that finds a held block leaves its 32 bytes as they are, though 64 were asked.
    // Mapping 64 then fails while mapping 32 works.
    EXPECT_EQ(StatObject(strName).m_nSize, 32) << "a held block keeps its size";
    EXPECT_EQ(MapSharedMemoryView(hBlock, 64), nullptr);
    auto* pView = static_cast<unsigned char*>(MapSharedMemoryView(hBlock, 32));
    ASSERT_NE(pView, nullptr);
    EXPECT_EQ(pView[0], 0x3c);
    EXPECT_EQ(pView[31], 0x3c);

    release.Send('Q');
    EXPECT_EQ(child.Wait(kWaitLimit), 0);
    // The child has exited, but this process's handle and view still count as a hold, as seen from
    // a fresh process.
    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Held)
        << "this process still holds it";
    UnmapSharedMemoryView(pView, 32);
    CloseSharedMemory(hBlock);
    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Abandoned);
}

TEST_F(SharedMemoryTest, MappedViewKeepsTheBlockAfterTheHandleIsClosed)
{
    const std::string strName = NewName();
    bool bExisted = true;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 4, bExisted);
    ASSERT_NE(hBlock, nullptr);
    auto* pView = static_cast<uint32_t*>(MapSharedMemoryView(hBlock, 4));
    ASSERT_NE(pView, nullptr);
    void* pSecondView = MapSharedMemoryView(hBlock, 4);
    ASSERT_NE(pSecondView, nullptr);
    // The handle is closed while both views stay mapped. The write through pView afterwards shows
    // the mapping is still usable.
    CloseSharedMemory(hBlock);
    *pView = 0x01020304u;

    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Held);
    // Two views give two descriptors in /proc/self/fd although the handle is closed, and unmapping
    // both brings the count to 0.
    EXPECT_EQ(CountDescriptorsOf(strName), 2) << "each view keeps a descriptor of its own";
    CTestProcess opener;
    ASSERT_TRUE(opener.Fork([&] {
        bool bFound = false;
        HSHAREDMEMORY hOther = CreateSharedMemory(strName, 4, bFound);
        uint32_t nValue = 0;
        // The value written after the handle was closed must come back through ReadSharedMemory in
        // another process. That shows the opener reached the same object and did not set up a
        // fresh one.
        const bool bSame = ReadSharedMemory(strName, &nValue, 4) == 4 && nValue == 0x01020304u;
        return hOther != nullptr && bFound && bSame ? 0 : 1;
    }));
    EXPECT_EQ(opener.Wait(kWaitLimit), 0) << "another process must find the block with its content";

    UnmapSharedMemoryView(pView, 4);
    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Held) << "one view is still mapped";
    UnmapSharedMemoryView(pSecondView, 4);
    EXPECT_EQ(CountDescriptorsOf(strName), 0);
    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Abandoned);
}

struct tagSetupCase
{
    const char* m_szWhat;
    bool m_bSetterSurvives; // false: it dies while still holding the write lock
    // Whether the waiting create must report the block as existing.
    bool m_bExpectExisted;
};

// A creator that meets another one still setting the object up waits for it,
// then finds the block, or takes it over as new when the other one died.
TEST_F(SharedMemoryTest, CreatorWaitsForAnotherCreatorStillSettingUp)
{
    // A surviving setter turns its write lock into a read lock and keeps it until release, so the
    // waiting create finds an existing block. A setter that dies takes its lock with it, so the
    // create takes the object over as new.
    const std::vector<tagSetupCase> cases = {
        {"setter finishes", true, true},
        {"setter dies", false, false},
    };
    for (const tagSetupCase& setupCase : cases)
    {
        const std::string strName = NewName();
        CPipe ready;
        CPipe release;
        CTestProcess setter;
        ASSERT_TRUE(setter.Fork([&] {
            const int hFile = HoldWriteLock(strName);
            ready.Send(hFile >= 0 ? 'R' : 'F');
            // The write lock stays held for 100 ms after 'R', so the parent's create starts while
            // setup is still under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!setupCase.m_bSetterSurvives)
                return 0;
            struct flock lock
            {
            };
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            // F_OFD_SETLK on the same description converts the write lock into a read lock in one
            // step, with no moment in which the object is unlocked.
            if (::fcntl(hFile, F_OFD_SETLK, &lock) != 0)
                return 1;
            release.Receive();
            return 0;
        }));
        ASSERT_EQ(ready.Receive(), 'R') << setupCase.m_szWhat;

        // bExisted starts opposite to the expected value, so a create that never writes it fails
        // the check.
        bool bExisted = !setupCase.m_bExpectExisted;
        HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 16, bExisted);
        EXPECT_NE(hBlock, nullptr) << setupCase.m_szWhat;
        EXPECT_EQ(bExisted, setupCase.m_bExpectExisted) << setupCase.m_szWhat;
        release.Send('Q');
        EXPECT_EQ(setter.Wait(kWaitLimit), 0) << setupCase.m_szWhat;
        CloseSharedMemory(hBlock);
    }
}

TEST_F(SharedMemoryTest, WriteLockThatIsNeverReleasedFailsTheCreate)
{
    const std::string strName = NewName();
    const int hFile = HoldWriteLock(strName);
    ASSERT_GE(hFile, 0);
    CStderrCapture capture;
    bool bExisted = true;
    // OFD locks belong to the open file description, so hFile's write lock blocks the create's own
    // open even within this process. The create gives up with null, bExisted false and a logged
    // reason.
    EXPECT_EQ(CreateSharedMemory(strName, 16, bExisted), nullptr);
    EXPECT_FALSE(bExisted);
    EXPECT_NE(capture.Finish().find("locked for writing"), std::string::npos);
    ::close(hFile);
}

TEST_F(SharedMemoryTest, ProbeTellsMissingHeldAndAbandoned)
{
    const std::string strName = NewName();
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Missing);
    bool bExisted = true;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 16, bExisted);
    ASSERT_NE(hBlock, nullptr);
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Held);
    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Held);
    CloseSharedMemory(hBlock);
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Abandoned);
    // Asking must not take a hold of its own.
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Abandoned);
}

// Several processes creating one name at once: exactly one sets it up, and the
// others never see it before it is zero-filled, also when an abandoned object
// with old bytes is in the way.
TEST_F(SharedMemoryTest, RacingCreatorsAgreeOnOneNewBlock)
{
    constexpr int kRounds = 12;
    constexpr int kCreators = 4;
    constexpr uint32_t kSize = 4096;
    for (int nRound = 0; nRound < kRounds; ++nRound)
    {
        const std::string strName = NewName();
        // Odd rounds first leave an abandoned object of kSize/2 bytes filled with 0x77, so the
        // racers must also resize it and clear the stale bytes. Even rounds start with no object
        // at all.
        if (nRound % 2 == 1)
        {
            bool bExisted = true;
            HSHAREDMEMORY hOld = CreateSharedMemory(strName, kSize / 2, bExisted);
            ASSERT_NE(hOld, nullptr);
            void* pOld = MapSharedMemoryView(hOld, kSize / 2);
            ASSERT_NE(pOld, nullptr);
            std::memset(pOld, 0x77, kSize / 2);
            UnmapSharedMemoryView(pOld, kSize / 2);
            CloseSharedMemory(hOld);
        }

        CPipe start;
        CPipe results;
        CPipe release;
        std::vector<std::unique_ptr<CTestProcess>> creators;
        for (int i = 0; i < kCreators; ++i)
        {
            creators.push_back(std::make_unique<CTestProcess>());
            ASSERT_TRUE(creators.back()->Fork([&] {
                // Only the test may keep these ends, or the end of file never comes.
                start.CloseWrite();
                release.CloseWrite();
                start.Receive(); // end of file: everyone starts at once
                bool bExisted = false;
                HSHAREDMEMORY hBlock = CreateSharedMemory(strName, kSize, bExisted);
                void* pView = hBlock ? MapSharedMemoryView(hBlock, kSize) : nullptr;
                char cResult = 'F';
                if (pView != nullptr)
                    cResult = !AllZero(pView, kSize) ? 'D' : bExisted ? 'E' : 'N';
                results.Send(cResult);
                release.Receive();
                return 0;
            }));
        }
        // Every child has closed its inherited write end, so closing this last one gives all
        // creators end of file at the same moment.
        start.CloseWrite();
        int nNew = 0;
        int nExisting = 0;
        std::string strOther;
        for (int i = 0; i < kCreators; ++i)
        {
            // A wait that runs out gives -1, which strOther records as '?' next to any 'D' or 'F'.
            const int nResult = results.Receive();
            if (nResult == 'N')
                ++nNew;
            else if (nResult == 'E')
                ++nExisting;
            else
                strOther += static_cast<char>(nResult < 0 ? '?' : nResult);
        }
        EXPECT_EQ(nNew, 1) << "round " << nRound;
        EXPECT_EQ(nExisting, kCreators - 1) << "round " << nRound << ", others: " << strOther;
        // Creators keep their views mapped until release reaches end of file here, so the block
        // stays held while the others are still creating.
        release.CloseWrite();
        for (auto& pCreator : creators)
            EXPECT_EQ(pCreator->Wait(kWaitLimit), 0);
        // Stops after the first failing round so one fault is not reported twelve times.
        if (HasFailure())
            break;
    }
}
} // namespace
