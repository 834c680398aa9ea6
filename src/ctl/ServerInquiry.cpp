/*
 * Queries every server on a board and keeps resending to silent ones. Once a server answers,
 * FollowUp runs for it exactly once. The loop stops when all servers are done, at the deadline, or
 * on stop.
 */
#include "ctl/ServerInquiry.h"

#include <algorithm>

namespace quillmoor::ctl
{
namespace
{
// The loop wakes at least every 50 ms to resend and to check for completion.
constexpr auto kPumpSlice = std::chrono::milliseconds(50);
} // namespace

// A silent server is done only when its link failure has settled; an answered one is done when its
// follow-up round trip and any wanted detail are in.
bool IsInquiryDone(const tagServerView& View, bool bDetail, Clock::time_point tNow)
{
    if (!View.bAnswered)
        return IsSettledLinkFailure(View, tNow);
    return View.bFollowedUp && !View.bTimedQueryOut && (!bDetail || View.bDetailSettled);
}

void AskEveryServer(CServerBoard& Board, Clock::time_point tDeadline, bool bDetail)
{
    for (tagServerView& View : Board.GetViews())
        Board.Query(View);
    for (;;)
    {
        Clock::time_point tNow = Clock::now();
        for (tagServerView& View : Board.GetViews())
        {
            if (!View.bAnswered && tNow - View.tLastQuery >= kQueryRepeat)
                Board.Query(View);
            else if (View.bAnswered && !View.bFollowedUp)
                Board.FollowUp(View, bDetail);
        }
        const bool bAllDone = std::all_of(
            Board.GetViews().begin(), Board.GetViews().end(),
            [&](const tagServerView& View) { return IsInquiryDone(View, bDetail, tNow); });
        // The check runs before pumping, so a board that is already complete returns without
        // waiting.
        if (bAllDone || tNow >= tDeadline || Board.GetNode().IsStopped())
            return;
        Board.Pump(std::min(tDeadline, tNow + kPumpSlice));
    }
}
} // namespace quillmoor::ctl
