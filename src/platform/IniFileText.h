// Reading a configuration file whole, before CIniDocument splits it.
#pragma once

#include <string>

enum class EIniFileText
{
    Read,
    Missing, // no such file (or no usable name): often not an error at all
    Failed,  // strError names the file and the cause
};

// Takes regular files only, of at most 1 MiB: far beyond any configuration,
// and a wrong name cannot fill memory.
EIniFileText ReadIniFileText(const std::string& strFileName, std::string& strText,
                             std::string& strError);
