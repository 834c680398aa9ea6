// What in the launcher's Quillmoor.ini the launcher never reads: a line it
// cannot read, a section or key it does not know (with the nearest known
// name), a ServerName_N at or above ServerCount, a key given twice. Each is one
// line naming the file, the line, the section and the key. A typo such as
// "ServerCout" otherwise leaves the flow empty without a word.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::ctl
{
std::vector<std::string> FindLauncherIniStrays(const std::string& strFile);
} // namespace quillmoor::ctl
