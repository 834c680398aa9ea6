// Blocks that are not this process's to hold or to believe: another user's,
// one that other users may write, one of root's that this user may not write.
// A holder keeps off them and holds its own block beside the name; a reader
// finds the block the holder uses.
#include "platform/SharedMemoryTrust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"
#include "platform/SharedMemory.h"
#include "platform/UserAccount.h"
#include "support/OtherUser.h"
#include "support/PlantedBlock.h"
#include "support/TestProcess.h"

using namespace platformtest;
using testing::HasSubstr;

namespace
{
// Each case maps the object's owner uid, its mode and the calling uid to a verdict. The cases show
// the owner is judged before the mode: owner 1001 with mode 0666 is OtherOwner, not
// WritableByOthers. A root-owned block is accepted by any caller unless the group or other write
// bit is set: 0620 and 0666 both fail, while 0644 passes.
TEST(SharedMemoryTrust, OnlyThisUserOrRootWithNoOneElseWritingIsTrusted)
{
    struct
    {
        uint32_t nOwner;
        uint32_t nMode;
        uint32_t nUser;
        ESharedMemoryTrust eTrust;
    } const Cases[] = {
        {1000, 0644, 1000, ESharedMemoryTrust::Trusted},
        {1000, 0600, 1000, ESharedMemoryTrust::Trusted},
        {0, 0644, 1000, ESharedMemoryTrust::Trusted},
        {0, 0644, 0, ESharedMemoryTrust::Trusted},
        {1001, 0644, 1000, ESharedMemoryTrust::OtherOwner},
        {1001, 0600, 0, ESharedMemoryTrust::OtherOwner}, // root believes no other user either
        {1001, 0666, 1000, ESharedMemoryTrust::OtherOwner},
        {1000, 0664, 1000, ESharedMemoryTrust::WritableByOthers},
        {1000, 0646, 1000, ESharedMemoryTrust::WritableByOthers},
        {0, 0666, 1000, ESharedMemoryTrust::WritableByOthers},
        {0, 0620, 0, ESharedMemoryTrust::WritableByOthers},
    };
    // std::oct applies only to the mode. std::dec is restored so the user id prints in decimal, as
    // the owner does.
    for (const auto& Case : Cases)
        EXPECT_EQ(GetSharedMemoryTrust({Case.nOwner, Case.nMode}, Case.nUser), Case.eTrust)
            << "owner " << Case.nOwner << ", mode " << std::oct << Case.nMode << std::dec
            << ", user " << Case.nUser;
}

// PerUserSharedMemoryName appends ".uid<n>" to the whole name. SharedMemoryPosixName then maps
// "Global\\_Quillmoor_StartState.uid0" to "/_Quillmoor_StartState.uid0", so the suffix survives
// the conversion.
TEST(SharedMemoryTrust, OwnNameBesideCarriesTheUserId)
{
    EXPECT_EQ(PerUserSharedMemoryName("Global\\_Quillmoor", 1000), "Global\\_Quillmoor.uid1000");
    EXPECT_EQ(SharedMemoryPosixName(PerUserSharedMemoryName("Global\\_Quillmoor_StartState", 0)),
              "/_Quillmoor_StartState.uid0");
    EXPECT_EQ(FormatSharedMemoryMode(0644), "0644");
    // Bits above the permission bits, such as the regular-file type in a full st_mode, are
    // dropped, so 0100666 prints as "0666".
    EXPECT_EQ(FormatSharedMemoryMode(0100666), "0666");
    EXPECT_EQ(DescribeSharedMemoryOwner({0, 0644}), DescribeUser(0) + ", mode 0644");
    EXPECT_EQ(DescribeSharedMemoryDistrust({0, 0666}, ESharedMemoryTrust::WritableByOthers),
              "can be written by other users (mode 0666)");
    EXPECT_EQ(DescribeSharedMemoryDistrust({4242, 0644}, ESharedMemoryTrust::OtherOwner),
              "is owned by " + DescribeUser(4242) + ", not by this user or root");
    // A trusted block has nothing to distrust, so the text is empty and callers can test it with
    // empty().
    EXPECT_EQ(DescribeSharedMemoryDistrust({0, 0644}, ESharedMemoryTrust::Trusted), "");
}

// Objects as other users leave them, planted by root.
class SharedMemoryOtherUserTest : public ::testing::Test
{
protected:
    // The test loops call SetUp again for each case. Because the counter is static, every call
    // (and every test) gets a new name, and the pid keeps concurrent test processes apart.
    void SetUp() override
    {
        if (!m_Other.IsReady())
            GTEST_SKIP() << m_Other.Why();
        static int s_nCounter = 0;
        m_strName = "Global\\_QuillmoorTrustTest_" + std::to_string(::getpid()) + "_" +
                    std::to_string(++s_nCounter);
    }

    // Planted blocks are released before unlinking. The names unlinked are the fixed one plus the
    // per-user names for root, the other user and this process's euid. shm_unlink results are
    // ignored, so names that were never created do no harm.
    void TearDown() override
    {
        m_Planted.clear();
        for (const std::string& strName :
             {m_strName, OwnName(0), OwnName(m_Other.UserId()), OwnName(::geteuid())})
            ::shm_unlink(SharedMemoryPosixName(strName).c_str());
    }

    std::string OwnName(uint32_t nUserId) const
    {
        return PerUserSharedMemoryName(m_strName, nUserId);
    }

    // Each CPlantedBlock is kept alive in m_Planted until TearDown. The return value only reports
    // whether the planting worked, so callers wrap it in ASSERT_TRUE.
    bool Plant(const std::string& strName, uint32_t nOwner, mode_t nMode,
               const std::string& strBytes, bool bHold)
    {
        m_Planted.push_back(std::make_unique<CPlantedBlock>(SharedMemoryPosixName(strName), nOwner,
                                                            nMode, strBytes, bHold));
        return m_Planted.back()->IsPlanted();
    }

    // The buffer is cut to the count actually read. A zero or negative result gives an empty
    // string, so a failed read never equals the expected bytes.
    std::string ReadBytes(const std::string& strName, uint32_t nSize)
    {
        std::string strBytes(nSize, '\0');
        const int64_t nRead = ReadSharedMemory(strName, strBytes.data(), nSize);
        strBytes.resize(nRead > 0 ? static_cast<std::size_t>(nRead) : 0);
        return strBytes;
    }

    COtherUser m_Other;
    std::string m_strName;
    // Owns the planted blocks so they outlive each case's checks and are released together in
    // TearDown.
    std::vector<std::unique_ptr<CPlantedBlock>> m_Planted;
};

// For each distrusted block at the fixed name, CreateSharedMemory must still succeed, but at the
// per-user name for uid 0. It must report the block as new and log exactly one line giving the
// reason, the name held instead and who can remove the fixed one.
TEST_F(SharedMemoryOtherUserTest, BlockThatIsNotOursIsLeftAloneAndOneOfOurOwnIsHeld)
{
    const std::string strOther = m_Other.Name() + " (uid " + std::to_string(m_Other.UserId()) + ")";
    struct
    {
        const char* szName;
        bool bOtherOwns; // else root
        mode_t nMode;
        bool bHeld;
        std::string strWhy;
        std::string strRemedy;
    } const Cases[] = {
        {"left behind by another user", true, 0644, false,
         "is owned by " + strOther + ", not by this user or root", m_Other.Name() + " or root"},
        {"squatted by another user", true, 0644, true,
         "is owned by " + strOther + ", not by this user or root", m_Other.Name() + " or root"},
        {"another user's, writable by all", true, 0666, true,
         "is owned by " + strOther + ", not by this user or root", m_Other.Name() + " or root"},
        {"root's, writable by all", false, 0666, true, "can be written by other users (mode 0666)",
         "root"},
    };
    // Sixteen filler bytes, the same size the holder asks for, so any write reaching the planted
    // block would show in the comparison.
    const std::string strForged(16, '\x03');
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        // A fresh name per case keeps one case's blocks out of the next. TearDown at the end of
        // the loop body unlinks them.
        SetUp();
        ASSERT_TRUE(Plant(m_strName, Case.bOtherOwns ? m_Other.UserId() : 0, Case.nMode, strForged,
                          Case.bHeld));
        CStderrCapture Capture;
        // Starts true so the expected false proves CreateSharedMemory wrote the flag.
        bool bExisted = true;
        HSHAREDMEMORY hBlock = CreateSharedMemory(m_strName, 16, bExisted);
        // The log is collected before the first ASSERT so it can be printed if the handle is null.
        const std::string strLog = Capture.Finish();
        ASSERT_NE(hBlock, nullptr) << strLog;
        EXPECT_FALSE(bExisted);
        const std::string strOwn = SharedMemoryPosixName(OwnName(0));
        EXPECT_EQ(GetSharedMemoryPosixName(hBlock), strOwn);
        EXPECT_EQ(strLog, "shared memory \"" + SharedMemoryPosixName(m_strName) + "\" " +
                              Case.strWhy + ", so it is not used: this process holds \"" + strOwn +
                              "\" instead; " + Case.strRemedy + " can remove /dev/shm" +
                              SharedMemoryPosixName(m_strName) +
                              " once no launcher of theirs uses it\n");
        auto* pView = static_cast<unsigned char*>(MapSharedMemoryView(hBlock, 16));
        ASSERT_NE(pView, nullptr);
        EXPECT_EQ(pView[0], 0) << "ours is new";
        // Writing into our block and then reading the fixed name shows the two are separate
        // objects.
        pView[0] = 0x42;
        EXPECT_EQ(ReadBytes(m_strName, 16), strForged) << "theirs is left as it was";
        // The view is unmapped before the handle is closed, in the order they were opened.
        UnmapSharedMemoryView(pView, 16);
        CloseSharedMemory(hBlock);
        TearDown();
    }
}

// The other user is the holder now: root's block, mode 0644, cannot be
// written by them, so they hold their own beside it.
TEST_F(SharedMemoryOtherUserTest, RootsBlockThatAUserMayNotWriteLeavesThemTheirOwn)
{
    // Created here by this process (root) at the fixed name. It stays open across the child's run
    // so the child finds it present.
    bool bExisted = true;
    HSHAREDMEMORY hRoots = CreateSharedMemory(m_strName, 16, bExisted);
    ASSERT_NE(hRoots, nullptr);
    CPipe Output;
    CTestProcess Child;
    // Exit codes: 3 means the child could not switch user, 1 means it got no block, and 2 means it
    // got a block with the wrong name or log. Only 0 passes.
    ASSERT_TRUE(Child.Fork([&] {
        if (!m_Other.Become())
            return 3;
        CStderrCapture Capture;
        bool bFound = true;
        HSHAREDMEMORY hOwn = CreateSharedMemory(m_strName, 16, bFound);
        const std::string strLog = Capture.Finish();
        if (hOwn == nullptr)
            return 1;
        // The child must hold its own uid's per-user name, and its log must both explain the
        // choice and say that root can remove the fixed name.
        const bool bRight =
            GetSharedMemoryPosixName(hOwn) == SharedMemoryPosixName(OwnName(m_Other.UserId())) &&
            strLog.find("\"" + SharedMemoryPosixName(m_strName) + "\" belongs to " +
                        DescribeUser(0) +
                        " and this user may not write it, so this process holds \"" +
                        GetSharedMemoryPosixName(hOwn) + "\" beside it") != std::string::npos &&
            strLog.find("root can remove /dev/shm" + SharedMemoryPosixName(m_strName)) !=
                std::string::npos;
        return bRight ? 0 : 2;
    }));
    EXPECT_EQ(Child.Wait(kWaitLimit), 0)
        << "0: own block held; 1: none; 2: another block or message; 3: cannot become the user";
    // Checked after the child has exited: the per-user block it created is still there, owned by
    // the other user with mode 0644.
    tagSharedMemoryOwner Owner;
    ASSERT_TRUE(GetSharedMemoryOwner(OwnName(m_Other.UserId()), Owner));
    EXPECT_EQ(Owner.nUserId, m_Other.UserId());
    EXPECT_EQ(Owner.nMode, 0644u);
    CloseSharedMemory(hRoots);
}

// Both the fixed name and the per-user fallback belong to another user, so there is nowhere left
// to go. The call returns null, records NotTrusted and logs exactly one line.
TEST_F(SharedMemoryOtherUserTest, BothNamesTakenByAnotherUserGiveNoBlock)
{
    ASSERT_TRUE(Plant(m_strName, m_Other.UserId(), 0644, "x", true));
    ASSERT_TRUE(Plant(OwnName(0), m_Other.UserId(), 0644, "y", false));
    CStderrCapture Capture;
    bool bExisted = true;
    EXPECT_EQ(CreateSharedMemory(m_strName, 16, bExisted), nullptr);
    EXPECT_EQ(GetLastSharedMemoryFailure(), ESharedMemoryFailure::NotTrusted);
    const std::string strLog = Capture.Finish();
    EXPECT_THAT(strLog, HasSubstr("\"" + SharedMemoryPosixName(OwnName(0)) + "\" is owned by " +
                                  DescribeUser(m_Other.UserId()) +
                                  ", not by this user or root: neither is used"));
    EXPECT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 1) << strLog;

    // A plain failure is no question of trust.
    EXPECT_EQ(CreateSharedMemory("Global\\bad/name", 16, bExisted), nullptr);
    EXPECT_EQ(GetLastSharedMemoryFailure(), ESharedMemoryFailure::Error);
}

// The cases show the per-user name is read only when a root-owned block exists there and the fixed
// name is absent or not root's. With ours at the fixed name, any block beside it is ignored.
TEST_F(SharedMemoryOtherUserTest, ReadersFindTheBlockTheHolderUses)
{
    const uint32_t nOther = m_Other.UserId();
    struct
    {
        const char* szName;
        // int rather than uint32_t so -1 can mean that nothing is planted.
        int nFixedOwner; // -1: no object
        bool bFixedHeld;
        int nOwnOwner;
        bool bOwnHeld;
        bool bReadOwn;
    } const Cases[] = {
        {"neither there", -1, false, -1, false, false},
        {"ours at the fixed name", 0, true, -1, false, false},
        {"another's at the fixed name, none of ours", static_cast<int>(nOther), true, -1, false,
         false},
        {"another's at the fixed name, ours held beside", static_cast<int>(nOther), true, 0, true,
         true},
        {"another's left at the fixed name, ours left beside", static_cast<int>(nOther), false, 0,
         false, true},
        {"none at the fixed name, ours left beside", -1, false, 0, false, true},
        {"ours at the fixed name, an old one of ours beside", 0, true, 0, false, false},
        {"ours at the fixed name, another's planted beside", 0, true, static_cast<int>(nOther),
         true, false},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        SetUp();
        if (Case.nFixedOwner >= 0)
        {
            ASSERT_TRUE(Plant(m_strName, static_cast<uint32_t>(Case.nFixedOwner), 0644, "f",
                              Case.bFixedHeld));
        }
        if (Case.nOwnOwner >= 0)
        {
            ASSERT_TRUE(
                Plant(OwnName(0), static_cast<uint32_t>(Case.nOwnOwner), 0644, "o", Case.bOwnHeld));
        }
        EXPECT_EQ(ChooseSharedMemoryToRead(m_strName), Case.bReadOwn ? OwnName(0) : m_strName);
        TearDown();
    }
}

// The block holds three bytes, so the count is 3 even though the buffer has room for 8. The owner
// and mode reported are those of the block read.
TEST_F(SharedMemoryOtherUserTest, ReadTellsWhoseObjectTheBytesCameFrom)
{
    ASSERT_TRUE(Plant(m_strName, m_Other.UserId(), 0640, "abc", false));
    tagSharedMemoryOwner Owner;
    char Buffer[8] = {};
    ASSERT_EQ(ReadSharedMemory(m_strName, Buffer, sizeof(Buffer), &Owner), 3);
    EXPECT_EQ(Owner.nUserId, m_Other.UserId());
    EXPECT_EQ(Owner.nMode, 0640u);
}
} // namespace
