/*
 * Runs a program as a child process with its standard input, output and error on pipes, and
 * collects what it writes with every wait bounded. Start forks and execs, writes the input and
 * closes it. Pump polls both read ends and appends to buffers, and Reap records the exit status
 * once. WaitForOutput and WaitForExit loop on Pump until their condition or deadline, and the
 * destructor kills and reaps a child still running. RunToEnd combines Start and WaitForExit for a
 * single run.
 */
#include "status/StatusProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ChildProcesses.h"

namespace
{
using TClock = std::chrono::steady_clock;

// Setting -1 lets Pump, the destructor and a repeated call treat the handle as closed.
void CloseIfOpen(int& hFile)
{
    if (hFile >= 0)
        ::close(hFile);
    hFile = -1;
}
} // namespace

CChildProcess::~CChildProcess()
{
    // m_nExit is set only by Reap, so a child not yet reaped is killed and then waited for to
    // leave no zombie.
    if (m_nPid > 0 && !m_nExit)
    {
        ::kill(m_nPid, SIGKILL);
        Reap(true);
    }
    CloseIfOpen(m_hOut);
    CloseIfOpen(m_hErr);
}

bool CChildProcess::Start(const std::vector<std::string>& Args, const std::string& strInput)
{
    int OutPipe[2];
    int ErrPipe[2];
    int InPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program. The dup2 copies onto stdin, stdout
    // and stderr lack the flag, so they survive execv.
    if (::pipe2(OutPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(ErrPipe, O_CLOEXEC) != 0 || ::pipe2(InPipe, O_CLOEXEC) != 0)
        return false;

    // Argv is built before fork so that the child does not allocate before execv.
    std::vector<char*> Argv;
    for (const std::string& strArg : Args)
        Argv.push_back(const_cast<char*>(strArg.c_str()));
    Argv.push_back(nullptr);

    m_nPid = ::fork();
    if (m_nPid < 0)
        return false;
    if (m_nPid == 0)
    {
        ::dup2(InPipe[0], STDIN_FILENO);
        ::dup2(OutPipe[1], STDOUT_FILENO);
        ::dup2(ErrPipe[1], STDERR_FILENO);
        ::execv(Argv[0], Argv.data());
        // This is reached only when execv fails. Exit code 127 with a message on stderr signals
        // that, and _exit skips the copied process's exit handlers.
        const char szFailed[] = "exec failed\n";
        (void)!::write(STDERR_FILENO, szFailed, sizeof(szFailed) - 1);
        ::_exit(127);
    }
    ::close(OutPipe[1]);
    ::close(ErrPipe[1]);
    ::close(InPipe[0]);
    // Test inputs are small, far below a pipe's buffer, so this cannot block.
    std::size_t nDone = 0;
    // The loop repeats because write may accept only part of the input.
    while (nDone < strInput.size())
    {
        const ssize_t n = ::write(InPipe[1], strInput.data() + nDone, strInput.size() - nDone);
        if (n <= 0)
            break;
        nDone += static_cast<std::size_t>(n);
    }
    ::close(InPipe[1]);
    // The parent keeps only the read ends. With the write ends closed above, reads return 0 once
    // every holder of the child's ends has closed them.
    m_hOut = OutPipe[0];
    m_hErr = ErrPipe[0];
    return true;
}

void CChildProcess::Pump(int nWaitMs)
{
    // poll ignores negative descriptors, so one closed pipe leaves the other watched.
    pollfd Fds[2] = {{m_hOut, POLLIN, 0}, {m_hErr, POLLIN, 0}};
    // With both pipes closed, the call only sleeps, which keeps the callers' loops paced.
    if (m_hOut < 0 && m_hErr < 0)
    {
        if (nWaitMs > 0)
            ::poll(nullptr, 0, nWaitMs);
        return;
    }
    if (::poll(Fds, 2, nWaitMs) <= 0)
        return;
    int* Handles[2] = {&m_hOut, &m_hErr};
    std::string* Buffers[2] = {&m_strOut, &m_strErr};
    for (int i = 0; i < 2; ++i)
    {
        // POLLHUP and POLLERR also lead to a read, so end of file is seen and the handle closed.
        // Each call does at most one read of 4096 bytes per pipe.
        if (Fds[i].fd < 0 || (Fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char szBuffer[4096];
        const ssize_t n = ::read(*Handles[i], szBuffer, sizeof(szBuffer));
        if (n > 0)
            Buffers[i]->append(szBuffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            CloseIfOpen(*Handles[i]);
    }
}

bool CChildProcess::Reap(bool bBlock)
{
    // The cached status stops waitpid from being called again on a pid already reaped.
    if (m_nExit)
        return true;
    int nStatus = 0;
    const pid_t nDone = ::waitpid(m_nPid, &nStatus, bBlock ? 0 : WNOHANG);
    if (nDone != m_nPid)
        return false;
    // ExitCodeOf gives the value that WaitForExit returns: the exit code, or 128 plus the signal.
    m_nExit = ExitCodeOf(nStatus);
    return true;
}

bool CChildProcess::WaitForOutput(const std::string& strText, std::chrono::milliseconds Timeout)
{
    const TClock::time_point Deadline = TClock::now() + Timeout;
    while (m_strOut.find(strText) == std::string::npos)
    {
        // If output closes without the text, this fails at once instead of waiting out the
        // deadline.
        if (m_hOut < 0 || TClock::now() >= Deadline)
            return false;
        Pump(20);
    }
    return true;
}

std::optional<int> CChildProcess::WaitForExit(std::chrono::milliseconds Timeout)
{
    const TClock::time_point Deadline = TClock::now() + Timeout;
    for (;;)
    {
        Pump(10);
        // Pumping before each Reap keeps reading output while waiting, so a child writing a lot is
        // not stalled on a full pipe.
        if (Reap(false))
        {
            // Whatever it wrote before it ended is still in the pipes; a child of
            // its own that keeps them open must not hold the test up for long.
            const TClock::time_point DrainDeadline = TClock::now() + std::chrono::seconds(2);
            while ((m_hOut >= 0 || m_hErr >= 0) && TClock::now() < DrainDeadline)
                Pump(20);
            return m_nExit;
        }
        // The deadline is checked only after each Pump, so it can be overrun by about 10 ms.
        if (TClock::now() >= Deadline)
            return std::nullopt;
    }
}

void CChildProcess::Signal(int nSignal)
{
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (m_nPid > 0 && !m_nExit)
        ::kill(m_nPid, nSignal);
}

std::optional<int> RunToEnd(const std::vector<std::string>& Args, std::string* pOut,
                            std::string* pErr, std::chrono::milliseconds Timeout,
                            const std::string& strInput)
{
    // If the timeout passes, Process's destructor kills and reaps the child on return.
    CChildProcess Process;
    if (!Process.Start(Args, strInput))
        return std::nullopt;
    const std::optional<int> nExit = Process.WaitForExit(Timeout);
    // The output is copied even after a timeout, and it may then be partial.
    if (pOut != nullptr)
        *pOut = Process.Out();
    if (pErr != nullptr)
        *pErr = Process.Err();
    return nExit;
}
