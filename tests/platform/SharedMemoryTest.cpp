// Shared memory within one process: names, sizes, modes, views and what is
// refused, and objects that are not this user's to write.
#include "platform/SharedMemory.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"
#include "platform/SharedMemoryFixture.h"
#include "platform/UserAccount.h"
#include "support/TestProcess.h"

using namespace platformtest;

namespace
{
struct tagNameCase
{
    std::string m_strName;
    std::string m_strPosixName; // empty: refused
};

TEST(SharedMemoryNameTest, MapsWindowsNamesToPosixNames)
{
    // Only a leading "Global\" in that exact case is replaced by "/". A remainder of 255
    // characters is kept and 256 is refused, as are an empty remainder, any slash, a leading
    // slash, "." and "..", and an embedded NUL.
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
    // Each bad name must fail the create with a logged reason and leave bExisted false.
    // ReadSharedMemory must return -1 without touching the null buffer.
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
    // Size 0 is refused before anything is made under the name.
    EXPECT_EQ(CreateSharedMemory(strName, 0, bExisted), nullptr);
    EXPECT_FALSE(StatObject(strName).m_bExists) << "a refused size must create nothing";
}

TEST_F(SharedMemoryTest, NewBlockIsZeroFilledWithMode0644WhateverTheUmask)
{
    const std::string strName = NewName();
    // Umask 077 would strip the group and other read bits from a plain create, so mode 0644
    // afterwards shows the mode is set explicitly. The old mask is restored before any assertion
    // can return.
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

    // A 64-byte create on the existing 16-byte block reports bExisted and keeps 16 bytes; the
    // checks that follow show the contents are kept too.
    HSHAREDMEMORY hSecond = CreateSharedMemory(strName, 64, bExisted);
    ASSERT_NE(hSecond, nullptr);
    EXPECT_TRUE(bExisted);
    EXPECT_EQ(StatObject(strName).m_nSize, 16) << "an existing block keeps its size";

    auto* pSecond = static_cast<unsigned char*>(MapSharedMemoryView(hSecond, 16));
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(pSecond[0], 0x5a);
    EXPECT_EQ(pSecond[15], 0x5a);
    pSecond[3] = 0x11;
    // A byte written through the second view shows at once in the first, so both views map one
    // object.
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
    // Views of 1032 and 9 overrun the 8 bytes the object holds, and a view of 0 is refused as
    // well. The log must name the object and say the 1032-byte view did not fit.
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
    // A 100-byte buffer over a 10-byte object returns 10, the object's size, and buffer[10] keeps
    // its 0xee fill.
    ASSERT_EQ(ReadSharedMemory(strName, buffer, sizeof(buffer)), 10)
        << "an abandoned object is still readable";
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(buffer[i], i + 1);
    EXPECT_EQ(buffer[10], 0xee) << "nothing past the object's end is written";
    // A buffer smaller than the object limits the copy to 4 bytes.
    EXPECT_EQ(ReadSharedMemory(strName, buffer, 4), 4);
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Abandoned)
        << "reading takes no hold";
}

TEST_F(SharedMemoryTest, SomethingElseUnderTheNameIsRefusedWithoutHanging)
{
    const std::string strName = NewName();
    const std::string strPath = "/dev/shm" + SharedMemoryPosixName(strName);
    // Opening a FIFO for reading blocks until a writer appears, so create, probe and read must all
    // notice it and return without hanging.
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
    // Root is not stopped by mode 0444, so as root the child drops to user 65534 instead, and the
    // object belongs to another user.
    const bool bRoot = ::geteuid() == 0;
    if (!bRoot)
    {
        ASSERT_EQ(::chmod(("/dev/shm" + strPosixName).c_str(), 0444),
                  0); // the owner itself may not write
    }
    const uint32_t nUser = bRoot ? 65534u : ::geteuid();
    // The per-user name is recorded so TearDown also removes the second block the child creates.
    m_Names.push_back(PerUserSharedMemoryName(strName, nUser));

    CTestProcess child;
    ASSERT_TRUE(child.Fork([&] {
        if (bRoot && ::setresuid(nUser, nUser, nUser) != 0)
            return 3;
        CStderrCapture capture;
        bool bFound = false;
        HSHAREDMEMORY hOther = CreateSharedMemory(strName, 16, bFound);
        const std::string strText = capture.Finish();
        // The line must name the object by its POSIX name and give its owner: user 0 when the test
        // runs as root, otherwise this user.
        const bool bNamed =
            strText.find("\"" + strPosixName + "\" belongs to " + DescribeUser(bRoot ? 0 : nUser) +
                         " and this user may not write it") != std::string::npos;
        if (hOther == nullptr)
            return 1;
        // 4 means a block was returned but it is not the per-user one.
        if (GetSharedMemoryPosixName(hOther) != SharedMemoryPosixName(m_Names.back()))
            return 4;
        return bNamed ? 0 : 2;
    }));
    EXPECT_EQ(child.Wait(kWaitLimit), 0) << "0: its own beside it; 1: none; 2: no usable message; "
                                            "3: setresuid failed; 4: another block";
    // The original object is untouched and still held by this process's handle.
    EXPECT_EQ(ProbeSharedMemory(strName), ESharedMemoryPresence::Held);
    CloseSharedMemory(hBlock);
}

TEST_F(SharedMemoryTest, NullHandlesAndForeignPointersAreIgnored)
{
    // Null handles and views are no-ops. A pointer that no view maps is only reported on standard
    // error.
    EXPECT_EQ(MapSharedMemoryView(nullptr, 4), nullptr);
    CloseSharedMemory(nullptr);
    UnmapSharedMemoryView(nullptr, 4);
    int nNotAView = 0;
    CStderrCapture capture;
    UnmapSharedMemoryView(&nNotAView, sizeof(nNotAView));
    EXPECT_NE(capture.Finish().find("no mapped view"), std::string::npos);
}
} // namespace
