// A look at the group written out: "key: value" lines for people and grep, or
// one JSON object for scripts. What launch servers sent is escaped, so no
// reply can break a line or the JSON.
#pragma once

#include <string>

#include "ctl/GroupReport.h"

namespace quillmoor::ctl
{
// bDetail: each server's detail lines below it (status).
std::string FormatReportText(const tagGroupReport& Report, bool bDetail);
std::string FormatReportJson(const tagGroupReport& Report, const std::string& strCommand,
                             bool bDetail);

// "Store@Zone1 StartOK (3), round trip 0.412 ms", or why there is no state.
std::string DescribeRow(const tagServerRow& Row);
} // namespace quillmoor::ctl
