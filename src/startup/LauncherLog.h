// Log lines of the launcher program on standard error, with a level.
#pragma once

#include <string>

void LogInfo(const std::string& strText);
void LogWarning(const std::string& strText);
void LogError(const std::string& strText);
