/*
 * Writes files by filling a uniquely named temporary and renaming it into place, and reads a file
 * back only after checking, on the descriptor already opened, that it is a regular file owned by
 * the effective user and not writable by its group or others. Because the checks use fstat on that
 * descriptor, the file that was checked is the file that is read. DescribeUser and FormatMode only
 * build the text of a refusal.
 */
#include "launchserver/TrustedFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmoor::launchserver
{
namespace
{
// write may take fewer bytes than asked, so it loops; EINTR is retried, and a zero or failed write
// gives false.
bool WriteAll(int hFile, const std::string& strText)
{
    std::size_t nWritten = 0;
    while (nWritten < strText.size())
    {
        const ssize_t nCount = ::write(hFile, strText.data() + nWritten, strText.size() - nWritten);
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount <= 0)
            return false;
        nWritten += static_cast<std::size_t>(nCount);
    }
    return true;
}

std::string FormatMode(mode_t nMode)
{
    char szMode[8];
    // Only the permission bits, as four octal digits: mode 0100664 gives "0664", and a setuid
    // 04755 gives "4755".
    std::snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(nMode & 07777));
    return szMode;
}
} // namespace

std::string DescribeUser(uid_t nUid)
{
    passwd entry{};
    passwd* pEntry = nullptr;
    // getpwuid_r stores the entry's strings in this buffer; a failed lookup, or a uid with no
    // entry, falls back to the bare uid.
    std::vector<char> buffer(4096);
    if (::getpwuid_r(nUid, &entry, buffer.data(), buffer.size(), &pEntry) == 0 && pEntry != nullptr)
        return std::string(pEntry->pw_name) + " (uid " + std::to_string(nUid) + ")";
    return "uid " + std::to_string(nUid);
}

bool WriteTrustedFile(const std::string& strPath, const std::string& strText, mode_t nMode,
                      std::string& strError)
{
    // mkostemp creates with O_EXCL: a name planted in its way makes it pick another.
    std::string strTemporary = strPath + ".XXXXXX";
    const int hFile = ::mkostemp(strTemporary.data(), O_CLOEXEC);
    if (hFile < 0)
    {
        strError = "cannot create a temporary file beside " + strPath + ": " + std::strerror(errno);
        return false;
    }
    // fchmod sets exactly nMode on the open descriptor, whatever mode mkostemp created the file
    // with.
    const bool bWritten = ::fchmod(hFile, nMode) == 0 && WriteAll(hFile, strText);
    // errno is saved before close can change it: the message takes the write's error when the
    // write failed, otherwise close's.
    const int nWriteError = errno;
    if (::close(hFile) != 0 || !bWritten)
    {
        strError =
            "cannot write " + strTemporary + ": " + std::strerror(bWritten ? errno : nWriteError);
        ::unlink(strTemporary.c_str());
        return false;
    }
    // rename replaces a link at strPath itself, never what it points to.
    if (std::rename(strTemporary.c_str(), strPath.c_str()) != 0)
    {
        strError = "cannot write " + strPath + ": " + std::strerror(errno);
        ::unlink(strTemporary.c_str());
        return false;
    }
    return true;
}

ETrustedRead ReadTrustedFile(const std::string& strPath, std::size_t nMaxBytes,
                             std::string& strText, std::string& strWhy)
{
    strText.clear();
    // O_NONBLOCK: a planted FIFO must not hang the open.
    const int hFile = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // With O_NOFOLLOW, a final path component that is a symbolic link fails with ELOOP, which is
    // reported as Refused rather than Unreadable.
    if (hFile < 0)
    {
        const int nError = errno;
        if (nError == ENOENT)
            return ETrustedRead::Missing;
        if (nError == ELOOP)
        {
            strWhy = "is a symbolic link";
            return ETrustedRead::Refused;
        }
        strWhy = std::strerror(nError);
        return ETrustedRead::Unreadable;
    }
    struct stat info
    {
    };
    ETrustedRead nResult = ETrustedRead::Read;
    // The checks run in order and the first failure names the reason; any failure leaves nResult
    // other than Read, so the read loop never runs.
    if (::fstat(hFile, &info) != 0)
    {
        strWhy = std::strerror(errno);
        nResult = ETrustedRead::Unreadable;
    }
    else if (!S_ISREG(info.st_mode))
    {
        strWhy = "is not a regular file";
        nResult = ETrustedRead::Refused;
    }
    else if (info.st_uid != ::geteuid())
    {
        strWhy = "is owned by " + DescribeUser(info.st_uid) + ", not by " +
                 DescribeUser(::geteuid()) + " who runs this launch server";
        nResult = ETrustedRead::Refused;
    }
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        // When both the group and others may write, "others" is the one named.
        strWhy = "is writable by " +
                 std::string((info.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
                 FormatMode(info.st_mode) + ")";
        nResult = ETrustedRead::Refused;
    }
    char buffer[1024];
    while (nResult == ETrustedRead::Read)
    {
        const ssize_t nCount = ::read(hFile, buffer, sizeof(buffer));
        if (nCount < 0 && errno == EINTR)
            continue;
        if (nCount < 0)
        {
            strWhy = std::strerror(errno);
            nResult = ETrustedRead::Unreadable;
        }
        else if (nCount == 0)
            break;
        else
        {
            strText.append(buffer, static_cast<std::size_t>(nCount));
            // The size is checked after each append, so at most nMaxBytes plus one 1024-byte
            // buffer is held before TooLong stops the loop.
            if (strText.size() > nMaxBytes)
            {
                strWhy = "is longer than " + std::to_string(nMaxBytes) + " bytes";
                nResult = ETrustedRead::TooLong;
            }
        }
    }
    ::close(hFile);
    // Text is handed back only with Read; on any other result the partial content is dropped.
    if (nResult != ETrustedRead::Read)
        strText.clear();
    return nResult;
}
} // namespace quillmoor::launchserver
