// What a look at the group means: the problems, each naming the server and
// what to do, the verdict and the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/GroupReport.h"

namespace quillmoor::ctl
{
// check: every server must have answered, and all stand at WaitToStart or all
// at StartOK; every other case gives a line per server and one for the mix.
void JudgeForStart(tagGroupReport& Report, const std::vector<std::string>& ConfigProblems);
// check, after JudgeForStart: a launcher that runs on this machine comes first,
// whatever the servers say, since a new copy would only hand over to it; only
// "already running" stands, when that launcher is at StartOK with no mark.
void JudgeLocalLauncher(tagGroupReport& Report, int64_t nNowMs);
// status: only whether every server answered.
void JudgeAnswers(tagGroupReport& Report);
} // namespace quillmoor::ctl
