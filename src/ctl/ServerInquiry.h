// Asks every server of a board at once: its state, the round trip and, when
// wanted, its launch server's detail; until each has answered, has failed for
// good, or the deadline has come.
#pragma once

#include "ctl/ServerBoard.h"

namespace quillmoor::ctl
{
// How often a query goes out again to a server that has not answered: a
// message to a peer that is not connected yet is dropped, not held.
inline constexpr auto kQueryRepeat = std::chrono::milliseconds(200);

void AskEveryServer(CServerBoard& Board, Clock::time_point tDeadline, bool bDetail);

// Done with one server: it answered, with its round trip and (bDetail) its
// detail in, or its link failed for good.
bool IsInquiryDone(const tagServerView& View, bool bDetail, Clock::time_point tNow);
} // namespace quillmoor::ctl
