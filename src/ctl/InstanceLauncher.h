// With an instance name, quillmoor-ctl works on the group of that instance's
// running launcher wherever it is run from: the launcher's single-instance
// block names its process, whose working directory holds the group's
// Quillmoor.ini and NetBlock.ini.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "ctl/CtlOptions.h"

namespace quillmoor::ctl
{
struct tagInstanceLauncher
{
    uint32_t nProcessId = 0;
    std::string strFolder;
};

// False, with why, when no launcher of the instance runs here, or its block or
// folder is not this user's to believe or read.
bool FindInstanceLauncher(const std::string& strInstance, tagInstanceLauncher& Launcher,
                          std::string& strWhy);

// What Options.strInstance changes: the configuration file unless --config
// names one, and the library settings unless QUILLMOOR_NETBLOCK_CONFIG does
// (set for this process, which loads the library later). Without such a
// launcher nothing changes; one line on Err says which group is used.
void UseInstanceLauncher(tagCtlOptions& Options, std::ostream& Err);
} // namespace quillmoor::ctl
