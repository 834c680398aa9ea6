// What in the launcher's Quillmoor.ini the launcher never reads: every line it
// cannot read, and the slips the launcher itself names as it starts (unknown
// sections and keys with the nearest known name, ServerName_N past
// ServerCount, repeated keys). Each is one line naming the file and the line.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::ctl
{
std::vector<std::string> FindLauncherIniStrays(const std::string& strFile);
} // namespace quillmoor::ctl
