#include "launchserver/OutputTail.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor::launchserver
{
std::string ReadOutputTail(int hFile, off_t nFrom, std::size_t nMaxBytes)
{
    struct stat info
    {
    };
    if (hFile < 0 || nMaxBytes == 0 || ::fstat(hFile, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size <= nFrom)
        return std::string();
    const off_t nMax = static_cast<off_t>(nMaxBytes);
    // When cut, one byte more is read: whether it is a newline tells if the
    // first line kept is whole.
    const bool bCut = info.st_size - nFrom > nMax;
    const off_t nStart = bCut ? info.st_size - nMax - 1 : nFrom;
    std::string strText(static_cast<std::size_t>(info.st_size - nStart), '\0');
    std::size_t nRead = 0;
    while (nRead < strText.size())
    {
        const ssize_t nCount = ::pread(hFile, strText.data() + nRead, strText.size() - nRead,
                                       nStart + static_cast<off_t>(nRead));
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount <= 0)
            break;
        nRead += static_cast<std::size_t>(nCount);
    }
    strText.resize(nRead);
    // A line cut at its start says less than none.
    if (bCut)
    {
        const std::size_t nNewline = strText.find('\n');
        strText.erase(0, nNewline == std::string::npos ? strText.size() : nNewline + 1);
    }
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r'))
        strText.pop_back();
    return strText;
}
} // namespace quillmoor::launchserver
