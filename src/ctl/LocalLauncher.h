// A launcher that runs on this machine, found the way a second copy finds it
// (the single-instance block) and through its progress block: its process id,
// its stage and the marks it shows. Only blocks of this user or root that no
// one else may write, and that a live process holds, count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "status/ProgressDecoder.h"
#include <nlohmann/json.hpp>

#include "status/StatusJson.h"

namespace quillmoor::ctl
{
// What the progress block marks about the walk: each kind is one entry.
struct tagLauncherMark
{
    std::string strKind; // "stall", "fallBack", "degraded"
    std::string strText; // one line, with its time
    status::TJson Json;  // the mark's own keys, beside "kind" and "text"
};

struct tagLocalLauncher
{
    bool bRuns = false;
    uint32_t nProcessId = 0; // 0: the single-instance block names none that lives
    bool bProgress = false;  // its progress block was read
    int32_t nStage = 0;
    int64_t nStageTime = 0;
    std::vector<tagLauncherMark> Marks;
    std::vector<std::string> Notes; // a block that was found but not believed
};

tagLocalLauncher FindLocalLauncher(const std::string& strInstanceBlock,
                                   const std::string& strProgressBlock, int64_t nNowMs);

// Every mark the view holds. The stall mark today; the fall-back and degraded
// marks join it here, each as a kind of its own.
std::vector<tagLauncherMark> CollectLauncherMarks(const status::tagProgressView& View,
                                                  int64_t nNowMs);

// "pid 4242, stage Starting (2) since 12:00:01.652 (35.1 s)"
std::string DescribeLocalLauncher(const tagLocalLauncher& Launcher, int64_t nNowMs);
status::TJson LocalLauncherJson(const tagLocalLauncher& Launcher);
} // namespace quillmoor::ctl
