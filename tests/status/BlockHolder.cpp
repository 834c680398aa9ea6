/*
 * Test helpers that hold a named shared-memory block open. CHeldBlock creates and maps the block
 * in this process and writes straight into the view. CChildHolder instead forks a child that
 * creates, maps and fills the block, then takes whole replacement blocks over a command pipe and
 * answers each one with a one-byte acknowledgement on a second pipe. Closing the command pipe
 * makes the child exit with status 0, and the destructor kills and reaps any child still running.
 */
#include "status/BlockHolder.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kBlockSize = kStartStateTestBlockSize;
// This is the poll time-out for one acknowledgement, and, split into 10 ms steps, also the limit
// on waiting for the child to end.
constexpr int kAckTimeoutMs = 10000;

bool WriteAll(int hFile, const char* pData, std::size_t nCount)
{
    while (nCount > 0)
    {
        const ssize_t n = ::write(hFile, pData, nCount);
        // A write that fails or writes nothing counts as failure, so a partly sent block is never
        // reported as sent.
        if (n <= 0)
            return false;
        pData += n;
        nCount -= static_cast<std::size_t>(n);
    }
    return true;
}

// 0 at a clean end of input, -1 on error, otherwise nCount.
ssize_t ReadAll(int hFile, char* pData, std::size_t nCount)
{
    std::size_t nDone = 0;
    while (nDone < nCount)
    {
        const ssize_t n = ::read(hFile, pData + nDone, nCount - nDone);
        // End of input before any byte is a clean end, but end of input partway through a block is
        // an error.
        if (n == 0)
            return nDone == 0 ? 0 : -1;
        if (n < 0)
            return -1;
        nDone += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(nDone);
}

// The child's whole life: hold the block, write what comes, end at end of input.
[[noreturn]] void RunHolder(const std::string& strName, int hCommand, int hAck,
                            const std::string& strFirstBlock)
{
    bool bExisted = false;
    HSHAREDMEMORY hBlock = CreateSharedMemory(strName, kBlockSize, bExisted);
    void* pView = hBlock != nullptr ? MapSharedMemoryView(hBlock, kBlockSize) : nullptr;
    // Each exit code marks one failure: 2 for no view, 3 for an acknowledgement that could not be
    // written, and 4 for a failed or short command.
    if (pView == nullptr)
        ::_exit(2);
    std::memcpy(pView, strFirstBlock.data(), kBlockSize);
    // Commands are read into this buffer first, so the view is only ever overwritten with a
    // complete block.
    char szBlock[kBlockSize];
    for (;;)
    {
        // An acknowledgement goes out once the first block, and then each later block, is in the
        // view, so when the parent's wait returns, the copy is done.
        if (!WriteAll(hAck, "k", 1))
            ::_exit(3);
        const ssize_t n = ReadAll(hCommand, szBlock, kBlockSize);
        if (n == 0)
            ::_exit(0);
        if (n < 0)
            ::_exit(4);
        std::memcpy(pView, szBlock, kBlockSize);
    }
}
} // namespace

CHeldBlock::CHeldBlock(const std::string& strName, uint32_t nSize) : m_nSize(nSize)
{
    bool bExisted = false;
    m_hBlock = CreateSharedMemory(strName, m_nSize, bExisted);
    if (m_hBlock != nullptr)
        m_pView = MapSharedMemoryView(m_hBlock, m_nSize);
}

CHeldBlock::~CHeldBlock()
{
    Release();
}

void CHeldBlock::Write(const std::string& strBlock)
{
    // A string of the wrong size is ignored rather than partly written.
    if (m_pView != nullptr && strBlock.size() == m_nSize)
        std::memcpy(m_pView, strBlock.data(), m_nSize);
}

void CHeldBlock::WriteAt(uint32_t nOffset, const std::string& strBytes)
{
    // Checking nOffset first keeps m_nSize - nOffset from wrapping around. With m_nSize 4 and
    // nOffset 2, two bytes fit and three are ignored.
    if (m_pView != nullptr && nOffset <= m_nSize && strBytes.size() <= m_nSize - nOffset)
        std::memcpy(static_cast<char*>(m_pView) + nOffset, strBytes.data(), strBytes.size());
}

void CHeldBlock::Release()
{
    if (m_pView != nullptr)
        UnmapSharedMemoryView(m_pView, m_nSize);
    // Both members are cleared so that a second Release, including the one in the destructor, does
    // nothing.
    m_pView = nullptr;
    if (m_hBlock != nullptr)
        CloseSharedMemory(m_hBlock);
    m_hBlock = nullptr;
}

CChildHolder::~CChildHolder()
{
    // A child still running is killed and reaped so that no process keeps holding the block.
    if (m_nPid > 0)
    {
        ::kill(m_nPid, SIGKILL);
        ::waitpid(m_nPid, nullptr, 0);
    }
    if (m_hCommand >= 0)
        ::close(m_hCommand);
    if (m_hAck >= 0)
        ::close(m_hAck);
}

bool CChildHolder::Start(const std::string& strName, const std::string& strFirstBlock)
{
    if (strFirstBlock.size() != kBlockSize)
        return false;
    int CommandPipe[2];
    int AckPipe[2];
    // O_CLOEXEC keeps these pipe ends out of any program that a process later executes.
    if (::pipe2(CommandPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(AckPipe, O_CLOEXEC) != 0)
    {
        ::close(CommandPipe[0]);
        ::close(CommandPipe[1]);
        return false;
    }
    m_nPid = ::fork();
    if (m_nPid == 0)
    {
        ::close(CommandPipe[1]);
        ::close(AckPipe[0]);
        // RunHolder never returns, so the child never reaches the parent's code below.
        RunHolder(strName, CommandPipe[0], AckPipe[1], strFirstBlock);
    }
    ::close(CommandPipe[0]);
    ::close(AckPipe[1]);
    m_hCommand = CommandPipe[1];
    m_hAck = AckPipe[0];
    // Start succeeds only once the child's first acknowledgement shows that the first block is in
    // place.
    return m_nPid > 0 && WaitForAck();
}

bool CChildHolder::WaitForAck()
{
    pollfd Fd{m_hAck, POLLIN, 0};
    if (::poll(&Fd, 1, kAckTimeoutMs) != 1)
        return false;
    char c = 0;
    return ::read(m_hAck, &c, 1) == 1 && c == 'k';
}

bool CChildHolder::Write(const std::string& strBlock)
{
    return m_nPid > 0 && strBlock.size() == kBlockSize &&
           WriteAll(m_hCommand, strBlock.data(), kBlockSize) && WaitForAck();
}

bool CChildHolder::End()
{
    if (m_nPid <= 0)
        return false;
    ::close(m_hCommand);
    m_hCommand = -1;
    // This polls about every 10 ms, for up to kAckTimeoutMs in all.
    for (int i = 0; i < kAckTimeoutMs / 10; ++i)
    {
        int nStatus = 0;
        const pid_t nDone = ::waitpid(m_nPid, &nStatus, WNOHANG);
        if (nDone == m_nPid)
        {
            // Once the child is reaped, m_nPid is cleared so the destructor does not kill or wait
            // for it again.
            m_nPid = -1;
            return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
        }
        ::poll(nullptr, 0, 10);
    }
    return false;
}
