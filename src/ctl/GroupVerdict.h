// What a look at the group means: the problems, each naming the server and
// what to do, the verdict and the exit code.
#pragma once

#include <string>
#include <vector>

#include "ctl/GroupReport.h"

namespace quillmoor::ctl
{
// check: every server must have answered, and all stand at WaitToStart or all
// at StartOK; every other case gives a line per server and one for the mix.
void JudgeForStart(tagGroupReport& Report, const std::vector<std::string>& ConfigProblems);
// status: only whether every server answered.
void JudgeAnswers(tagGroupReport& Report);
} // namespace quillmoor::ctl
