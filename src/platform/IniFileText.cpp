#include "platform/IniFileText.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Every line is kept in memory, so the file's size bounds what a wrong file
// can cost (about 50 times its size for a file of empty keys).
constexpr off_t kMaxFileSize = 1024 * 1024;

// False with strError set when the open file cannot be read whole.
bool ReadOpenFile(int hFile, const std::string& strFileName, std::string& strText,
                  std::string& strError)
{
    struct stat info;
    if (::fstat(hFile, &info) != 0 || !S_ISREG(info.st_mode))
    {
        strError = strFileName + ": not a regular file";
        return false;
    }
    if (info.st_size > kMaxFileSize)
    {
        strError = strFileName + ": too large for a configuration file (" +
                   std::to_string(info.st_size) + " bytes)";
        return false;
    }
    strText.clear();
    char buffer[8192];
    for (;;)
    {
        const ssize_t nRead = ::read(hFile, buffer, sizeof(buffer));
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0)
        {
            strError = strFileName + ": read failed: " + std::strerror(errno);
            return false;
        }
        if (nRead == 0)
            return true;
        // The file may have grown since fstat.
        if (strText.size() + static_cast<std::size_t>(nRead) >
            static_cast<std::size_t>(kMaxFileSize))
        {
            strError = strFileName + ": too large for a configuration file";
            return false;
        }
        strText.append(buffer, static_cast<std::size_t>(nRead));
    }
}
} // namespace

EIniFileText ReadIniFileText(const std::string& strFileName, std::string& strText,
                             std::string& strError)
{
    strError.clear();
    if (strFileName.empty() || strFileName.find('\0') != std::string::npos)
        return EIniFileText::Missing;
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    const int hFile = ::open(strFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (hFile < 0)
    {
        if (errno == ENOENT)
            return EIniFileText::Missing;
        strError = strFileName + ": cannot open: " + std::strerror(errno);
        return EIniFileText::Failed;
    }
    const bool bRead = ReadOpenFile(hFile, strFileName, strText, strError);
    ::close(hFile);
    return bRead ? EIniFileText::Read : EIniFileText::Failed;
}
