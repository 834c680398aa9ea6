/*
 * Starts child processes for tests and collects what they write. Start builds the arguments,
 * environment and standard streams before fork, then learns through a close-on-exec pipe whether
 * exec succeeded. Fork instead runs a function in the child. Wait, WaitForOutput and IsRunning
 * call Pump to move pipe output into m_strOut and m_strErr while checking for the child's end with
 * Reap. Kill ends the child (and its group, if it has one) and reaps it. Forget clears everything
 * so that one object can run one child after another, but only once the previous child has been
 * reaped. RunToEnd joins Start and Wait for a one-off run.
 */
#include "support/TestProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
using TClock = std::chrono::steady_clock;

// How often a wait looks whether the child has ended.
constexpr int kWaitStepMs = 5;
// What a child wrote before it ended is read this long at most: a process it
// left behind may hold the pipes open.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Sets the handle to -1, so a second call does nothing.
void CloseIfOpen(int& hFile)
{
    if (hFile >= 0)
        ::close(hFile);
    hFile = -1;
}

// A child killed by SIGKILL (9) gives 137.
int ExitCodeOf(int nStatus)
{
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
}

// The test's environment without the entries the overrides replace, then the overrides.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** pp = environ; *pp != nullptr; ++pp)
    {
        const std::string strEntry = *pp;
        // The name keeps its '=', so an override "HOME=/tmp" drops "HOME=/root" but not
        // "HOMEDIR=x".
        const std::string strName = strEntry.substr(0, strEntry.find('=') + 1);
        if (std::none_of(overrides.begin(), overrides.end(), [&](const std::string& strOverride) {
                return strOverride.compare(0, strName.size(), strName) == 0;
            }))
            merged.push_back(strEntry);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// The pointers point into the strings, so texts must stay unchanged while they are used; the
// trailing null ends the list as execve needs.
std::vector<char*> PointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& strText : texts)
        pointers.push_back(strText.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The two ends of one of the child's standard streams: hChild becomes the
// stream in the child; hKept, a pipe's other end or -1, stays with the test.
struct tagStreamEnds
{
    int hChild = -1;
    int hKept = -1;

    // The child reads from end 0, so for standard input it gets the read end and the test keeps
    // the write end.
    bool OpenPipe(bool bChildReads)
    {
        int handles[2];
        if (::pipe2(handles, O_CLOEXEC) != 0)
            return false;
        hChild = handles[bChildReads ? 0 : 1];
        hKept = handles[bChildReads ? 1 : 0];
        return true;
    }
    bool OpenFile(const char* szPath, int nFlags)
    {
        hChild = ::open(szPath, nFlags | O_CLOEXEC, 0644);
        return hChild >= 0;
    }
};

// In the child, between fork and exec: async-signal-safe calls only.
bool MoveTo(int hFrom, int hTo)
{
    if (hFrom == hTo)
        return ::fcntl(hTo, F_SETFD, 0) == 0;
    return ::dup2(hFrom, hTo) == hTo;
}

// Standard input, output and error of a child about to be started.
class CChildStreams
{
public:
    CChildStreams() = default;
    ~CChildStreams()
    {
        CloseChildEnds();
        for (tagStreamEnds* pEnds : {&m_Input, &m_Output, &m_Error})
            CloseIfOpen(pEnds->hKept);
    }
    CChildStreams(const CChildStreams&) = delete;
    CChildStreams& operator=(const CChildStreams&) = delete;

    // With no input, standard input is /dev/null; otherwise it is a pipe. An empty output path
    // means a pipe the test reads. When both outputs name the same file, standard error is a copy
    // of standard output's handle, so the two share one offset instead of overwriting each other.
    bool Open(const tagTestProcessSetup& setup)
    {
        const int nFileFlags = O_WRONLY | O_CREAT | (setup.bAppend ? O_APPEND : O_TRUNC);
        auto openOutput = [&](const std::string& strPath, tagStreamEnds& ends) {
            return strPath.empty() ? ends.OpenPipe(false)
                                   : ends.OpenFile(strPath.c_str(), nFileFlags);
        };
        const bool bSameFile = !setup.strStdout.empty() && setup.strStderr == setup.strStdout;
        return (setup.strInput.empty() ? m_Input.OpenFile("/dev/null", O_RDONLY)
                                       : m_Input.OpenPipe(true)) &&
               openOutput(setup.strStdout, m_Output) &&
               (bSameFile ? (m_Error.hChild = ::fcntl(m_Output.hChild, F_DUPFD_CLOEXEC, 0)) >= 0
                          : openOutput(setup.strStderr, m_Error));
    }

    // In the child.
    bool MoveToStandardStreams() const
    {
        return MoveTo(m_Input.hChild, 0) && MoveTo(m_Output.hChild, 1) && MoveTo(m_Error.hChild, 2);
    }

    void CloseChildEnds()
    {
        for (tagStreamEnds* pEnds : {&m_Input, &m_Output, &m_Error})
            CloseIfOpen(pEnds->hChild);
    }

    // A few KiB at most, which the pipe's buffer takes without blocking.
    bool WriteInput(const std::string& strInput)
    {
        // Closing the kept end lets the child see the end of its input.
        const bool bWritten =
            strInput.empty() || ::write(m_Input.hKept, strInput.data(), strInput.size()) ==
                                    static_cast<ssize_t>(strInput.size());
        CloseIfOpen(m_Input.hKept);
        return bWritten;
    }

    // exchange hands the handle over, so the destructor no longer closes it.
    int TakeKeptOutput() { return std::exchange(m_Output.hKept, -1); }
    int TakeKeptError() { return std::exchange(m_Error.hKept, -1); }

private:
    tagStreamEnds m_Input;
    tagStreamEnds m_Output;
    tagStreamEnds m_Error;
};
} // namespace

CTestProcess::~CTestProcess()
{
    Kill();
    CloseOutputs();
}

bool CTestProcess::Start(const tagTestProcessSetup& setup)
{
    // Refuses while an earlier child has not been reaped, and when there is no program to run.
    if ((m_nPid > 0 && !m_bReaped) || setup.Arguments.empty())
        return false;
    Forget();
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls until exec.
    std::vector<std::string> arguments = setup.Arguments;
    std::vector<std::string> environment = MergeEnvironment(setup.Environment);
    const std::vector<char*> argv = PointersTo(arguments);
    const std::vector<char*> envp = PointersTo(environment);
    const char* szDirectory =
        setup.strWorkingDirectory.empty() ? nullptr : setup.strWorkingDirectory.c_str();
    sigset_t noSignals;
    sigemptyset(&noSignals);
    CChildStreams streams;
    // Closed by a successful exec, so that the child is set up (its group
    // made) when Start returns; carries the error number of a failed one.
    int hExecStatus[2] = {-1, -1};
    // fork runs only when the streams and the status pipe were all made; otherwise nPid is -1.
    const pid_t nPid = streams.Open(setup) && ::pipe2(hExecStatus, O_CLOEXEC) == 0 ? ::fork() : -1;
    // In the child, the inherited signal mask is cleared so that the program starts with no signal
    // blocked.
    if (nPid == 0)
    {
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        // A group of its own lets Kill reach the child's descendants too. The gid is set before
        // the uid because a process that has dropped root may no longer change its group. nUserId
        // is used as both uid and gid.
        if ((!setup.bOwnGroup || ::setpgid(0, 0) == 0) && streams.MoveToStandardStreams() &&
            (szDirectory == nullptr || ::chdir(szDirectory) == 0) &&
            (setup.nUserId < 0 || (::setgid(static_cast<gid_t>(setup.nUserId)) == 0 &&
                                   ::setuid(static_cast<uid_t>(setup.nUserId)) == 0)))
            ::execve(argv[0], argv.data(), envp.data());
        // Reached only when a step or execve failed: the error number goes to the parent, then
        // exit 127.
        const int nError = errno;
        (void)!::write(hExecStatus[1], &nError, sizeof(nError));
        ::_exit(127);
    }
    // Closing the parent's copies makes the pipes report end of file once the child is gone, and
    // lets the read below return 0 once exec has closed the child's write end.
    streams.CloseChildEnds();
    CloseIfOpen(hExecStatus[1]);
    bool bExecuted = false;
    if (nPid > 0)
    {
        int nExecError = 0;
        ssize_t nRead;
        while ((nRead = ::read(hExecStatus[0], &nExecError, sizeof(nExecError))) < 0 &&
               errno == EINTR)
        {
        }
        // 0 bytes means exec succeeded. Error bytes from the child, or a read error other than
        // EINTR, count as failure.
        bExecuted = nRead == 0;
        // Kept even when exec failed, so that Kill below reaps the child that exited with 127.
        m_nPid = nPid;
    }
    CloseIfOpen(hExecStatus[0]);
    m_bOwnGroup = setup.bOwnGroup;
    m_hOut = streams.TakeKeptOutput();
    m_hErr = streams.TakeKeptError();
    if (bExecuted && streams.WriteInput(setup.strInput))
        return true;
    Kill();
    CloseOutputs();
    return false;
}

// No streams are redirected, so the child shares the test's handles. _exit skips exit handlers and
// destructors in the child. WEXITSTATUS sees only the low 8 bits of the function's result.
bool CTestProcess::Fork(const std::function<int()>& fnBody)
{
    if (m_nPid > 0 && !m_bReaped)
        return false;
    Forget();
    const pid_t nPid = ::fork();
    if (nPid == 0)
        ::_exit(fnBody());
    m_nPid = nPid > 0 ? nPid : -1;
    return nPid > 0;
}

// Each turn reaps without blocking, else pumps for up to 5 ms. After the reap, output is drained
// for at most kDrainLimit. It gives nothing on timeout, with no child, or when the exit code is
// unknown. A limit of 0 makes a single check.
std::optional<int> CTestProcess::Wait(std::chrono::milliseconds nLimit)
{
    if (m_nPid <= 0)
        return std::nullopt;
    const TClock::time_point deadline = TClock::now() + nLimit;
    for (;;)
    {
        if (Reap(false))
        {
            const TClock::time_point drainDeadline = TClock::now() + kDrainLimit;
            while ((m_hOut >= 0 || m_hErr >= 0) && TClock::now() < drainDeadline)
                Pump(20);
            CloseOutputs();
            return m_nExitCode;
        }
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (nLeft <= 0)
            return std::nullopt;
        Pump(static_cast<int>(std::min<long long>(nLeft, kWaitStepMs)));
    }
}

bool CTestProcess::IsRunning()
{
    // Wait(0) makes one check. After a reap this gives false.
    return !Wait(std::chrono::milliseconds(0)) && m_nPid > 0 && !m_bReaped;
}

// Watches standard output only. It gives false once that stream is closed (end of file, or output
// to a file) and the text has not appeared.
bool CTestProcess::WaitForOutput(const std::string& strText, std::chrono::milliseconds nLimit)
{
    const TClock::time_point deadline = TClock::now() + nLimit;
    while (m_strOut.find(strText) == std::string::npos)
    {
        if (m_hOut < 0 || TClock::now() >= deadline)
            return false;
        Pump(20);
    }
    return true;
}

void CTestProcess::Signal(int nSignal)
{
    if (m_nPid > 0 && !m_bReaped)
        ::kill(m_nPid, nSignal);
}

// The group is signalled first, then the leader, which may have left its group.
void CTestProcess::Kill()
{
    if (m_nPid <= 0)
        return;
    if (m_bOwnGroup)
        ::kill(-m_nPid, SIGKILL);
    // Once: later the group id may belong to someone else.
    m_bOwnGroup = false;
    if (m_bReaped)
        return;
    // Also the leader itself, should it have left its group. A killed child
    // cannot linger, so this wait needs no bound.
    ::kill(m_nPid, SIGKILL);
    Reap(true);
}

// With no pipes left, poll only sleeps. A negative handle in items is ignored by poll.
void CTestProcess::Pump(int nWaitMs)
{
    if (m_hOut < 0 && m_hErr < 0)
    {
        if (nWaitMs > 0)
            ::poll(nullptr, 0, nWaitMs);
        return;
    }
    pollfd items[2] = {{m_hOut, POLLIN, 0}, {m_hErr, POLLIN, 0}};
    if (::poll(items, 2, nWaitMs) <= 0)
        return;
    int* handles[2] = {&m_hOut, &m_hErr};
    std::string* buffers[2] = {&m_strOut, &m_strErr};
    for (int i = 0; i < 2; ++i)
    {
        if (items[i].fd < 0 || (items[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(*handles[i], buffer, sizeof(buffer));
        // At end of file, or on a read error other than EINTR, the stream is closed so that poll
        // no longer reports it.
        if (n > 0)
            buffers[i]->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            CloseIfOpen(*handles[i]);
    }
}

// With bBlock it waits until the child ends; EINTR is retried. 0 from waitpid means the child
// still runs.
bool CTestProcess::Reap(bool bBlock)
{
    if (m_bReaped)
        return true;
    int nStatus = 0;
    pid_t nDone;
    while ((nDone = ::waitpid(m_nPid, &nStatus, bBlock ? 0 : WNOHANG)) < 0 && errno == EINTR)
    {
    }
    if (nDone == 0)
        return false;
    // Below zero: no longer ours to reap; gone, with its exit code unknown.
    if (nDone == m_nPid)
        m_nExitCode = ExitCodeOf(nStatus);
    m_bReaped = true;
    return true;
}

// Kills and reaps any previous child first, so that the next Start or Fork begins from empty
// state.
void CTestProcess::Forget()
{
    Kill();
    CloseOutputs();
    m_nPid = -1;
    m_bReaped = false;
    m_nExitCode.reset();
    m_strOut.clear();
    m_strErr.clear();
}

void CTestProcess::CloseOutputs()
{
    CloseIfOpen(m_hOut);
    CloseIfOpen(m_hErr);
}

// Output and error go to pipes. They are copied even after a timeout, and the destructor then
// kills the child.
std::optional<int> RunToEnd(const std::vector<std::string>& Args, std::string* pOut,
                            std::string* pErr, std::chrono::milliseconds nLimit,
                            const std::string& strInput)
{
    CTestProcess process;
    if (!process.Start({.Arguments = Args, .strInput = strInput}))
        return std::nullopt;
    const std::optional<int> nExit = process.Wait(nLimit);
    if (pOut != nullptr)
        *pOut = process.Out();
    if (pErr != nullptr)
        *pErr = process.Err();
    return nExit;
}
