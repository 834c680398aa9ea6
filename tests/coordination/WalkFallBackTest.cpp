// When a server the start has passed falls back: the states that count, and
// which entry the mark names, over the stages and the walk's place.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "coordination/WalkFallBack.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"

namespace
{
using namespace ServerState;

// The codes 7 and -1 have no name. They must not count as a fall-back, so an unknown report never
// leads to a mark.
TEST(WalkFallBack, FallBackStates)
{
    const struct
    {
        int32_t nState;
        bool bFallsBack;
    } kRows[] = {
        {None, true},     {WaitToStart, true}, {Starting, false}, {StartOK, false},
        {Closing, false}, {Closed, true},      {7, false},        {-1, false},
    };
    for (const auto& Row : kRows)
        EXPECT_EQ(IsFallBackState(Row.nState), Row.bFallsBack) << "state " << Row.nState;
}

TEST(WalkFallBack, OnlyPassedEntriesAtStartingAreMarked)
{
    // Order numbers are the vector indexes. A mark names the first entry before nCurrentOrder
    // whose state falls back, and only at the Starting stage. For example, {StartOK, Closed,
    // Closed} at order 3 marks order 1, not 2. An entry at or after the current order is never
    // marked.
    const struct
    {
        const char* szCase;
        int32_t nStage;
        int32_t nCurrentOrder;
        std::vector<int32_t> States; // by order number
        std::optional<int32_t> nMarkedOrder;
    } kCases[] = {
        {"passed entry closed while the next starts",
         LaunchStage::Starting,
         1,
         {Closed, Starting},
         0},
        {"passed entry's launch server came back",
         LaunchStage::Starting,
         1,
         {WaitToStart, Starting},
         0},
        {"passed entry never answers again",
         LaunchStage::Starting,
         2,
         {StartOK, None, Starting},
         1},
        {"the first of two that fell back", LaunchStage::Starting, 3, {StartOK, Closed, Closed}, 1},
        {"the walk went past the end", LaunchStage::Starting, 2, {StartOK, Closed}, 1},
        {"passed entry being closed is not down yet",
         LaunchStage::Starting,
         1,
         {Closing, WaitToStart},
         std::nullopt},
        {"passed entry started again",
         LaunchStage::Starting,
         1,
         {Starting, WaitToStart},
         std::nullopt},
        {"the current entry is the stall's, not the fall-back's",
         LaunchStage::Starting,
         1,
         {StartOK, Closed},
         std::nullopt},
        {"nothing passed yet", LaunchStage::Starting, 0, {Closed, Closed}, std::nullopt},
        {"a code without a name", LaunchStage::Starting, 1, {7, WaitToStart}, std::nullopt},
        {"at StartOK it is a degraded server instead",
         LaunchStage::StartOK,
         2,
         {Closed, StartOK},
         std::nullopt},
        {"at Closing the close walk decides",
         LaunchStage::Closing,
         2,
         {Closed, WaitToStart},
         std::nullopt},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        // Infos is filled completely before any address is taken. Later pushes into it could
        // reallocate and leave the pointers in ByOrder dangling.
        std::vector<tagServerFlowStateInfo> Infos;
        for (std::size_t i = 0; i < Case.States.size(); ++i)
            Infos.push_back({static_cast<int32_t>(i), Case.States[i], "s" + std::to_string(i)});
        std::vector<const tagServerFlowStateInfo*> ByOrder;
        for (const auto& Info : Infos)
            ByOrder.push_back(&Info);
        const std::optional<tagWalkStall> Mark =
            FindWalkFallBack(Case.nStage, Case.nCurrentOrder, ByOrder);
        ASSERT_EQ(Mark.has_value(), Case.nMarkedOrder.has_value());
        if (!Mark)
            continue;
        EXPECT_EQ(Mark->nFlow, PROGRESS_FLOW_START);
        EXPECT_EQ(Mark->nOrder, *Case.nMarkedOrder);
        // The mark carries the entry's own state and name, and the name "s<order>" ties it back to
        // the entry the case expects.
        EXPECT_EQ(Mark->nState, Case.States[static_cast<std::size_t>(*Case.nMarkedOrder)]);
        EXPECT_EQ(Mark->strServerName, "s" + std::to_string(*Case.nMarkedOrder));
    }
}

TEST(WalkFallBack, GapsAndOrdersPastTheFlowAreSafe)
{
    // A null slot stands for an order number with no entry. Order 50 lies far past the two slots,
    // yet the search still finds b at order 1 while skipping the null one. A negative current
    // order finds nothing, because no entry comes before it.
    const tagServerFlowStateInfo Second{1, Closed, "b"};
    const std::vector<const tagServerFlowStateInfo*> ByOrder{nullptr, &Second};
    const auto Mark = FindWalkFallBack(LaunchStage::Starting, 50, ByOrder);
    ASSERT_TRUE(Mark.has_value());
    EXPECT_EQ(Mark->strServerName, "b");
    EXPECT_FALSE(FindWalkFallBack(LaunchStage::Starting, -3, ByOrder).has_value());
}
} // namespace
