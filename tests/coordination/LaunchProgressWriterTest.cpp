// The progress block's writer following a real center (on the fake network
// library): what a reader finds in the block after each thing the center does,
// with a clock the test sets, and the stall notices that go with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "coordination/LaunchCenterFixture.h"
#include "coordination/LaunchProgressWriter.h"
#include "flows/ServerState.h"
#include "protocol/LaunchStage.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ProgressBlock.h"
#include "status/ProgressReader.h"
#include "support/TestBlockName.h"

namespace
{
using namespace ServerState;

// One record as a reader finds it.
struct tagRecord
{
    // CBlockImage::Record fills these six fields in this order (name, state, state time, command,
    // command time, count), and the brace lists the tests expect rely on that same order.
    std::string strName;
    int32_t nState = 0;
    int64_t nStateTime = 0;
    uint32_t nCommand = 0;
    int64_t nCommandTime = 0;
    uint32_t nCount = 0;

    // The defaulted equality compares all six fields, so an expected record matches only if every
    // field matches, zeroed ones included.
    bool operator==(const tagRecord&) const = default;
};

// gtest finds PrintTo by argument-dependent lookup and uses it to show a record in a failure
// message instead of raw bytes.
void PrintTo(const tagRecord& r, std::ostream* pOut)
{
    *pOut << r.strName << " state " << r.nState << "@" << r.nStateTime << " command " << r.nCommand
          << "@" << r.nCommandTime << " x" << r.nCount;
}

// The block as another process reads it.
class CBlockImage
{
public:
    // Takes one copy of kProgressBlockSize bytes at construction, so every later Get on this image
    // reads that moment even after the writer goes on changing the block.
    explicit CBlockImage(const std::string& strName) : m_Bytes(kProgressBlockSize)
    {
        m_nRead = ReadSharedMemory(strName, m_Bytes.data(), kProgressBlockSize);
    }
    // True only when the read returned exactly the block's size; the first test asserts this
    // before it trusts any field.
    bool IsWhole() const { return m_nRead == kProgressBlockSize; }
    template <typename T> T Get(uint32_t nOffset) const
    {
        return GetProgressField<T>(m_Bytes.data(), nOffset);
    }
    std::string Name(uint32_t nOffset) const
    {
        // Reads up to the first zero byte, so a cleared name field reads back as "" and a name cut
        // to 255 bytes reads back cut.
        return std::string(reinterpret_cast<const char*>(m_Bytes.data() + nOffset));
    }
    tagRecord Record(uint32_t nFlow, uint32_t nOrder) const
    {
        // Flow 0 is the start flow and flow 1 the close flow, as the tests use them; nOrder is the
        // record's place in that flow's order.
        const uint32_t n = ProgressRecordOffset(nFlow, nOrder);
        return {Name(n + kProgressRecordNameOffset),
                Get<int32_t>(n + kProgressRecordStateOffset),
                Get<int64_t>(n + kProgressRecordStateTimeOffset),
                Get<uint32_t>(n + kProgressRecordCommandOffset),
                Get<int64_t>(n + kProgressRecordCommandTimeOffset),
                Get<uint32_t>(n + kProgressRecordCommandCountOffset)};
    }
    // Start command, Starting, StartOK, close command, Closed.
    std::array<int64_t, 5> Road(uint32_t nFlow, uint32_t nOrder) const
    {
        // A step not yet reached reads 0, so a record with no road yet gives five zeros.
        const uint32_t n = ProgressRecordOffset(nFlow, nOrder);
        return {Get<int64_t>(n + kProgressRecordStartCommandTimeOffset),
                Get<int64_t>(n + kProgressRecordStartingTimeOffset),
                Get<int64_t>(n + kProgressRecordStartOkTimeOffset),
                Get<int64_t>(n + kProgressRecordCloseCommandTimeOffset),
                Get<int64_t>(n + kProgressRecordClosedTimeOffset)};
    }
    // The walk's place in the flow: after the first server of a two-server start flow reports
    // StartOK it goes from 0 to 1.
    int32_t Order(uint32_t nFlow) const
    {
        return Get<int32_t>(ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset);
    }
    uint64_t Changes() const { return Get<uint64_t>(kProgressChangeCountOffset); }

private:
    std::vector<unsigned char> m_Bytes;
    int64_t m_nRead = -1;
};

// One stall or fall-back callback as the fixture records it; bSet says whether the writer passed a
// current mark.
struct tagNotice
{
    bool bSet = false;
    // When bSet is false this is the mark that went, as the writer passed it in pBefore.
    tagWalkStall Stall; // the new mark, or the one that went
    // The stage passed with a stall notice; fall-back notices carry no stage and are recorded with
    // 0.
    int32_t nStage = 0;
};

// Runs a real center from CLaunchCenterTest with a writer attached whose clock the test sets
// through m_nNow.
class CProgressWriterTest : public CLaunchCenterTest
{
protected:
    // The center is initialized before the writer is built and opened, so Open finds the flows
    // loaded from the ini.
    void Open(const std::vector<std::string>& Start, const std::vector<std::string>& Close,
              const std::string& strGroup = "G")
    {
        WriteIni(LauncherIni(strGroup, Start, Close));
        ASSERT_TRUE(m_pCenter->Initialize());
        m_pWriter = std::make_unique<CLaunchProgressWriter>(
            *m_pCenter, m_Block.Get(),
            [this](const tagWalkStall* pNow, const tagWalkStall* pBefore, int32_t nStage) {
                // When pNow is null this takes *pBefore, so it counts on the writer passing the
                // old mark whenever it clears one.
                m_Notices.push_back({pNow != nullptr, pNow != nullptr ? *pNow : *pBefore, nStage});
            },
            [this] {
                if (m_fnOnClock)
                    m_fnOnClock();
                return m_nNow;
            });
        // Fall-back notices come without a stage, so nStage is left 0.
        m_pWriter->SetFallBackChange([this](const tagWalkStall* pNow, const tagWalkStall* pBefore) {
            m_FallBackNotices.push_back({pNow != nullptr, pNow != nullptr ? *pNow : *pBefore, 0});
        });
        m_pWriter->SetDegradedChange(
            [this](const tagDegradedChange& Change) { m_DegradedNotices.push_back(Change); });
        // Once Open succeeds the writer is the center's observer; when Open fails it is not, as
        // the older-layout test checks.
        ASSERT_TRUE(m_pWriter->Open());
        EXPECT_EQ(m_pCenter->GetObserver(), m_pWriter.get());
    }

    // The writer, built on *m_pCenter, is destroyed first so it goes while the center still
    // exists.
    void TearDown() override
    {
        m_pWriter.reset();
        CLaunchCenterTest::TearDown();
    }

    // The clock is set before delivery, so every time the writer stamps while the report is
    // drained and its pass runs is nAt.
    void Report(const std::string& strName, int32_t nState, int64_t nAt)
    {
        m_nNow = nAt;
        Deliver(strName, ReportBytes(nState));
        m_pCenter->ProcessRecvData();
    }

    // Each call takes a new copy; tests that check several fields of one moment keep one
    // CBlockImage.
    CBlockImage Image() const { return CBlockImage(m_Block.Get()); }

    CTestBlockName m_Block{"progress"};
    std::unique_ptr<CLaunchProgressWriter> m_pWriter;
    // Starts at 1000, so everything Open writes is stamped 1000, as the first test checks.
    int64_t m_nNow = 1000;
    std::vector<tagNotice> m_Notices;
    // Called each time the writer asks the time: in the middle of its writes.
    std::function<void()> m_fnOnClock;
    std::vector<tagNotice> m_FallBackNotices;
    std::vector<tagDegradedChange> m_DegradedNotices;
};

TEST_F(CProgressWriterTest, OpenWritesTheFlowsAsLoaded)
{
    Open({"Store", "Gate", "Worker"}, {"Worker", "Store"});
    const CBlockImage Block = Image();
    ASSERT_TRUE(Block.IsWhole());
    EXPECT_EQ(Block.Get<uint32_t>(kProgressMagicOffset), kProgressMagic);
    EXPECT_EQ(Block.Get<uint32_t>(kProgressVersionOffset), kProgressVersion);
    // Open leaves the sequence even: no write is under way once it returns.
    EXPECT_EQ(Block.Get<uint64_t>(kProgressSequenceOffset) % 2, 0u);
    EXPECT_EQ(Block.Get<uint32_t>(kProgressBlockSizeOffset), kProgressBlockSize);
    // Open is counted as one change, stamped by the clock at 1000.
    EXPECT_EQ(Block.Changes(), 1u);
    EXPECT_EQ(Block.Get<int64_t>(kProgressChangeTimeOffset), 1000);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStageOffset), LaunchStage::NotYetReady);
    EXPECT_EQ(Block.Get<int64_t>(kProgressStageTimeOffset), 1000);
    // The start flow holds 3 servers and the close flow 2.
    EXPECT_EQ(Block.Get<uint32_t>(ProgressFlowOffset(0) + kProgressFlowCountOffset), 3u);
    EXPECT_EQ(Block.Get<uint32_t>(ProgressFlowOffset(1) + kProgressFlowCountOffset), 2u);
    EXPECT_EQ(Block.Order(0), 0);
    EXPECT_EQ(Block.Order(1), 0);
    // No walk has started, so there is no stall mark.
    EXPECT_EQ(Block.Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_NONE);
    // By order number, not in the flows' name order.
    const char* kStart[] = {"Store@G", "Gate@G", "Worker@G"};
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(Block.Record(0, i), (tagRecord{kStart[i], None, 1000, 0, 0, 0}));
    EXPECT_EQ(Block.Record(1, 0), (tagRecord{"Worker@G", None, 1000, 0, 0, 0}));
    EXPECT_EQ(Block.Record(1, 1), (tagRecord{"Store@G", None, 1000, 0, 0, 0}));
    // The close flow has only 2 servers, so its third record reads all zero.
    EXPECT_EQ(Block.Record(1, 2), tagRecord{});
    EXPECT_EQ(Block.Road(0, 0), (std::array<int64_t, 5>{})) << "no road yet";
}

TEST_F(CProgressWriterTest, KeepsTheTimesOfTheLastRoad)
{
    using TRoad = std::array<int64_t, 5>;
    Open({"a", "b"}, {"b", "a"});
    Report("a@G", WaitToStart, 1100);
    Report("b@G", WaitToStart, 1200);
    // The start command goes to a at 1300, which begins a's road; the resend at 1400 leaves that
    // time.
    m_nNow = 1300;
    ASSERT_TRUE(m_pCenter->StartServers());
    // Start sent again while a has not answered: its road began with the first.
    m_nNow = 1400;
    m_pCenter->UpdateLaunchFlow();
    // a's Starting is stamped 1500; the repeat at 1600 does not move it.
    Report("a@G", Starting, 1500);
    Report("a@G", Starting, 1600);
    Report("a@G", StartOK, 1700); // its pass sends b its start
    Report("b@G", Starting, 1800);
    Report("b@G", StartOK, 1900);
    ASSERT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::StartOK);
    // b's road: start command 1700 (sent by a's StartOK pass), Starting 1800, StartOK 1900.
    EXPECT_EQ(Image().Road(0, 1), (TRoad{1700, 1800, 1900, 0, 0}));

    m_nNow = 2000;
    ASSERT_TRUE(m_pCenter->CloseServers());
    m_nNow = 2100;
    m_pCenter->UpdateLaunchFlow(); // close to b
    m_nNow = 2150;
    m_pCenter->UpdateLaunchFlow(); // query, as b has not answered
    Report("b@G", Closing, 2200);
    Report("b@G", Closed, 2300); // its pass sends a its close
    Report("a@G", Closed, 2400);
    ASSERT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::ClosedOK);

    // A server's record in each flow carries the same road.
    const CBlockImage Block = Image();
    // a is order 0 in the start flow and 1 in the close flow, b the other way round. a's close
    // command comes at 2300 from b's Closed pass; b's close command time is the close at 2100, not
    // the query at 2150.
    for (const auto& [nStartOrder, nCloseOrder, Road] :
         {std::tuple{0u, 1u, TRoad{1300, 1500, 1700, 2300, 2400}},
          std::tuple{1u, 0u, TRoad{1700, 1800, 1900, 2100, 2300}}})
    {
        EXPECT_EQ(Block.Road(0, nStartOrder), Road) << "start order " << nStartOrder;
        EXPECT_EQ(Block.Road(1, nCloseOrder), Road) << "close order " << nCloseOrder;
    }
}

TEST_F(CProgressWriterTest, FollowsAStartThatStallsAndGoesOn)
{
    Open({"a", "b"}, {"b", "a"});
    Report("a@G", WaitToStart, 1100);
    Report("b@G", WaitToStart, 1200);
    EXPECT_EQ(Image().Get<int32_t>(kProgressStageOffset), LaunchStage::WaitToStart);
    // The stage moves to WaitToStart when b's report completes it, so it is stamped 1200.
    EXPECT_EQ(Image().Get<int64_t>(kProgressStageTimeOffset), 1200);
    // The pass after a's report asked b twice (once per flow).
    EXPECT_EQ(Image().Record(0, 1), (tagRecord{"b@G", WaitToStart, 1200, 1, 1100, 2}));

    m_nNow = 1300;
    ASSERT_TRUE(m_pCenter->StartServers());
    EXPECT_EQ(Image().Get<int32_t>(kProgressStageOffset), LaunchStage::Starting);
    // After StartServers a's record shows the start command sent once at 1300; its state time
    // stays at 1100.
    EXPECT_EQ(Image().Record(0, 0), (tagRecord{"a@G", WaitToStart, 1100, 2, 1300, 1}));
    m_nNow = 1400;
    m_pCenter->UpdateLaunchFlow();
    // The resend at 1400 is the same command again, so only the count rises.
    EXPECT_EQ(Image().Record(0, 0).nCount, 2u);

    // Repeated reports of the same state keep the time it was first reported.
    Report("a@G", Starting, 1500);
    Report("a@G", Starting, 1600);
    // A different command starts a new count: the record shows command 1, sent twice, the latest
    // at 1600.
    EXPECT_EQ(Image().Record(0, 0), (tagRecord{"a@G", Starting, 1500, 1, 1600, 2}));
    Report("a@G", StartOK, 1700);
    // a's StartOK moves the start walk on to b.
    EXPECT_EQ(Image().Order(0), 1);
    EXPECT_EQ(Image().Record(1, 1).nState, StartOK) << "a's close-flow record too";
    // No stall while every server the walk has reached is going forward.
    EXPECT_TRUE(m_Notices.empty());

    // b reports Closed while the start walk stands on it: the stall mark names b at order 1,
    // stamped 1800, and one notice with a mark is given.
    Report("b@G", Closed, 1800);
    CBlockImage Block = Image();
    EXPECT_EQ(Block.Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_START);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallOrderOffset), 1);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallStateOffset), Closed);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallStageOffset), LaunchStage::Starting);
    EXPECT_EQ(Block.Get<int64_t>(kProgressStallSinceOffset), 1800);
    EXPECT_EQ(Block.Name(kProgressStallNameOffset), "b@G");
    ASSERT_EQ(m_Notices.size(), 1u);
    EXPECT_TRUE(m_Notices[0].bSet);
    EXPECT_EQ(m_Notices[0].Stall.strServerName, "b@G");
    EXPECT_EQ(m_Notices[0].nStage, LaunchStage::Starting);

    // Still standing on b: the mark follows its state but keeps its time, and says nothing new.
    m_nNow = 1850;
    m_pCenter->UpdateLaunchFlow();
    Report("b@G", Closing, 1900);
    Block = Image();
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallStateOffset), Closing);
    EXPECT_EQ(Block.Get<int64_t>(kProgressStallSinceOffset), 1800);
    EXPECT_EQ(m_Notices.size(), 1u);

    // A launch server that came back reports WaitToStart: the walk goes on.
    Report("b@G", WaitToStart, 2000);
    Block = Image();
    // Clearing the mark empties all its fields, name and time included.
    EXPECT_EQ(Block.Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_NONE);
    EXPECT_EQ(Block.Name(kProgressStallNameOffset), "");
    EXPECT_EQ(Block.Get<int64_t>(kProgressStallSinceOffset), 0);
    // b's start, the same command as before it failed, counts on; its road
    // begins anew with it, the failed try forgotten.
    EXPECT_EQ(Block.Record(0, 1), (tagRecord{"b@G", WaitToStart, 2000, 2, 2000, 2}));
    // The new road holds only the start command at 2000; Starting, StartOK and the close times are
    // zero again.
    EXPECT_EQ(Block.Road(0, 1), (std::array<int64_t, 5>{2000, 0, 0, 0, 0}));
    ASSERT_EQ(m_Notices.size(), 2u);
    EXPECT_FALSE(m_Notices[1].bSet);
    EXPECT_EQ(m_Notices[1].Stall.strServerName, "b@G");
    // The clearing notice carries the mark as it last was, with b's latest state.
    EXPECT_EQ(m_Notices[1].Stall.nState, WaitToStart);

    Report("b@G", StartOK, 2100);
    // StartOK fills the third slot at 2100; Starting stays 0, since b reported none in this try.
    EXPECT_EQ(Image().Road(0, 1), (std::array<int64_t, 5>{2000, 0, 2100, 0, 0}));
    EXPECT_EQ(Image().Get<int32_t>(kProgressStageOffset), LaunchStage::StartOK);
    EXPECT_EQ(Image().Get<int64_t>(kProgressStageTimeOffset), 2100);
}

TEST_F(CProgressWriterTest, CloseWalkStallsOnAFreshLaunchServer)
{
    // The start flow is empty; the close flow holds a, b, c in that order.
    Open({}, {"a", "b", "c"});
    for (const char* szName : {"a@G", "b@G", "c@G"})
        Report(szName, StartOK, 1100);
    ASSERT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::StartOK);
    // b was closed and its launch server restarted before the close.
    Report("b@G", WaitToStart, 1200);
    EXPECT_TRUE(m_Notices.empty()) << "no walk at StartOK";

    m_nNow = 1300;
    ASSERT_TRUE(m_pCenter->CloseServers());
    // CloseServers sets no mark by itself here: the walk stands on a, which has not been asked
    // yet.
    EXPECT_EQ(Image().Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_NONE);
    m_pCenter->UpdateLaunchFlow();
    Report("a@G", Closed, 1400);
    const CBlockImage Block = Image();
    // a's Closed moves the close walk to b, which is in WaitToStart instead of going down; that is
    // the stall, stamped 1400 at stage Closing.
    EXPECT_EQ(Block.Order(1), 1);
    EXPECT_EQ(Block.Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_CLOSE);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallOrderOffset), 1);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallStateOffset), WaitToStart);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallStageOffset), LaunchStage::Closing);
    EXPECT_EQ(Block.Get<int64_t>(kProgressStallSinceOffset), 1400);
    ASSERT_EQ(m_Notices.size(), 1u);
    EXPECT_EQ(m_Notices[0].Stall.strServerName, "b@G");
    EXPECT_EQ(m_Notices[0].Stall.nFlow, PROGRESS_FLOW_CLOSE);
}

TEST_F(CProgressWriterTest, StallIsFoundBeforeThePassMovesTheWalk)
{
    // Close: a was found Closed at start-up, b never answered; the stage is
    // set before any pass has walked past a.
    Open({}, {"a", "b"});
    Report("a@G", StartOK, 1100);
    Report("b@G", StartOK, 1100);
    Report("a@G", Closed, 1150);
    Report("b@G", None, 1160);
    m_nNow = 1200;
    ASSERT_TRUE(m_pCenter->CloseServers());
    // The stall is already marked at CloseServers, at order 1 (b, state None), while the walk is
    // still at 0, stamped 1200.
    EXPECT_EQ(Image().Order(1), 0);
    EXPECT_EQ(Image().Get<int32_t>(kProgressStallOrderOffset), 1);
    EXPECT_EQ(Image().Get<int64_t>(kProgressStallSinceOffset), 1200);
    m_pCenter->UpdateLaunchFlow();
    EXPECT_EQ(Image().Order(1), 1) << "the pass moved the walk without a command";
    // The pass that moves the walk onto b keeps the same mark and gives no second notice.
    EXPECT_EQ(m_Notices.size(), 1u);
}

TEST_F(CProgressWriterTest, ChangeCounterCountsWritesThatChangedSomething)
{
    Open({"a"}, {"a"});
    const uint64_t nOpened = Image().Changes();
    const uint64_t nSequence = Image().Get<uint64_t>(kProgressSequenceOffset);
    // The report changes nothing; its pass asks a twice, once per flow.
    Report("a@G", None, 1100);
    const uint64_t nAfterQueries = Image().Changes();
    // Each query sent is a write that changes the record's command fields, so the pass's two
    // queries add 2 even though the report itself changes nothing.
    EXPECT_EQ(nAfterQueries, nOpened + 2);
    EXPECT_EQ(Image().Get<int64_t>(kProgressChangeTimeOffset), 1100);
    Report("a@G", None, 1200);
    EXPECT_EQ(Image().Changes(), nAfterQueries + 2);
    // The sequence rises with each write.
    EXPECT_GT(Image().Get<uint64_t>(kProgressSequenceOffset), nSequence);
}

// A reader in another process may copy the block at any moment. The writer
// asks the time in the middle of its writes, so a reader looks then: it must
// refuse the copy, since an accepted one may be half of a change. Two copies
// accepted under one sequence number must be the same bytes.
TEST_F(CProgressWriterTest, ReaderLookingDuringAWriteAcceptsNoTornCopy)
{
    Open({"a", "b"}, {"b", "a"});
    // The sequence of the last accepted copy; strWhole holds the bytes accepted under it.
    uint64_t nSequence = 0;
    std::string strWhole;
    int nRefused = 0;
    int nLooks = 0;
    const auto Look = [&] {
        // Reads through ReadSharedMemory; any result other than Stable is counted as a refusal.
        const quillmoor::status::tagStableRead Read = quillmoor::status::ReadProgressConsistent(
            [this](unsigned char* p, uint32_t n) { return ReadSharedMemory(m_Block.Get(), p, n); },
            1, std::chrono::microseconds(0));
        ++nLooks;
        if (Read.eResult != quillmoor::status::EStableRead::Stable)
        {
            ++nRefused;
            return;
        }
        ASSERT_EQ(Read.strBytes.size(), kProgressBlockSize);
        const auto nNow = GetProgressField<uint64_t>(
            reinterpret_cast<const unsigned char*>(Read.strBytes.data()), kProgressSequenceOffset);
        // Across accepted copies the sequence never goes back.
        ASSERT_GE(nNow, nSequence) << "the sequence number went back";
        // Before the first accepted copy strWhole is empty, so the comparison passes at once;
        // after that an equal sequence must mean equal bytes.
        if (nNow == nSequence)
        {
            const auto Diff =
                std::mismatch(strWhole.begin(), strWhole.end(), Read.strBytes.begin());
            ASSERT_TRUE(Diff.first == strWhole.end())
                << "a copy accepted at sequence " << nNow << " differs from the block as it was "
                << "written at that number from byte " << (Diff.first - strWhole.begin())
                << " on: it was taken while a write was under way";
        }
        nSequence = nNow;
        strWhole = Read.strBytes;
    };
    // From here every time the writer asks the clock, the block is read in the middle of that
    // write.
    m_fnOnClock = Look;

    // A whole start and close, each event read again once it is done.
    const auto Step = [&](const std::function<void()>& fnEvent) {
        fnEvent();
        Look();
    };
    Step([&] { Report("a@G", WaitToStart, 1100); });
    Step([&] { Report("b@G", WaitToStart, 1200); });
    Step([&] {
        m_nNow = 1300;
        ASSERT_TRUE(m_pCenter->StartServers());
    });
    Step([&] { Report("a@G", Starting, 1400); });
    Step([&] { Report("a@G", StartOK, 1500); });
    Step([&] { Report("b@G", Closed, 1600); });
    Step([&] { Report("b@G", WaitToStart, 1700); });
    Step([&] { Report("b@G", StartOK, 1800); });
    Step([&] {
        m_nNow = 1900;
        ASSERT_TRUE(m_pCenter->CloseServers());
    });
    Step([&] { Report("b@G", Closed, 2000); });
    Step([&] { Report("a@G", Closed, 2100); });
    // The hook is cleared before the last checks, so later clock reads no longer look.
    m_fnOnClock = nullptr;
    ASSERT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::ClosedOK);
    // Without looks that met a write the test would prove nothing.
    EXPECT_GT(nRefused, 10) << "of " << nLooks << " looks";
}

TEST_F(CProgressWriterTest, FlowsPastTheCapacityAndLongNames)
{
    // A full name past the record's 255 bytes, from a long name and a long group.
    const std::string strGroup(100, 'g');
    std::vector<std::string> Names;
    // i runs from 0 to kProgressServerCapacity inclusive, and the long name is added after:
    // kProgressServerCapacity + 2 names, which the expected count of 1002 checked below puts at a
    // capacity of 1000.
    for (int i = 0; i <= static_cast<int>(kProgressServerCapacity); ++i)
        Names.push_back("s" + std::to_string(1000 + i));
    const std::string strLong(180, 'L');
    Names.push_back(strLong);
    Open(Names, {strLong}, strGroup);
    // 180 + 1 + 100 = 281 bytes, past the record's 255.
    const std::string strLongFull = strLong + "@" + strGroup;
    CBlockImage Block = Image();
    // The flow's count holds every entry, including those past the records.
    EXPECT_EQ(Block.Get<uint32_t>(ProgressFlowOffset(0) + kProgressFlowCountOffset), 1002u);
    // Order 999 is the last record, so it holds s1999.
    EXPECT_EQ(Block.Record(0, 999).strName, "s1999@" + strGroup);
    // The long server is first in the close flow; its record holds the first 255 bytes of its full
    // name.
    EXPECT_EQ(Block.Record(1, 0).strName, strLongFull.substr(0, 255));

    // The walk reaches the entry past the records; the mark still names it.
    auto ReportAll = [&](auto StateOf) {
        for (std::size_t i = 0; i < Names.size(); ++i)
        {
            const std::string Bytes = ReportBytes(StateOf(i));
            // All reports are delivered first and drained by one ProcessRecvData, with the clock
            // left where it is.
            m_pCenter->OnRecvData((Names[i] + "@" + strGroup).c_str(),
                                  reinterpret_cast<const unsigned char*>(Bytes.data()),
                                  static_cast<int32_t>(Bytes.size()));
        }
        m_pCenter->ProcessRecvData();
    };
    ReportAll([](std::size_t) { return WaitToStart; });
    ASSERT_TRUE(m_pCenter->StartServers());
    // Every server but the last reports StartOK and the last, the long name, reports Closed: the
    // walk goes to order 1001, past the records, and stalls there.
    ReportAll([&](std::size_t i) { return i + 1 < Names.size() ? StartOK : Closed; });
    Block = Image();
    EXPECT_EQ(Block.Order(0), 1001);
    EXPECT_EQ(Block.Record(0, 999).nState, StartOK);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallOrderOffset), 1001);
    EXPECT_EQ(Block.Get<int32_t>(kProgressStallStateOffset), Closed);
    // The block's mark is cut to 255 bytes, while the notice below carries the full name.
    EXPECT_EQ(Block.Name(kProgressStallNameOffset), strLongFull.substr(0, 255));
    ASSERT_EQ(m_Notices.size(), 1u);
    EXPECT_EQ(m_Notices[0].Stall.strServerName, strLongFull);
}

TEST_F(CProgressWriterTest, BlockOfAnOlderLayoutHeldElsewhereIsLeftAlone)
{
    WriteIni(LauncherIni("G", {"a"}, {"a"}));
    ASSERT_TRUE(m_pCenter->Initialize());
    bool bExisted = false;
    // Another handle holds the block first, at a size other than the writer's layout.
    HSHAREDMEMORY hOther = CreateSharedMemory(m_Block.Get(), 1032, bExisted);
    ASSERT_NE(hOther, nullptr);
    // Built without callbacks; Open must then refuse the block that is already there.
    CLaunchProgressWriter Writer(*m_pCenter, m_Block.Get());
    EXPECT_FALSE(Writer.Open());
    EXPECT_FALSE(Writer.IsOpen());
    EXPECT_EQ(m_pCenter->GetObserver(), nullptr);
    // The center goes on without it.
    Deliver("a@G", ReportBytes(WaitToStart));
    m_pCenter->ProcessRecvData();
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::WaitToStart);
    CloseSharedMemory(hOther);
}
} // namespace

namespace
{
// A record's degraded mark as a reader finds it.
struct tagDegradedFields
{
    // The mark's kind, the server's state under it, and when it was set; all zero when there is no
    // mark.
    uint32_t nKind = 0;
    int32_t nState = 0;
    int64_t nSince = 0;

    bool operator==(const tagDegradedFields&) const = default;
};

void PrintTo(const tagDegradedFields& d, std::ostream* pOut)
{
    *pOut << "kind " << d.nKind << " state " << d.nState << "@" << d.nSince;
}

tagDegradedFields DegradedOf(const CBlockImage& Block, uint32_t nFlow, uint32_t nOrder)
{
    const uint32_t n = ProgressRecordOffset(nFlow, nOrder);
    return {Block.Get<uint32_t>(n + kProgressRecordDegradedOffset),
            Block.Get<int32_t>(n + kProgressRecordDegradedStateOffset),
            Block.Get<int64_t>(n + kProgressRecordDegradedSinceOffset)};
}

// Adds a start of a and b that ends at StartOK, for tests of the marks set after a server has been
// passed.
class CProgressMarksTest : public CProgressWriterTest
{
protected:
    // a then b started in that order; the stage is StartOK at 2000.
    void StartBoth()
    {
        Open({"a", "b"}, {"b", "a"});
        Report("a@G", WaitToStart, 1100);
        Report("b@G", WaitToStart, 1100);
        m_nNow = 1200;
        ASSERT_TRUE(m_pCenter->StartServers());
        Report("a@G", StartOK, 1300);
        Report("b@G", StartOK, 2000);
        ASSERT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::StartOK);
    }
};

TEST_F(CProgressMarksTest, FallBackOfAPassedServerWhileTheNextStarts)
{
    Open({"a", "b"}, {"b", "a"});
    Report("a@G", WaitToStart, 1100);
    Report("b@G", WaitToStart, 1100);
    m_nNow = 1200;
    ASSERT_TRUE(m_pCenter->StartServers());
    Report("a@G", StartOK, 1300);
    Report("b@G", Starting, 1400);
    // No fall-back mark while every server the walk has passed still runs.
    EXPECT_EQ(Image().Get<uint32_t>(kProgressFallFlowOffset), PROGRESS_FLOW_NONE);

    // a dies after its check while b starts: marked by the drain that stored the report.
    Report("a@G", Closed, 1500);
    CBlockImage Block = Image();
    EXPECT_EQ(Block.Get<uint32_t>(kProgressFallFlowOffset), PROGRESS_FLOW_START);
    EXPECT_EQ(Block.Get<int32_t>(kProgressFallOrderOffset), 0);
    EXPECT_EQ(Block.Get<int32_t>(kProgressFallStateOffset), Closed);
    EXPECT_EQ(Block.Get<int32_t>(kProgressFallStageOffset), LaunchStage::Starting);
    EXPECT_EQ(Block.Get<int64_t>(kProgressFallSinceOffset), 1500);
    EXPECT_EQ(Block.Name(kProgressFallNameOffset), "a@G");
    // The mark's time is the time of a's Closed, which is also the state time in a's record.
    EXPECT_EQ(Block.Get<int64_t>(kProgressFallSinceOffset), Block.Record(0, 0).nStateTime);
    // The walk stands on b, which is starting normally, so there is no stall mark.
    EXPECT_EQ(Block.Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_NONE);
    ASSERT_EQ(m_FallBackNotices.size(), 1u);
    EXPECT_TRUE(m_FallBackNotices[0].bSet);
    EXPECT_EQ(m_FallBackNotices[0].Stall.strServerName, "a@G");

    // Its launch server comes back: still down, the same mark, nothing new said.
    Report("a@G", WaitToStart, 1600);
    Block = Image();
    EXPECT_EQ(Block.Get<int32_t>(kProgressFallStateOffset), WaitToStart);
    EXPECT_EQ(Block.Get<int64_t>(kProgressFallSinceOffset), 1500);
    EXPECT_EQ(m_FallBackNotices.size(), 1u);

    // b is done, the walk is past its end, the stage stays at Starting: the mark stays.
    Report("b@G", StartOK, 1700);
    // The stage stays at Starting while a server the walk has passed is down, even with the walk
    // past its end.
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::Starting);
    EXPECT_EQ(Image().Order(0), 2);
    EXPECT_EQ(Image().Get<uint32_t>(kProgressFallFlowOffset), PROGRESS_FLOW_START);
    EXPECT_EQ(Image().Get<uint32_t>(kProgressStallFlowOffset), PROGRESS_FLOW_NONE);

    // a runs again (started from outside): the mark goes, and the stage reaches StartOK.
    Report("a@G", StartOK, 1800);
    Block = Image();
    EXPECT_EQ(Block.Get<uint32_t>(kProgressFallFlowOffset), PROGRESS_FLOW_NONE);
    EXPECT_EQ(Block.Get<int64_t>(kProgressFallSinceOffset), 0);
    EXPECT_EQ(Block.Name(kProgressFallNameOffset), "");
    // With a running again nothing holds the stage back, and it reaches StartOK.
    EXPECT_EQ(Block.Get<int32_t>(kProgressStageOffset), LaunchStage::StartOK);
    ASSERT_EQ(m_FallBackNotices.size(), 2u);
    EXPECT_FALSE(m_FallBackNotices[1].bSet);
    EXPECT_EQ(m_FallBackNotices[1].Stall.nState, StartOK);
    EXPECT_TRUE(m_DegradedNotices.empty()) << "a ran again before StartOK";
}

TEST_F(CProgressMarksTest, DegradedInEveryRecordOfTheServerUntilItRunsAgain)
{
    StartBoth();
    // b goes down after the stage reached StartOK: both of b's records are marked with kind state,
    // Closed, 3000, and the stage stays StartOK.
    Report("b@G", Closed, 3000);
    CBlockImage Block = Image();
    const tagDegradedFields Marked{PROGRESS_DEGRADED_STATE, Closed, 3000};
    EXPECT_EQ(DegradedOf(Block, 0, 1), Marked) << "b's start-flow record";
    EXPECT_EQ(DegradedOf(Block, 1, 0), Marked) << "b's close-flow record";
    EXPECT_EQ(DegradedOf(Block, 0, 0), tagDegradedFields{}) << "a still runs";
    EXPECT_EQ(Block.Get<int32_t>(kProgressStageOffset), LaunchStage::StartOK);
    ASSERT_EQ(m_DegradedNotices.size(), 1u);
    EXPECT_EQ(m_DegradedNotices[0].eChange, EDegradedChange::Marked);
    EXPECT_EQ(m_DegradedNotices[0].strServerName, "b@G");

    // Its launch server restarted: another state, the same mark's time, no new notice worth a line.
    Report("b@G", WaitToStart, 3100);
    // The mark follows b's new state but keeps its time of 3000, and the notice is Changed, not a
    // new Marked.
    EXPECT_EQ(DegradedOf(Image(), 1, 0),
              (tagDegradedFields{PROGRESS_DEGRADED_STATE, WaitToStart, 3000}));
    ASSERT_EQ(m_DegradedNotices.size(), 2u);
    EXPECT_EQ(m_DegradedNotices[1].eChange, EDegradedChange::Changed);

    // Running again clears the mark in both of b's records.
    Report("b@G", StartOK, 3200);
    Block = Image();
    EXPECT_EQ(DegradedOf(Block, 0, 1), tagDegradedFields{});
    EXPECT_EQ(DegradedOf(Block, 1, 0), tagDegradedFields{});
    ASSERT_EQ(m_DegradedNotices.size(), 3u);
    EXPECT_EQ(m_DegradedNotices[2].eChange, EDegradedChange::RunsAgain);
}

TEST_F(CProgressMarksTest, LinkGoneLongerThanTheTimeOutAndACloseClearsTheMarks)
{
    std::set<std::string> Gone;
    StartBoth();
    // A server counts as gone while the predicate returns true for it; 3000 is how long it may
    // stay gone before it is marked.
    m_pWriter->SetLinkWatch(
        [&Gone](const std::string& strName) { return Gone.count(strName) != 0; }, 3000);
    // a is first seen gone at the pass at 5000.
    Gone = {"a@G"};
    m_nNow = 5000;
    m_pCenter->UpdateLaunchFlow();
    m_nNow = 8000;
    m_pCenter->UpdateLaunchFlow();
    // At 8000 a has been gone exactly 3000, which is not longer than the time-out, so no mark.
    EXPECT_EQ(DegradedOf(Image(), 0, 0), tagDegradedFields{}) << "gone for 3 s, not longer";
    m_nNow = 8600;
    m_pCenter->UpdateLaunchFlow();
    // At 8600 a has been gone 3600: both of a's records are marked with kind link, its state
    // StartOK, stamped 8600.
    EXPECT_EQ(DegradedOf(Image(), 0, 0),
              (tagDegradedFields{PROGRESS_DEGRADED_LINK, StartOK, 8600}));
    EXPECT_EQ(DegradedOf(Image(), 1, 1),
              (tagDegradedFields{PROGRESS_DEGRADED_LINK, StartOK, 8600}));
    // b's Closing after StartOK gives b a state mark; that is the second Marked.
    Report("b@G", Closing, 8700);

    m_nNow = 9000;
    // CloseServers clears every mark in all four records, with one NoLongerWatched notice for each
    // marked server.
    ASSERT_TRUE(m_pCenter->CloseServers());
    const CBlockImage Block = Image();
    for (uint32_t nFlow = 0; nFlow < 2; ++nFlow)
        for (uint32_t nOrder = 0; nOrder < 2; ++nOrder)
            EXPECT_EQ(DegradedOf(Block, nFlow, nOrder), tagDegradedFields{})
                << "flow " << nFlow << " order " << nOrder;
    std::vector<EDegradedChange> Kinds;
    for (const tagDegradedChange& Change : m_DegradedNotices)
        Kinds.push_back(Change.eChange);
    EXPECT_EQ(Kinds, (std::vector<EDegradedChange>{EDegradedChange::Marked, EDegradedChange::Marked,
                                                   EDegradedChange::NoLongerWatched,
                                                   EDegradedChange::NoLongerWatched}));
}
} // namespace
