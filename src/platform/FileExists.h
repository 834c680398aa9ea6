#pragma once

#include <string>

// True for an existing regular file (after following links).
bool FileExists(const std::string& strPath);
