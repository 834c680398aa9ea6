#include "platform/SharedMemory.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"
#include "platform/UserAccount.h"
#include "support/TestProcess.h"

using namespace platformtest;

namespace
{
// Names unique per process and test, so the suite can run beside other copies of itself.
std::string UniqueName()
{
    static std::atomic<int> s_nCounter{0};
    return "Global\\_QuillmoorPlatformTest_" + std::to_string(::getpid()) + "_" +
           std::to_string(++s_nCounter);
}

struct tagObjectState
{
    bool m_bExists = false;
    off_t m_nSize = 0;
    mode_t m_nMode = 0;
};

tagObjectState StatObject(const std::string& strName)
{
    tagObjectState state;
    struct stat info;
    const std::string strPath = "/dev/shm" + SharedMemoryPosixName(strName);
    if (::stat(strPath.c_str(), &info) == 0)
    {
        state.m_bExists = true;
        state.m_nSize = info.st_size;
        state.m_nMode = info.st_mode & 07777;
    }
    return state;
}

bool AllZero(const void* pData, std::size_t nSize)
{
    const auto* pBytes = static_cast<const unsigned char*>(pData);
    for (std::size_t i = 0; i < nSize; ++i)
        if (pBytes[i] != 0)
            return false;
    return true;
}

// In a child: create the block, fill it with cFill. 0 when done.
int CreateAndFill(const std::string& strName, uint32_t nSize, char cFill, HSHAREDMEMORY& hBlock,
                  void*& pView)
{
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
    const int hFile = ::shm_open(SharedMemoryPosixName(strName).c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (hFile < 0 || ::fcntl(hFile, F_OFD_SETLK, &lock) != 0 || ::ftruncate(hFile, 16) != 0)
        return -1;
    return hFile;
}

class SharedMemoryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (const std::string& strName : m_Names)
        {
            const std::string strPosixName = SharedMemoryPosixName(strName);
            if (!strPosixName.empty())
                ::shm_unlink(strPosixName.c_str());
        }
    }

    std::string NewName()
    {
        m_Names.push_back(UniqueName());
        return m_Names.back();
    }

    // The presence as seen by another process, which holds nothing of ours.
    static ESharedMemoryPresence ProbeFromChild(const std::string& strName)
    {
        CTestProcess child;
        if (!child.Fork([&] { return static_cast<int>(ProbeSharedMemory(strName)); }))
            return static_cast<ESharedMemoryPresence>(-1);
        return static_cast<ESharedMemoryPresence>(child.Wait(kWaitLimit).value_or(-1));
    }

    std::vector<std::string> m_Names;
};

struct tagNameCase
{
    std::string m_strName;
    std::string m_strPosixName; // empty: refused
};

TEST(SharedMemoryNameTest, MapsWindowsNamesToPosixNames)
{
    const std::vector<tagNameCase> cases = {
        {"Global\\_Quillmoor", "/_Quillmoor"},
        {"Global\\_Quillmoor_StartState", "/_Quillmoor_StartState"},
        {"Plain", "/Plain"},
        {"Global\\\\Twice", "/\\Twice"}, // only one prefix comes off
        {"global\\Lower", "/global\\Lower"},
        {"Global\\" + std::string(255, 'n'), "/" + std::string(255, 'n')},
        {"Global\\" + std::string(256, 'n'), ""},
        {"", ""},
        {"Global\\", ""},
        {"Global\\a/b", ""},
        {"/Rooted", ""},
        {"Global\\.", ""},
        {"Global\\..", ""},
        {std::string("Global\\Nul\0Tail", 15), ""},
    };
    for (const tagNameCase& nameCase : cases)
        EXPECT_EQ(SharedMemoryPosixName(nameCase.m_strName), nameCase.m_strPosixName)
            << nameCase.m_strName;
}

TEST_F(SharedMemoryTest, UnusableNamesAndSizesAreRefused)
{
    const std::vector<std::string> badNames = {"", "Global\\", "Global\\a/b", "Global\\..",
                                               "Global\\sub/"};
    for (const std::string& strName : badNames)
    {
        bool bExisted = true;
        CStderrCapture capture;
        EXPECT_EQ(CreateSharedMemory(strName, 16, bExisted), nullptr) << strName;
        EXPECT_FALSE(bExisted) << strName;
        EXPECT_NE(capture.Finish().find("not a usable shared memory name"), std::string::npos)
            << strName;
        EXPECT_EQ(ReadSharedMemory(strName, nullptr, 0), -1) << strName;
    }

    const std::string strName = NewName();
    bool bExisted = true;
    EXPECT_EQ(CreateSharedMemory(strName, 0, bExisted), nullptr);
    EXPECT_FALSE(StatObject(strName).m_bExists) << "a refused size must create nothing";
}

TEST_F(SharedMemoryTest, NewBlockIsZeroFilledWithMode0644WhateverTheUmask)
{
    const std::string strName = NewName();
    const mode_t nOldMask = ::umask(077);
    bool bExisted = true;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 1032, bExisted);
    ::umask(nOldMask);
    ASSERT_NE(hBlock, nullptr);
    EXPECT_FALSE(bExisted);

    const tagObjectState state = StatObject(strName);
    EXPECT_TRUE(state.m_bExists);
    EXPECT_EQ(state.m_nSize, 1032);
    EXPECT_EQ(state.m_nMode, 0644u);

    void* pView = MapSharedMemoryView(hBlock, 1032);
    ASSERT_NE(pView, nullptr);
    EXPECT_TRUE(AllZero(pView, 1032));
    UnmapSharedMemoryView(pView, 1032);
    CloseSharedMemory(hBlock);
}

TEST_F(SharedMemoryTest, SecondCreateInTheSameProcessFindsTheBlockUnchanged)
{
    const std::string strName = NewName();
    bool bExisted = true;
    HSHAREDMEMORY hFirst = CreateSharedMemory(strName, 16, bExisted);
    ASSERT_NE(hFirst, nullptr);
    auto* pFirst = static_cast<unsigned char*>(MapSharedMemoryView(hFirst, 16));
    ASSERT_NE(pFirst, nullptr);
    std::memset(pFirst, 0x5a, 16);

    HSHAREDMEMORY hSecond = CreateSharedMemory(strName, 64, bExisted);
    ASSERT_NE(hSecond, nullptr);
    EXPECT_TRUE(bExisted);
    EXPECT_EQ(StatObject(strName).m_nSize, 16) << "an existing block keeps its size";

    auto* pSecond = static_cast<unsigned char*>(MapSharedMemoryView(hSecond, 16));
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(pSecond[0], 0x5a);
    EXPECT_EQ(pSecond[15], 0x5a);
    pSecond[3] = 0x11;
    EXPECT_EQ(pFirst[3], 0x11) << "both views see one block";

    UnmapSharedMemoryView(pSecond, 16);
    UnmapSharedMemoryView(pFirst, 16);
    CloseSharedMemory(hSecond);
    CloseSharedMemory(hFirst);
}

TEST_F(SharedMemoryTest, ExistingBlockTooSmallForTheViewFailsTheMapCleanly)
{
    const std::string strName = NewName();
    bool bExisted = true;
    HSHAREDMEMORY hSmall = CreateSharedMemory(strName, 8, bExisted);
    ASSERT_NE(hSmall, nullptr);
    HSHAREDMEMORY hLarge = CreateSharedMemory(strName, 1032, bExisted);
    ASSERT_NE(hLarge, nullptr);
    EXPECT_TRUE(bExisted);

    CStderrCapture capture;
    EXPECT_EQ(MapSharedMemoryView(hLarge, 1032), nullptr);
    EXPECT_EQ(MapSharedMemoryView(hLarge, 9), nullptr);
    EXPECT_EQ(MapSharedMemoryView(hLarge, 0), nullptr);
    const std::string strOutput = capture.Finish();
    EXPECT_NE(strOutput.find(SharedMemoryPosixName(strName)), std::string::npos) << strOutput;
    EXPECT_NE(strOutput.find("too few for a view of 1032"), std::string::npos) << strOutput;

    void* pView = MapSharedMemoryView(hLarge, 8);
    ASSERT_NE(pView, nullptr) << "a view that fits still maps";
    UnmapSharedMemoryView(pView, 8);
    CloseSharedMemory(hLarge);
    CloseSharedMemory(hSmall);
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
    ASSERT_EQ(child.Wait(kWaitLimit), 0);
    ASSERT_EQ(StatObject(strName).m_nSize, 32) << "the object outlives its creator";
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Abandoned);

    bool bExisted = true;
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
    EXPECT_EQ(StatObject(strName).m_nSize, 32) << "a held block keeps its size";
    EXPECT_EQ(MapSharedMemoryView(hBlock, 64), nullptr);
    auto* pView = static_cast<unsigned char*>(MapSharedMemoryView(hBlock, 32));
    ASSERT_NE(pView, nullptr);
    EXPECT_EQ(pView[0], 0x3c);
    EXPECT_EQ(pView[31], 0x3c);

    release.Send('Q');
    EXPECT_EQ(child.Wait(kWaitLimit), 0);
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
    CloseSharedMemory(hBlock);
    *pView = 0x01020304u;

    EXPECT_EQ(ProbeFromChild(strName), ESharedMemoryPresence::Held);
    EXPECT_EQ(CountDescriptorsOf(strName), 2) << "each view keeps a descriptor of its own";
    CTestProcess opener;
    ASSERT_TRUE(opener.Fork([&] {
        bool bFound = false;
        HSHAREDMEMORY hOther = CreateSharedMemory(strName, 4, bFound);
        uint32_t nValue = 0;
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
    bool m_bExpectExisted;
};

// A creator that meets another one still setting the object up waits for it,
// then finds the block, or takes it over as new when the other one died.
TEST_F(SharedMemoryTest, CreatorWaitsForAnotherCreatorStillSettingUp)
{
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
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!setupCase.m_bSetterSurvives)
                return 0;
            struct flock lock
            {
            };
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            if (::fcntl(hFile, F_OFD_SETLK, &lock) != 0)
                return 1;
            release.Receive();
            return 0;
        }));
        ASSERT_EQ(ready.Receive(), 'R') << setupCase.m_szWhat;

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

TEST_F(SharedMemoryTest, ReadCopiesNoMoreThanTheObjectHolds)
{
    const std::string strName = NewName();
    EXPECT_EQ(ReadSharedMemory(strName, nullptr, 0), -1) << "a missing object cannot be read";

    bool bExisted = true;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 10, bExisted);
    ASSERT_NE(hBlock, nullptr);
    auto* pView = static_cast<unsigned char*>(MapSharedMemoryView(hBlock, 10));
    ASSERT_NE(pView, nullptr);
    for (int i = 0; i < 10; ++i)
        pView[i] = static_cast<unsigned char>(i + 1);
    UnmapSharedMemoryView(pView, 10);
    CloseSharedMemory(hBlock);

    unsigned char buffer[100];
    std::memset(buffer, 0xee, sizeof(buffer));
    ASSERT_EQ(ReadSharedMemory(strName, buffer, sizeof(buffer)), 10)
        << "an abandoned object is still readable";
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(buffer[i], i + 1);
    EXPECT_EQ(buffer[10], 0xee) << "nothing past the object's end is written";
    EXPECT_EQ(ReadSharedMemory(strName, buffer, 4), 4);
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Abandoned)
        << "reading takes no hold";
}

TEST_F(SharedMemoryTest, SomethingElseUnderTheNameIsRefusedWithoutHanging)
{
    const std::string strName = NewName();
    const std::string strPath = "/dev/shm" + SharedMemoryPosixName(strName);
    ASSERT_EQ(::mkfifo(strPath.c_str(), 0666), 0) << std::strerror(errno);

    CStderrCapture capture;
    bool bExisted = true;
    EXPECT_EQ(CreateSharedMemory(strName, 16, bExisted), nullptr);
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Unreadable);
    char buffer[4];
    EXPECT_EQ(ReadSharedMemory(strName, buffer, sizeof(buffer)), -1);
    const std::string strOutput = capture.Finish();
    EXPECT_NE(strOutput.find("is not a shared memory object"), std::string::npos) << strOutput;
}

// An object this user may not write (another user's, mode 0644, or our own
// made read-only) is left alone: the create holds this user's own block
// beside it and says so in one line that names the object and its owner.
TEST_F(SharedMemoryTest, ObjectThisUserMayNotWriteLeavesItsOwnBesideIt)
{
    const std::string strName = NewName();
    const std::string strPosixName = SharedMemoryPosixName(strName);
    bool bExisted = true;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, 16, bExisted);
    ASSERT_NE(hBlock, nullptr);
    const bool bRoot = ::geteuid() == 0;
    if (!bRoot)
    {
        ASSERT_EQ(::chmod(("/dev/shm" + strPosixName).c_str(), 0444),
                  0); // the owner itself may not write
    }
    const uint32_t nUser = bRoot ? 65534u : ::geteuid();
    m_Names.push_back(PerUserSharedMemoryName(strName, nUser));

    CTestProcess child;
    ASSERT_TRUE(child.Fork([&] {
        if (bRoot && ::setresuid(nUser, nUser, nUser) != 0)
            return 3;
        CStderrCapture capture;
        bool bFound = false;
        HSHAREDMEMORY hOther = CreateSharedMemory(strName, 16, bFound);
        const std::string strText = capture.Finish();
        const bool bNamed =
            strText.find("\"" + strPosixName + "\" belongs to " + DescribeUser(bRoot ? 0 : nUser) +
                         " and this user may not write it") != std::string::npos;
        if (hOther == nullptr)
            return 1;
        if (GetSharedMemoryPosixName(hOther) != SharedMemoryPosixName(m_Names.back()))
            return 4;
        return bNamed ? 0 : 2;
    }));
    EXPECT_EQ(child.Wait(kWaitLimit), 0) << "0: its own beside it; 1: none; 2: no usable message; "
                                            "3: setresuid failed; 4: another block";
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Held);
    CloseSharedMemory(hBlock);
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
        start.CloseWrite();
        int nNew = 0;
        int nExisting = 0;
        std::string strOther;
        for (int i = 0; i < kCreators; ++i)
        {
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
        release.CloseWrite();
        for (auto& pCreator : creators)
            EXPECT_EQ(pCreator->Wait(kWaitLimit), 0);
        if (HasFailure())
            break;
    }
}

TEST_F(SharedMemoryTest, NullHandlesAndForeignPointersAreIgnored)
{
    EXPECT_EQ(MapSharedMemoryView(nullptr, 4), nullptr);
    CloseSharedMemory(nullptr);
    UnmapSharedMemoryView(nullptr, 4);
    int nNotAView = 0;
    CStderrCapture capture;
    UnmapSharedMemoryView(&nNotAView, sizeof(nNotAView));
    EXPECT_NE(capture.Finish().find("no mapped view"), std::string::npos);
}
} // namespace
