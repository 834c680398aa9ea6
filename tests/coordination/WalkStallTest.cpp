// When a walk stands still for good, and on which entry: the rules as one
// table over every stage and state, and the walk's lookahead over a flow.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "coordination/WalkStall.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

namespace
{
using namespace ServerState;

// Each row gives one launch stage, the flow GetWalkedFlow must report for it, and for every column
// whether IsStallingState says the walk stands still for good. A row written with {} has all seven
// flags false, so a stage that walks no flow stalls on no state.
TEST(WalkStall, StallingStatesByStage)
{
    // Rows: stages 0 to 5; columns: states None .. Closed, then 7 (no name).
    const int32_t kStates[] = {None, WaitToStart, Starting, StartOK, Closing, Closed, 7};
    const struct
    {
        int32_t nStage;
        uint32_t nFlow;
        // Indexed like kStates, so bStalls[6] is the answer for the unnamed code 7.
        bool bStalls[7];
    } kRows[] = {
        {LaunchStage::NotYetReady, PROGRESS_FLOW_NONE, {}},
        {LaunchStage::WaitToStart, PROGRESS_FLOW_NONE, {}},
        {LaunchStage::Starting,
         PROGRESS_FLOW_START,
         {true, false, false, false, true, true, false}},
        {LaunchStage::StartOK, PROGRESS_FLOW_NONE, {}},
        {LaunchStage::Closing, PROGRESS_FLOW_CLOSE, {true, true, true, false, false, false, false}},
        {LaunchStage::ClosedOK, PROGRESS_FLOW_NONE, {}},
    };
    for (const auto& Row : kRows)
    {
        SCOPED_TRACE(GetLaunchStageName(Row.nStage));
        EXPECT_EQ(GetWalkedFlow(Row.nStage), Row.nFlow);
        for (std::size_t i = 0; i < std::size(kStates); ++i)
            EXPECT_EQ(IsStallingState(Row.nStage, kStates[i]), Row.bStalls[i])
                << "state " << kStates[i];
    }
    // Stages outside 0 to 5 walk no flow.
    EXPECT_EQ(GetWalkedFlow(-1), PROGRESS_FLOW_NONE);
    EXPECT_EQ(GetWalkedFlow(6), PROGRESS_FLOW_NONE);
}

// nStallOrder is empty when no stall may be reported. Otherwise it is the order number of the
// entry the stall must name.
struct tagFlowCase
{
    const char* szCase;
    int32_t nStage;
    int32_t nCurrentOrder;
    std::vector<int32_t> States; // by order number
    std::optional<int32_t> nStallOrder;
};

// The walk starts at nCurrentOrder and skips entries already done for its flow: StartOK while
// starting, Closed while closing. It reports a stall only when the first entry it stops on is in a
// stalling state. For example, {StartOK, StartOK, None} from order 0 stops on order 2, and None
// stalls at Starting. An entry that is not done and does not stall, such as one being asked or an
// unnamed code, ends the look with no stall.
TEST(WalkStall, TheWalkLooksPastWhatIsDone)
{
    const tagFlowCase kCases[] = {
        {"start: current entry closed", LaunchStage::Starting, 0, {Closed, WaitToStart}, 0},
        {"start: current entry still waiting gets its start",
         LaunchStage::Starting,
         0,
         {WaitToStart, Closed},
         std::nullopt},
        {"start: done entries skipped up to one that never answered",
         LaunchStage::Starting,
         0,
         {StartOK, StartOK, None},
         2},
        {"start: skipping starts at the current order",
         LaunchStage::Starting,
         1,
         {Closed, StartOK, Closing},
         2},
        {"start: an entry being asked is no stall",
         LaunchStage::Starting,
         1,
         {StartOK, Starting, Closed},
         std::nullopt},
        {"start: past the last entry", LaunchStage::Starting, 0, {StartOK, StartOK}, std::nullopt},
        {"start: unnamed code waits for a later report",
         LaunchStage::Starting,
         0,
         {9},
         std::nullopt},
        {"close: restarted launch server", LaunchStage::Closing, 0, {Closed, WaitToStart}, 1},
        {"close: still starting", LaunchStage::Closing, 0, {Starting}, 0},
        {"close: never answered", LaunchStage::Closing, 2, {Closed, Closed, None}, 2},
        {"close: running entry gets its close",
         LaunchStage::Closing,
         0,
         {StartOK, None},
         std::nullopt},
        {"close: closing entry is asked", LaunchStage::Closing, 0, {Closing}, std::nullopt},
        {"close: closed at start-up counts as done",
         LaunchStage::Closing,
         0,
         {Closed, Closed},
         std::nullopt},
        {"no walk at StartOK", LaunchStage::StartOK, 0, {None}, std::nullopt},
        {"no walk at NotYetReady", LaunchStage::NotYetReady, 0, {Closed}, std::nullopt},
        {"empty flow", LaunchStage::Starting, 0, {}, std::nullopt},
        {"order past the end", LaunchStage::Closing, 5, {None}, std::nullopt},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        // Entries is sized before the loop and never grows afterwards, so the addresses stored in
        // ByOrder stay valid.
        std::vector<tagServerFlowStateInfo> Entries(Case.States.size());
        std::vector<const tagServerFlowStateInfo*> ByOrder;
        for (std::size_t i = 0; i < Entries.size(); ++i)
        {
            Entries[i].nOrder = static_cast<int32_t>(i);
            Entries[i].nState = Case.States[i];
            Entries[i].strServerName = "s" + std::to_string(i) + "@G";
            ByOrder.push_back(&Entries[i]);
        }
        const std::optional<tagWalkStall> Stall =
            FindWalkStall(Case.nStage, Case.nCurrentOrder, ByOrder);
        ASSERT_EQ(Stall.has_value(), Case.nStallOrder.has_value());
        if (!Stall)
            continue;
        const auto nOrder = static_cast<std::size_t>(*Case.nStallOrder);
        // The stall's flow follows the stage, so a stall found while Closing carries the close
        // flow.
        EXPECT_EQ(Stall->nFlow, GetWalkedFlow(Case.nStage));
        EXPECT_EQ(Stall->nOrder, *Case.nStallOrder);
        EXPECT_EQ(Stall->nState, Case.States[nOrder]);
        EXPECT_EQ(Stall->strServerName, Entries[nOrder].strServerName);
    }
}

// From order 0 the walk skips the StartOK entry and then meets the null slot, where the look ends.
// The Closed entry beyond it would stall at Starting but is never reached. A negative current
// order also finds nothing.
TEST(WalkStall, GapInTheOrderNumbersEndsTheLook)
{
    tagServerFlowStateInfo Done;
    Done.nState = StartOK;
    tagServerFlowStateInfo ClosedEntry;
    ClosedEntry.nState = Closed;
    const std::vector<const tagServerFlowStateInfo*> ByOrder = {&Done, nullptr, &ClosedEntry};
    EXPECT_FALSE(FindWalkStall(LaunchStage::Starting, 0, ByOrder).has_value());
    EXPECT_FALSE(FindWalkStall(LaunchStage::Starting, -1, ByOrder).has_value());
}
} // namespace
