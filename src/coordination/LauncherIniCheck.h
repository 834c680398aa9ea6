// Slips in Quillmoor.ini that reading alone takes in silence: a misspelt key
// is a missing one, and a launcher without its servers waits at NotYetReady
// for good. Unknown sections and keys are named with the nearest known name,
// ServerName_N keys past ServerCount and repeated keys with what counts
// instead. Only words: what the launcher reads stays as it is.
#pragma once

#include <string>
#include <vector>

#include "platform/IniFile.h"

// One line per slip, "Quillmoor.ini:8: [StartFlow] unknown key ServerCout
// ignored; did you mean ServerCount?", in file order.
std::vector<std::string> CheckLauncherIni(const std::string& strFileName,
                                          const CIniDocument& Document);
