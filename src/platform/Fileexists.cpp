/*
 * Tells whether a path names an existing regular file, following links.
 */
#include "platform/Fileexists.h"

#include <sys/stat.h>

bool FileExists(const std::string& strPath)
{
    struct stat info;
    return !strPath.empty() && ::stat(strPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
