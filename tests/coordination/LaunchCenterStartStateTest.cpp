// The start-state block as the launch center writes it: every write replaces
// the whole block, also one that another process created and holds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "coordination/LaunchCenterFixture.h"
#include "platform/SharedMemory.h"

namespace
{
// One row of the start-state table: the stage and text given to UpdateStartState, nLength as the
// count passed with them, and nExpectedLength as the length the block must report afterwards.
// bNullText passes nullptr in place of Text's data, so a length can be given with no text.
struct tagStartStateWrite
{
    const char* szName;
    int32_t nStage;
    std::string Text;
    bool bNullText;
    uint32_t nLength;
    uint32_t nExpectedLength;
};

// GoogleTest finds this overload for the parameter type; printing only the row's name keeps
// failure messages free of texts up to 2000 bytes long.
void PrintTo(const tagStartStateWrite& c, std::ostream* pStream)
{
    *pStream << c.szName;
}

// Cycles A to Z so that every byte is non-zero and a wrong cut shows as a wrong letter. For
// example, index 26 is 'A' again and index 1023 is 'J'.
std::string Pattern(std::size_t nSize)
{
    std::string strText(nSize, '\0');
    for (std::size_t i = 0; i < nSize; ++i)
        strText[i] = static_cast<char>('A' + i % 26);
    return strText;
}

// The rows expect text longer than 1024 bytes to be cut to 1024, and text of exactly 1024 to be
// kept. Length, not text size, decides: LengthZero gives 14 characters with length 0 and expects
// nothing stored. A null text with length 40 stores length 0. Embedded zero bytes count toward the
// five, and a stage of -7 is stored as it is.
const tagStartStateWrite kStartStateWrites[] = {
    {"Text2000CutTo1024", LaunchStage::StartOK, Pattern(2000), false, 2000, 1024},
    {"Text1025CutTo1024", LaunchStage::StartOK, Pattern(1025), false, 1025, 1024},
    {"TextExactly1024", LaunchStage::WaitToStart, Pattern(1024), false, 1024, 1024},
    {"ShortTextAfterLongOne", LaunchStage::ClosedOK, "Gate@Zone1:5\r\n", false, 14, 14},
    {"LengthZero", LaunchStage::ClosedOK, "Gate@Zone1:5\r\n", false, 0, 0},
    {"NoText", LaunchStage::StartOK, "", true, 40, 0},
    {"ZeroBytesInsideCount", LaunchStage::WaitToStart, std::string("a\0b\0c", 5), false, 5, 5},
    {"StageOutsideTheNames", -7, "x", false, 1, 1},
};

class LaunchCenterStartState : public CLaunchCenterTest,
                               public ::testing::WithParamInterface<tagStartStateWrite>
{
};

TEST_P(LaunchCenterStartState, EachWriteReplacesTheWholeBlock)
{
    const tagStartStateWrite& c = GetParam();
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    // Fill the block first, so that every byte the write leaves must have been cleared.
    const std::string strFull(kStartStateTextCapacity, '\xff');
    // For ShortTextAfterLongOne, this first write fills the whole capacity with 0xff. The 14-byte
    // write that follows must then leave every byte from offset 14 onward reading zero, which
    // IsZeroFrom checks.
    ASSERT_TRUE(
        m_pCenter->UpdateStartState(LaunchStage::Closing, strFull.data(), kStartStateTextCapacity));

    ASSERT_TRUE(
        m_pCenter->UpdateStartState(c.nStage, c.bNullText ? nullptr : c.Text.data(), c.nLength));

    tagStartStateImage image;
    ASSERT_TRUE(ReadStartStateInOtherProcess(image));
    EXPECT_EQ(image.nStage, c.nStage);
    EXPECT_EQ(image.nLength, c.nExpectedLength);
    // substr clamps to the text's size. For NoText the empty string gives an expected text of "",
    // even though nLength was 40.
    EXPECT_EQ(image.GetText(), c.Text.substr(0, c.nExpectedLength));
    EXPECT_TRUE(image.IsZeroFrom(c.nExpectedLength));
}

// The generator uses szName, so each case runs as
// Table/LaunchCenterStartState.EachWriteReplacesTheWholeBlock/<row name>. That is why the names
// must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LaunchCenterStartState, ::testing::ValuesIn(kStartStateWrites),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST_F(CLaunchCenterTest, UpdateStartStateBeforeInitializeWritesNothing)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    ASSERT_TRUE(m_pCenter->Initialize());
    ASSERT_TRUE(m_pCenter->UpdateStartState(LaunchStage::WaitToStart, "kept", 4));

    CLaunchCenter other;
    EXPECT_FALSE(other.UpdateStartState(LaunchStage::ClosedOK, "other", 5));

    tagStartStateImage image;
    ASSERT_TRUE(ReadStartStateHere(image));
    EXPECT_EQ(image.nStage, LaunchStage::WaitToStart);
    EXPECT_EQ(image.GetText(), "kept");
}

// A process that created the block first and keeps holding it, filled with a pattern.
class CBlockHolderProcess
{
public:
    // Two pipes carry one byte of commands to the child and the ready bytes and dumps back.
    // RunChild ends the child with _exit, so only the parent reaches the lines after the fork.
    explicit CBlockHolderProcess(uint32_t nSize = kStartStateBlockSize)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        m_nPid = ::fork();
        if (m_nPid == 0)
        {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            RunChild(toChild[0], fromChild[1], nSize);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_nToChild = toChild[1];
        m_nFromChild = fromChild[0];
    }

    // The pipes are closed first, which ends the child's read loop. SIGKILL then covers a child
    // stuck elsewhere, and waitpid reaps it so no zombie outlives the test.
    ~CBlockHolderProcess()
    {
        if (m_nToChild >= 0)
            ::close(m_nToChild);
        if (m_nFromChild >= 0)
            ::close(m_nFromChild);
        if (m_nPid > 0)
        {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
    }

    // Waits for the child's byte: 'r' once it holds the block, 'e' on failure.
    bool WaitReady() { return ReadByte() == 'r'; }
    bool ReportedItExisted() { return m_bExisted; }

    // The holder reads its own view once more and sends the bytes back.
    bool ReadThroughHolder(tagStartStateImage& image)
    {
        // Any byte makes the child write its whole view. The loop collects reads until
        // kStartStateBlockSize bytes have come, which is one dump at the default size.
        const char c = 'q';
        if (::write(m_nToChild, &c, 1) != 1)
            return false;
        std::string raw;
        while (raw.size() < kStartStateBlockSize)
        {
            pollfd pfd{m_nFromChild, POLLIN, 0};
            // The ten-second wait on each read makes a silent child fail the test instead of
            // hanging it.
            if (::poll(&pfd, 1, 10000) <= 0)
                return false;
            char buffer[512];
            const ssize_t nRead = ::read(m_nFromChild, buffer, sizeof(buffer));
            if (nRead <= 0)
                return false;
            raw.append(buffer, static_cast<std::size_t>(nRead));
        }
        return ParseStartState(raw, image);
    }

private:
    [[noreturn]] static void RunChild(int nIn, int nOut, uint32_t nSize)
    {
        bool bExisted = false;
        // bExisted reports whether the name was already there. In that case the size asked for
        // here need not be the block's size.
        HSHAREDMEMORY hBlock = CreateSharedMemory(kStartStateBlockName, nSize, bExisted);
        auto* pView = hBlock ? static_cast<char*>(MapSharedMemoryView(hBlock, nSize)) : nullptr;
        if (pView == nullptr)
        {
            const char c = 'e';
            (void)!::write(nOut, &c, 1);
            ::_exit(1);
        }
        std::memset(pView, 0xab, nSize);
        // The ready message is two bytes: 'r', then '1' or '0' for whether the block already
        // existed.
        const char ready[2] = {'r', bExisted ? '1' : '0'};
        (void)!::write(nOut, ready, 2);
        char c = 0;
        // Ends when the parent closes its end or kills us.
        while (::read(nIn, &c, 1) == 1)
            (void)!::write(nOut, pView, nSize);
        ::_exit(0);
    }

    // Collects exactly two bytes across partial reads. It returns 0 on a timeout or on early end
    // of stream, and 'e' when the child's failure byte arrived before it closed its end. It also
    // records the existed flag from the second byte.
    char ReadByte()
    {
        char buffer[2] = {0, 0};
        std::size_t nHave = 0;
        while (nHave < 2)
        {
            pollfd pfd{m_nFromChild, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return 0;
            const ssize_t nRead = ::read(m_nFromChild, buffer + nHave, 2 - nHave);
            if (nRead <= 0)
                return buffer[0] == 'e' ? 'e' : 0;
            nHave += static_cast<std::size_t>(nRead);
        }
        m_bExisted = buffer[1] == '1';
        return buffer[0];
    }

    pid_t m_nPid = -1;
    int m_nToChild = -1;
    int m_nFromChild = -1;
    bool m_bExisted = false;
};

TEST_F(CLaunchCenterTest, BlockHeldByAnotherProcessIsOpenedAndOverwritten)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    CBlockHolderProcess holder;
    ASSERT_TRUE(holder.WaitReady());

    // The holder created the block first, so Initialize must open the existing block. Its first
    // write, stage NotYetReady with no text, must appear in the holder's view.
    ASSERT_TRUE(m_pCenter->Initialize());

    // The holder sees our write through its own view: the same block, not a new one.
    tagStartStateImage image;
    ASSERT_TRUE(holder.ReadThroughHolder(image));
    EXPECT_EQ(image.nStage, LaunchStage::NotYetReady);
    EXPECT_EQ(image.nLength, 0u);
    EXPECT_TRUE(image.IsZeroFrom(0));

    ASSERT_TRUE(m_pCenter->UpdateStartState(LaunchStage::StartOK, "Gate@Zone1:3\r\n", 14));
    ASSERT_TRUE(holder.ReadThroughHolder(image));
    EXPECT_EQ(image.nStage, LaunchStage::StartOK);
    EXPECT_EQ(image.GetText(), "Gate@Zone1:3\r\n");
}

TEST_F(CLaunchCenterTest, BlockTooSmallForAViewStillLetsInitializeSucceed)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    // A 16-byte block under the block's name makes the center's full-size view fail. When the name
    // existed before the holder, the block keeps its earlier size, so the case cannot be built and
    // is skipped.
    CBlockHolderProcess holder(16);
    ASSERT_TRUE(holder.WaitReady());
    if (holder.ReportedItExisted())
        GTEST_SKIP() << "another process holds " << kStartStateShmPath << " at its full size";

    ::testing::internal::CaptureStderr();
    const bool bResult = m_pCenter->Initialize();
    const std::string strOutput = ::testing::internal::GetCapturedStderr();
    // The first write fails, which does not fail the start-up.
    EXPECT_TRUE(bResult);
    EXPECT_TRUE(m_pCenter->IsInitialized());
    EXPECT_NE(strOutput.find("MapViewOfFile failed!\n"), std::string::npos) << strOutput;

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m_pCenter->UpdateStartState(LaunchStage::StartOK, "x", 1));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("MapViewOfFile failed!"),
              std::string::npos);
}

// Something under the block's name that is no block: the creation fails.
class CObstacleAtBlockName
{
public:
    CObstacleAtBlockName()
    {
        std::error_code error;
        // An object that nobody holds is garbage; a held one belongs to someone else.
        if (ProbeSharedMemory(kStartStateBlockName) == ESharedMemoryPresence::Held)
            return;
        std::filesystem::remove(kStartStateShmPath, error);
        m_bPlaced = std::filesystem::create_directory(kStartStateShmPath, error);
    }
    ~CObstacleAtBlockName()
    {
        std::error_code error;
        if (m_bPlaced)
            std::filesystem::remove(kStartStateShmPath, error);
    }
    bool IsPlaced() const { return m_bPlaced; }

private:
    bool m_bPlaced = false;
};

// With a directory at the shared-memory path, creation fails as the last step of Initialize. The
// lines after the result check that the library, callback and both flows of three servers are left
// in place, while later writes fail.
TEST_F(CLaunchCenterTest, BlockThatCannotBeCreatedFailsInitializeAfterTheFlows)
{
    WriteIni(Substitute(kGoodNetwork + kGoodFlows));
    CObstacleAtBlockName obstacle;
    if (!obstacle.IsPlaced())
        GTEST_SKIP() << "another process holds " << kStartStateShmPath;

    bool bResult = true;
    const auto lines = InitFailureLines([&] { bResult = m_pCenter->Initialize(); });
    EXPECT_FALSE(bResult);
    EXPECT_FALSE(m_pCenter->IsInitialized());
    EXPECT_EQ(lines, std::vector<std::string>{"Create file mapping failed!"});
    // Everything before the block stays: library, interface and callback, both flows.
    EXPECT_TRUE(m_Fake.IsInitialized());
    EXPECT_TRUE(m_Fake.IsCallbackRegistered());
    EXPECT_FALSE(m_Fake.IsInterfaceReleased());
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerCount(), 3);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetServerCount(), 3);
    EXPECT_FALSE(m_pCenter->UpdateStartState(LaunchStage::NotYetReady, nullptr, 0));
}
} // namespace
