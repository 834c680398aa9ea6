// The launchers a launch server told Closed as it ended (on an exit command
// or a stop signal), kept beside the run file for the one that comes back:
// it tells them nothing unasked. Under systemd the launch server is back in
// WaitToStart a second after the exit command; a launcher still closing the
// group would store that and never see every server Closed.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::launchserver
{
// "LaunchServer-Store.run" gives "LaunchServer-Store.told"; empty for an empty run file path.
std::string GetToldClosedFile(const std::string& strRunFile);

// Written like the run file; a failure is logged, not fatal.
void SaveToldClosed(const std::string& strPath, const std::vector<std::string>& Launchers);
// The names, and the file removed: it serves one successor only. A file another
// user could have written is ignored with a log line.
std::vector<std::string> TakeToldClosed(const std::string& strPath);
} // namespace quillmoor::launchserver
