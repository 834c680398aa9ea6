/*
 * Tests RegisterInstanceWindow, which opens or creates the named instance block. It writes this
 * copy's id into the block when the block is new, abandoned or holds 0, and otherwise returns the
 * id already there. It also tests ClaimInstanceWindow, which writes a new id only when the block
 * holds the expected id or 0, and returns whatever the block holds afterwards. Ids are stored as 4
 * little-endian bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform/SharedMemory.h"
#include "startup/RegisterInstance.h"
#include "support/startup/InstanceBlockFixture.h"

namespace
{

using RegisterInstanceTest = CInstanceBlockFixture;

TEST_F(RegisterInstanceTest, NewBlockTakesOurIdLittleEndian)
{
    HSHAREDMEMORY hMapping = nullptr;
    EXPECT_EQ(RegisterInstanceWindow(m_strName, 0x12345678u, hMapping), 0x12345678u);
    ASSERT_NE(hMapping, nullptr);
    // 0x12345678 is stored low byte first.
    EXPECT_EQ(RawBytes(), std::string("\x78\x56\x34\x12", 4));
    EXPECT_EQ(PeekInstanceWindow(m_strName), 0x12345678u);
    CloseSharedMemory(hMapping);
}

TEST_F(RegisterInstanceTest, HeldBlockKeepsItsClaimantUnlessItHoldsZero)
{
    struct
    {
        const char* szName;
        unsigned char Bytes[4];
        uint32_t nExpected;
    } const Cases[] = {
        {"held, unclaimed", {0, 0, 0, 0}, 4242u},
        {"held by another copy", {0x39, 0x30, 0, 0}, 12345u},
        {"garbage", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
    };
    for (const auto& Case : Cases)
    {
        SetUp();
        // HoldBlock keeps the block open with these four bytes before this copy registers.
        HoldBlock(4, Case.Bytes);
        HSHAREDMEMORY hMapping = nullptr;
        // Only the all-zero case takes our 4242. The bytes 0x39 0x30 read low byte first are
        // 12345, and that id stays, as does the all-ones value.
        EXPECT_EQ(RegisterInstanceWindow(m_strName, 4242u, hMapping), Case.nExpected)
            << Case.szName;
        EXPECT_EQ(PeekInstanceWindow(m_strName), Case.nExpected) << Case.szName;
        CloseSharedMemory(hMapping);
        TearDown();
    }
}

TEST_F(RegisterInstanceTest, BlockNobodyHoldsAnyMoreIsNew)
{
    const unsigned char Bytes[4] = {0x39, 0x30, 0, 0};
    HoldBlock(4, Bytes);
    // Closing the only holding handle leaves the name Abandoned, and registration treats that like
    // a block that never existed.
    CloseSharedMemory(m_Held.back());
    m_Held.clear();
    ASSERT_EQ(ProbeSharedMemory(m_strName), ESharedMemoryPresence::Abandoned);
    HSHAREDMEMORY hMapping = nullptr;
    EXPECT_EQ(RegisterInstanceWindow(m_strName, 777u, hMapping), 777u);
    CloseSharedMemory(hMapping);
}

TEST_F(RegisterInstanceTest, TooShortOrUnnamableBlockGivesZero)
{
    const unsigned char Bytes[2] = {1, 2};
    HoldBlock(2, Bytes);
    HSHAREDMEMORY hMapping = nullptr;
    // A 2-byte block cannot hold an id, so registering gives 0 and peeking reads 0.
    EXPECT_EQ(RegisterInstanceWindow(m_strName, 777u, hMapping), 0u);
    EXPECT_EQ(PeekInstanceWindow(m_strName), 0u);
    CloseSharedMemory(hMapping);

    hMapping = nullptr;
    // A name the shared-memory layer cannot use gives 0 and leaves no mapping to close.
    EXPECT_EQ(RegisterInstanceWindow("Global\\bad/name", 777u, hMapping), 0u);
    EXPECT_EQ(hMapping, nullptr);
    EXPECT_EQ(PeekInstanceWindow("Global\\_QuillmoorTest_absent_" + std::to_string(::getpid())),
              0u);
}

TEST_F(RegisterInstanceTest, ClaimReplacesOnlyTheStaleValue)
{
    const unsigned char Bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    HoldBlock(4, Bytes);
    HSHAREDMEMORY hMapping = nullptr;
    ASSERT_EQ(RegisterInstanceWindow(m_strName, 55u, hMapping), 0xFFFFFFFFu);
    // Someone else's claim came first: ours must not overwrite it.
    EXPECT_EQ(ClaimInstanceWindow(0x12u, 55u), 0xFFFFFFFFu);
    EXPECT_EQ(PeekInstanceWindow(m_strName), 0xFFFFFFFFu);
    // When the expected value matches what the block holds, the claim writes 55, which is stored
    // as 0x37 followed by three zero bytes.
    EXPECT_EQ(ClaimInstanceWindow(0xFFFFFFFFu, 55u), 55u);
    EXPECT_EQ(RawBytes(), std::string("\x37\x00\x00\x00", 4));
    CloseSharedMemory(hMapping);
}

// A copy that ends without starting gives its claim back; a block that holds
// 0 is anyone's to claim, whichever stale id the claimant expected there.
TEST_F(RegisterInstanceTest, ClaimGivenBackLeavesTheBlockToTheNextClaimant)
{
    HSHAREDMEMORY hMapping = nullptr;
    ASSERT_EQ(RegisterInstanceWindow(m_strName, 55u, hMapping), 55u);
    // Claiming 0 in place of our own 55 gives the block back.
    EXPECT_EQ(ClaimInstanceWindow(55u, 0u), 0u);
    EXPECT_EQ(RawBytes(), std::string(4, '\0'));
    EXPECT_EQ(ClaimInstanceWindow(0x77u, 66u), 66u);
    EXPECT_EQ(PeekInstanceWindow(m_strName), 66u);
    // With 66 in the block, an expected value of 55 no longer matches, so 66 stays.
    EXPECT_EQ(ClaimInstanceWindow(55u, 77u), 66u) << "a live claim stays";
    CloseSharedMemory(hMapping);
}

TEST_F(RegisterInstanceTest, ViewKeepsTheBlockAfterTheHandleIsClosed)
{
    HSHAREDMEMORY hMapping = nullptr;
    ASSERT_EQ(RegisterInstanceWindow(m_strName, 99u, hMapping), 99u);
    CloseSharedMemory(hMapping);
    // Closing the returned handle does not free the block: it is still Held, so its id stays
    // visible to a later copy.
    EXPECT_EQ(ProbeSharedMemory(m_strName), ESharedMemoryPresence::Held);
    // A later copy finds the ending copy's id and hands over to it.
    HSHAREDMEMORY hSecond = nullptr;
    EXPECT_EQ(RegisterInstanceWindow(m_strName, 100u, hSecond), 99u);
    CloseSharedMemory(hSecond);
}

} // namespace
