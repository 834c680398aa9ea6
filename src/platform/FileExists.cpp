#include "platform/FileExists.h"

#include <sys/stat.h>

bool FileExists(const std::string& strPath)
{
    // An embedded NUL would silently test a shorter path.
    if (strPath.empty() || strPath.find('\0') != std::string::npos)
        return false;
    struct stat info;
    return ::stat(strPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
