// A folder whose path is at least a given length, made of nested folders of
// legal name length, for tests of long paths in configuration files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Makes the folders under strRoot; the path returned has at least nMinLength
// characters and no trailing "/".
inline std::string MakeDeepFolder(const std::string& strRoot, std::size_t nMinLength)
{
    std::string strPath = strRoot;
    for (char cName = 'a'; strPath.size() < nMinLength; cName = cName == 'z' ? 'a' : cName + 1)
        strPath += "/" + std::string(100, cName);
    std::filesystem::create_directories(strPath);
    return strPath;
}
