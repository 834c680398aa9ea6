/*
 * Implements the two test helpers. CStderrCapture points standard error at an unlinked temporary
 * file, and Finish restores the saved descriptor before reading the file back from its start.
 * CPipe wraps a close-on-exec pipe whose Receive waits with poll against a deadline of kWaitLimit.
 * Each descriptor is reset to -1 once closed, so Finish, CloseRead and CloseWrite can run again,
 * as the destructors do, without closing a descriptor twice.
 */
#include "platform/PlatformFixture.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platformtest
{
CStderrCapture::CStderrCapture()
{
    char szTemplate[] = "/tmp/quillmoor-stderr-XXXXXX";
    m_hFile = ::mkstemp(szTemplate);
    if (m_hFile < 0)
        return;
    ::unlink(szTemplate);
    m_hSaved = ::dup(STDERR_FILENO);
    ::dup2(m_hFile, STDERR_FILENO);
}

CStderrCapture::~CStderrCapture()
{
    Finish();
}

std::string CStderrCapture::Finish()
{
    std::string strText;
    if (m_hSaved >= 0)
    {
        ::dup2(m_hSaved, STDERR_FILENO);
        ::close(m_hSaved);
        m_hSaved = -1;
    }
    if (m_hFile >= 0)
    {
        char buffer[4096];
        ssize_t n;
        ::lseek(m_hFile, 0, SEEK_SET);
        while ((n = ::read(m_hFile, buffer, sizeof(buffer))) > 0)
            strText.append(buffer, static_cast<std::size_t>(n));
        ::close(m_hFile);
        m_hFile = -1;
    }
    return strText;
}

CPipe::CPipe()
{
    int handles[2];
    if (::pipe2(handles, O_CLOEXEC) == 0)
    {
        m_hRead = handles[0];
        m_hWrite = handles[1];
    }
}

CPipe::~CPipe()
{
    CloseRead();
    CloseWrite();
}

bool CPipe::Send(char cByte)
{
    return m_hWrite >= 0 && ::write(m_hWrite, &cByte, 1) == 1;
}

int CPipe::Receive()
{
    if (m_hRead < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;)
    {
        // The time left is recomputed on each pass, so a retry after EINTR never stretches the
        // whole wait past kWaitLimit.
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
        if (nLeft <= 0)
            return -1;
        pollfd entry{m_hRead, POLLIN, 0};
        const int nReady = ::poll(&entry, 1, static_cast<int>(nLeft));
        if (nReady < 0 && errno == EINTR)
            continue;
        if (nReady <= 0)
            return -1;
        unsigned char cByte;
        const ssize_t n = ::read(m_hRead, &cByte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 ? cByte : -1;
    }
}

void CPipe::CloseRead()
{
    if (m_hRead >= 0)
        ::close(m_hRead);
    m_hRead = -1;
}

void CPipe::CloseWrite()
{
    if (m_hWrite >= 0)
        ::close(m_hWrite);
    m_hWrite = -1;
}
} // namespace platformtest
