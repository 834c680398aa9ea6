// One look at the whole group, as check and status print it: every server of
// both flows with what its launch server answered, the problems found, and
// the verdict with its exit code.
#pragma once

#include <string>
#include <vector>

#include "ctl/GroupConfig.h"
#include "ctl/LocalLauncher.h"
#include "ctl/ServerBoard.h"

namespace quillmoor::ctl
{
struct tagServerRow
{
    tagGroupServer Server;
    std::string strEndpoint;
    std::string strSettingsProblem;       // why it was not asked; empty when it was
    const tagServerView* pView = nullptr; // null when it was not asked
    std::string strLinkWord;              // what the library saw of the link; empty without
    std::string strNoAnswerLabel;         // when asked without an answer
    std::string strNoAnswer;
};

struct tagGroupReport
{
    std::string strConfigFile;
    std::string strSettingsFile;
    std::string strNode;
    std::string strGroup;
    std::string strLauncher;
    bool bLocalLauncherLooked = false;
    tagLocalLauncher LocalLauncher; // a launcher that runs on this machine, when looked for
    std::vector<tagServerRow> Rows;
    std::vector<std::string> Warnings;
    std::vector<std::string> Problems; // "SERVER: what, what to do", or a file's problem
    std::string strVerdict; // a word for scripts: ready, running, notReady, noAnswer, answered
    std::string strVerdictText;
    int nExitCode = 0;
};

inline bool IsAnswered(const tagServerRow& Row)
{
    return Row.pView != nullptr && Row.pView->bAnswered;
}
} // namespace quillmoor::ctl
