// The stage machine as a table of cases: which commands go out, in which
// order, and what readers of the start-state block see; once on its own and
// once with the progress writer following the center.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "coordination/LaunchProgressWriter.h"
#include "coordination/StageMachineFixture.h"
#include "flows/ServerState.h"
#include "protocol/ProgressBlock.h"
#include "support/TestBlockName.h"

using namespace coordinationtest;

namespace
{
// One row of the table. It holds the name that identifies the instance, the bare server names of
// the start and close flows handed to InitializeWith with group "G", and the steps Run carries out
// in order.
struct tagMachineCase
{
    // Becomes the instance's test name through the generators below, so it must be unique within
    // kMachineCases and use only letters, digits and underscores, as gtest requires of parameter
    // names.
    const char* szName;
    // Bare names, listed in flow order; the steps refer to the same servers through the "@G"
    // constants below.
    std::vector<std::string> StartNames;
    std::vector<std::string> CloseNames;
    std::vector<tagStep> Steps;
};

// gtest finds this overload by argument-dependent lookup and uses it to print a failing parameter.
// Without it, the whole object would be dumped as raw bytes instead of showing just the row's
// name.
void PrintTo(const tagMachineCase& c, std::ostream* pStream)
{
    *pStream << c.szName;
}

// These are the full sender names as reports carry them: bare name, "@", then the group passed to
// InitializeWith. The unknown-sender row shows that matching is exact, since "A@G", "a@g", "a" and
// "a@G " are all ignored.
const std::string a = "a@G", b = "b@G", c = "c@G", d = "d@G";

// Both suites below are instantiated from this one table, so every row's expectations must hold
// whether or not a progress writer follows the center. Each row's steps run in order after a
// single InitializeWith.
const tagMachineCase kMachineCases[] = {
    {"BothFlowsEmpty",
     {},
     {},
     {
         Pass().Stage(LaunchStage::StartOK).Block(LaunchStage::StartOK, ""),
         Start(false),
         Close(true).Stage(LaunchStage::Closing),
         Pass().Stage(LaunchStage::ClosedOK).Block(LaunchStage::ClosedOK, ""),
         Pass().Stage(LaunchStage::ClosedOK),
     }},
    {"EmptyStartFlowWaitsForTheCloseFlow",
     {},
     {"a", "b"},
     {
         Pass().Sends({Q(a), Q(b)}),
         Apply(a, ServerState::StartOK).Sends({Q(b)}).Stage(LaunchStage::NotYetReady),
         Apply(b, ServerState::WaitToStart).Stage(LaunchStage::NotYetReady),
         Start(false),
         Apply(b, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
     }},
    {"EmptyCloseFlowMeansRunningBeforeAnyReport",
     {"a", "b"},
     {},
     {
         // Published with the close flow's text, which is empty.
         Pass().Stage(LaunchStage::StartOK).Block(LaunchStage::StartOK, ""),
         Pass(),
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::StartOK),
         Close(true),
         Pass().Stage(LaunchStage::ClosedOK).Block(LaunchStage::ClosedOK, ""),
     }},
    {"ReadyStartFlowWinsOverAnEmptyCloseFlow",
     {"a"},
     {},
     {
         Apply(a, ServerState::WaitToStart)
             .Stage(LaunchStage::WaitToStart)
             .Block(LaunchStage::WaitToStart, "a@G:1\r\n"),
     }},
    {"PartlyWaitingPartlyRunningSettlesNothing",
     {"a", "b"},
     {"a", "b"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::StartOK).Stage(LaunchStage::NotYetReady),
         Pass().Stage(LaunchStage::NotYetReady),
     }},
    {"StartIsRepeatedUntilTheServerReports",
     {"a", "b"},
     {"b", "a"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::WaitToStart)
             .Stage(LaunchStage::WaitToStart)
             .Block(LaunchStage::WaitToStart, "a@G:1\r\nb@G:1\r\n"),
         Start(true).Sends({S(a)}).Stage(LaunchStage::Starting),
         Start(false).Stage(LaunchStage::Starting),
         Pass().Sends({S(a)}),
         Apply(b, ServerState::WaitToStart).Sends({S(a)}),
         Apply(a, ServerState::Starting).Sends({Q(a)}),
         Apply(a, ServerState::StartOK).Sends({S(b)}),
     }},
    {"ThreeFinishedEntriesSkippedInOnePass",
     {"a", "b", "c", "d"},
     {"a"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(c), Q(d)}),
         Apply(b, ServerState::WaitToStart).Sends({Q(c), Q(d)}),
         Apply(c, ServerState::WaitToStart).Sends({Q(d)}),
         Apply(d, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
         Start(true).Sends({S(a)}),
         Apply(b, ServerState::StartOK).Sends({S(a)}),
         Apply(c, ServerState::StartOK).Sends({S(a)}),
         Apply(a, ServerState::StartOK).Sends({S(d)}).Stage(LaunchStage::Starting),
         Apply(d, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\nc@G:3\r\nd@G:3\r\n"),
     }},
    {"StateOutsideTheNamesStopsTheWalk",
     {"a", "b"},
     {"a", "b"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::WaitToStart),
         Start(true).Sends({S(a)}),
         Apply(a, 7).Entries({{true, a, 7}, {false, a, 7}}).Stage(LaunchStage::Starting),
         Pass(),
         ApplyBytes(a, Bytes({1, 1, 0, 1, 0, 0})).Entries({{true, a, 256}, {false, a, 256}}),
         Apply(a, -1).Entries({{true, a, -1}}),
         // None, Closing and Closed stop the walk too, and nobody asks.
         Apply(a, ServerState::None),
         Apply(a, ServerState::Closing),
         Apply(a, ServerState::Closed),
         Apply(a, ServerState::Starting).Sends({Q(a)}).Stage(LaunchStage::Starting),
     }},
    {"WalkPastTheEndWaitsUntilAllAreRunningAgain",
     {"a", "b"},
     {"a", "b"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::WaitToStart),
         Start(true).Sends({S(a)}),
         Apply(a, ServerState::StartOK).Sends({S(b)}),
         Apply(a, ServerState::Closing).Sends({S(b)}),
         Apply(b, ServerState::StartOK).Stage(LaunchStage::Starting),
         Pass().Stage(LaunchStage::Starting),
         Apply(a, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
     }},
    {"ServerInBothFlowsUpdatesBothEntries",
     {"a", "b"},
     {"b", "c"},
     {
         Apply(b, ServerState::Starting)
             .Sends({Q(a), Q(c)})
             .Entries({{true, b, ServerState::Starting}, {false, b, ServerState::Starting}}),
         Apply(c, ServerState::Closed).Sends({Q(a)}).Entries({{false, c, ServerState::Closed}}),
     }},
    {"ExitOnClosedAtNotYetReadyOnlyWithTheFlag",
     {"a"},
     {"a", "b"},
     {
         AutoExit(true),
         Apply(a, ServerState::Closed).Sends({Q(b), X(a)}).Stage(LaunchStage::NotYetReady),
         AutoExit(false),
         Apply(b, ServerState::Closed),
         Apply(a, ServerState::Closed),
     }},
    {"ExitOnClosedAtWaitToStart",
     {"a"},
     {"b"},
     {
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
         AutoExit(true),
         Apply(b, ServerState::Closed).Sends({X(b)}).Stage(LaunchStage::WaitToStart),
         Apply(a, ServerState::Closed).Sends({X(a)}).Stage(LaunchStage::WaitToStart),
     }},
    {"RunningFoundAtStartUpThenClosedWithExits",
     {"a"},
     {"b", "a"},
     {
         AutoExit(true),
         Apply(a, ServerState::StartOK).Sends({Q(b)}),
         // The close flow's text goes with it, not the start flow's.
         Apply(b, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
         Start(false),
         Close(true).Stage(LaunchStage::Closing).Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
         Close(false),
         Pass().Sends({C(b)}),
         Apply(b, ServerState::Closing).Sends({Q(b)}),
         Apply(b, ServerState::Closed).Sends({C(a), X(b)}),
         Apply(a, ServerState::Closing).Sends({Q(a)}),
         Apply(a, ServerState::Closed)
             .Sends({X(a)})
             .Stage(LaunchStage::ClosedOK)
             .Block(LaunchStage::ClosedOK, "a@G:5\r\nb@G:5\r\n"),
         Close(false),
         Start(false),
         Pass(),
     }},
    {"CloseWalkStopsUnlessTheEntryRunsOrCloses",
     {},
     {"a", "b"},
     {
         Apply(a, ServerState::StartOK).Sends({Q(b)}),
         Apply(b, ServerState::StartOK).Stage(LaunchStage::StartOK),
         Close(true),
         Apply(a, ServerState::Starting),
         Apply(a, ServerState::WaitToStart),
         Apply(a, ServerState::None),
         Apply(a, 9),
         Apply(a, ServerState::StartOK).Sends({C(a)}),
         Apply(a, ServerState::Closing).Sends({Q(a)}),
         Apply(a, ServerState::Closed).Sends({C(b)}).Stage(LaunchStage::Closing),
     }},
    {"BadHeadersAndShortReportsAreDropped",
     {"a", "b"},
     {"a", "b"},
     {
         // Any applied report would run a pass, and that pass would ask a and b.
         Queue(a, Bytes({1, 2, 3, 0, 0, 0})),
         Queue(a, Bytes({2, 1, 3, 0, 0, 0})),
         Queue(a, ""),
         Queue(a, Bytes({1})),
         Queue(a, Bytes({1, 1})),
         Queue(a, Bytes({1, 1, 3})),
         Queue(a, Bytes({1, 1, 3, 0, 0})),
         Drain().Entries({{true, a, ServerState::None}, {false, a, ServerState::None}}),
         // Bytes after the sixth are ignored.
         ApplyBytes(a, Bytes({1, 1, 2, 0, 0, 0, 0xff, 0xff}))
             .Sends({Q(b), Q(b)})
             .Entries({{true, a, ServerState::Starting}}),
     }},
    {"RefusedStartAndCloseChangeNothing",
     {"a"},
     {"a"},
     {
         Start(false).Stage(LaunchStage::NotYetReady),
         Close(false).Stage(LaunchStage::NotYetReady),
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
         Close(false).Stage(LaunchStage::WaitToStart),
         Start(true).Sends({S(a)}).Stage(LaunchStage::Starting),
         Start(false),
         Close(false).Stage(LaunchStage::Starting),
         Apply(a, ServerState::StartOK).Stage(LaunchStage::StartOK),
         Start(false).Stage(LaunchStage::StartOK),
         Close(true).Stage(LaunchStage::Closing),
         Close(false),
         Start(false).Stage(LaunchStage::Closing),
         Pass().Sends({C(a)}),
         Apply(a, ServerState::Closed).Stage(LaunchStage::ClosedOK),
         Close(false).Stage(LaunchStage::ClosedOK),
         Start(false).Stage(LaunchStage::ClosedOK),
     }},
    {"ReportFromAnUnknownSenderIsIgnored",
     {"a"},
     {"a"},
     {
         // A pass would ask a twice; none runs.
         Apply("z@G", ServerState::WaitToStart),
         Apply("A@G", ServerState::WaitToStart),
         Apply("a@g", ServerState::WaitToStart),
         Apply("a", ServerState::WaitToStart),
         Apply("a@G ", ServerState::WaitToStart).Entries({{true, a, ServerState::None}}),
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
     }},
};

// Joins the CStageMachineTest fixture with gtest's parameter interface, so GetParam returns the
// current row; all behaviour comes from the base class and the row.
class LaunchStageMachine : public CStageMachineTest,
                           public ::testing::WithParamInterface<tagMachineCase>
{
};

TEST_P(LaunchStageMachine, SendsExactlyTheseCommands)
{
    // The reference stays valid for the whole test, because gtest keeps the parameter alive while
    // the test runs.
    const tagMachineCase& mc = GetParam();
    // The group must stay "G", matching the suffix of a to d. Otherwise every report in the table
    // would come from an unknown sender and be ignored.
    InitializeWith("G", mc.StartNames, mc.CloseNames);
    Run(mc.Steps);
    // Readers never see the stages that only the window shows.
    for (int32_t nStage : m_BlockStages)
        EXPECT_TRUE(nStage != LaunchStage::Starting && nStage != LaunchStage::Closing) << nStage;
}

// The lambda names each instance after its row. A failure then reads, for example, as
// Table/LaunchStageMachine.SendsExactlyTheseCommands/BothFlowsEmpty.
INSTANTIATE_TEST_SUITE_P(Table, LaunchStageMachine, ::testing::ValuesIn(kMachineCases),
                         [](const auto& info) { return std::string(info.param.szName); });

// The same table with the progress writer following the center: every step
// must send, stage and publish exactly what it does without it, and after
// every step the progress block must show what the center holds.
class LaunchStageMachineWithProgress : public LaunchStageMachine
{
protected:
    // The writer is ended before the base class's teardown runs. It was built from *m_pCenter and
    // the block name, so it must not outlive anything that teardown releases.
    void TearDown() override
    {
        // m_pWriter is still null if the test stopped before creating it, and resetting an empty
        // unique_ptr does nothing.
        m_pWriter.reset();
        LaunchStageMachine::TearDown();
    }

    // This overrides the base's AfterStep hook. It reads the whole progress block back from shared
    // memory and checks that the block matches the center's current stage and both flows.
    void AfterStep() override
    {
        // The vector is zero-filled, so a short read leaves zeros rather than garbage.
        std::vector<unsigned char> Block(kProgressBlockSize);
        // ASSERT_EQ returns only from AfterStep, not from the test. The field checks below are
        // skipped when the read comes up short.
        ASSERT_EQ(ReadSharedMemory(m_Block.Get(), Block.data(), kProgressBlockSize),
                  kProgressBlockSize);
        const unsigned char* p = Block.data();
        // Under the usual sequence-counter scheme, an odd value marks a write still in progress.
        // Once a step is finished, no write may be left open.
        EXPECT_EQ(GetProgressField<uint64_t>(p, kProgressSequenceOffset) % 2, 0u);
        // Here the block holds the center's stage, Starting and Closing included. Those are
        // exactly the stages that m_BlockStages must never contain.
        EXPECT_EQ(GetProgressField<int32_t>(p, kProgressStageOffset), m_pCenter->GetLaunchStage());
        // Flow index 0 is the start flow and 1 is the close flow, matching the trace label in
        // CheckFlow.
        CheckFlow(p, 0, *m_pCenter->GetStartFlowControl());
        CheckFlow(p, 1, *m_pCenter->GetCloseFlowControl());
    }

    // This is a template so that the start and close flow controls need not share a type. Each
    // only needs GetCurrentOrder, GetServerCount and GetServerInfoByOrder.
    template <typename TFlow>
    void CheckFlow(const unsigned char* p, uint32_t nFlow, const TFlow& Flow)
    {
        SCOPED_TRACE(nFlow == 0 ? "start flow" : "close flow");
        // The flow's current order sits at a fixed offset inside that flow's area of the block.
        EXPECT_EQ(
            GetProgressField<int32_t>(p, ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset),
            Flow.GetCurrentOrder());
        // Servers are walked by order from 0 to count minus 1. For an empty flow, as in
        // BothFlowsEmpty, only the order field is compared.
        for (int32_t i = 0; i < Flow.GetServerCount(); ++i)
        {
            const tagServerFlowStateInfo* pInfo = Flow.GetServerInfoByOrder(i);
            // Each record's position depends on both the flow and the server's place in that
            // flow's order.
            const uint32_t nRecord = ProgressRecordOffset(nFlow, static_cast<uint32_t>(i));
            // The name is compared as a zero-terminated string starting at the record's first
            // byte.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + nRecord)),
                      pInfo->strServerName);
            // The server name is streamed with the failure, so a mismatch says which record
            // differs.
            EXPECT_EQ(GetProgressField<int32_t>(p, nRecord + kProgressRecordStateOffset),
                      pInfo->nState)
                << pInfo->strServerName;
        }
    }

    // Get() supplies the one name handed both to the writer and to ReadSharedMemory, so both
    // address the same block.
    CTestBlockName m_Block{"sequence"};
    // It is created in the test body after InitializeWith, so the writer sees the center already
    // set up.
    std::unique_ptr<CLaunchProgressWriter> m_pWriter;
};

// This is the same run with a writer opened between initialization and the steps. The stage check
// after Run shows the writer changes nothing that readers of the start-state block see.
TEST_P(LaunchStageMachineWithProgress, SendsExactlyTheSameCommands)
{
    const tagMachineCase& mc = GetParam();
    InitializeWith("G", mc.StartNames, mc.CloseNames);
    m_pWriter = std::make_unique<CLaunchProgressWriter>(*m_pCenter, m_Block.Get());
    // If Open fails, the test ends here before any step, so AfterStep never reads a block that was
    // never written.
    ASSERT_TRUE(m_pWriter->Open());
    Run(mc.Steps);
    for (int32_t nStage : m_BlockStages)
        EXPECT_TRUE(nStage != LaunchStage::Starting && nStage != LaunchStage::Closing) << nStage;
}

// A separate suite name lets both instantiations share the "Table" prefix without their test names
// clashing.
INSTANTIATE_TEST_SUITE_P(Table, LaunchStageMachineWithProgress, ::testing::ValuesIn(kMachineCases),
                         [](const auto& info) { return std::string(info.param.szName); });
} // namespace
