/*
 * Redirects the process's standard error into an unlinked temporary file and later restores it,
 * returning what was written. Start must come before Stop. The destructor calls Stop, so the
 * redirection ends with the object.
 */
#include "ctl/LibraryLogCapture.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace quillmoor::ctl
{
namespace
{
// The library logs only now and then: more than this is not worth keeping.
constexpr std::size_t kMaxKept = 256 * 1024;
} // namespace

bool CLibraryLogCapture::Start()
{
    if (m_hFile >= 0)
        return true;
    const char* szTmp = std::getenv("TMPDIR");
    std::string strTemplate =
        std::string(szTmp != nullptr && *szTmp ? szTmp : "/tmp") + "/quillmoor-ctl-XXXXXX";
    const int hFile = ::mkostemp(strTemplate.data(), O_CLOEXEC);
    if (hFile < 0)
        return false;
    ::unlink(strTemplate.c_str());
    // Output still buffered for standard error is flushed first, so it reaches the old target and
    // not the file.
    std::fflush(stderr);
    const int hSaved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (hSaved < 0 || ::dup2(hFile, STDERR_FILENO) < 0)
    {
        if (hSaved >= 0)
            ::close(hSaved);
        ::close(hFile);
        return false;
    }
    m_hSaved = hSaved;
    m_hFile = hFile;
    return true;
}

std::string CLibraryLogCapture::Stop()
{
    if (m_hFile < 0)
        return {};
    std::fflush(stderr);
    ::dup2(m_hSaved, STDERR_FILENO);
    ::close(m_hSaved);
    m_hSaved = -1;
    std::string strText;
    char szBuffer[4096];
    ssize_t nRead = 0;
    off_t nOffset = 0;
    // Reading stops at end of file or once kMaxKept is reached; since each read takes up to 4096
    // bytes, the result can hold up to kMaxKept plus 4095 bytes.
    while (strText.size() < kMaxKept &&
           (nRead = ::pread(m_hFile, szBuffer, sizeof(szBuffer), nOffset)) > 0)
    {
        strText.append(szBuffer, static_cast<std::size_t>(nRead));
        nOffset += nRead;
    }
    ::close(m_hFile);
    m_hFile = -1;
    return strText;
}
} // namespace quillmoor::ctl
