// One look at every server of both flows, asked all at once: what check and
// status print, and where status --watch starts from.
#pragma once

#include <iosfwd>
#include <memory>

#include "ctl/CtlSession.h"
#include "ctl/GroupReport.h"
#include "ctl/ServerBoard.h"

namespace quillmoor::ctl
{
struct tagGroupLook
{
    std::unique_ptr<CServerBoard>
        pBoard; // the report's rows point into it; null when nobody was asked
    tagGroupReport Report;
};

// Asks the servers given. False, with the reason on Err, when the node could not be opened.
bool LookAtGroup(CCtlSession& Session, const std::vector<tagGroupServer>& Servers, bool bDetail,
                 std::ostream& Err, tagGroupLook& Look);

int RunCheck(CCtlSession& Session, std::ostream& Out, std::ostream& Err);
int RunStatus(CCtlSession& Session, std::ostream& Out, std::ostream& Err);
} // namespace quillmoor::ctl
