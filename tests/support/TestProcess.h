// A program or a forked copy of the test that a test runs: every wait has a
// bound, and whatever still runs when the object goes (its whole process
// group, when it has one of its own) is killed and reaped, so that no test
// hangs on a child or leaves one behind.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct tagTestProcessSetup
{
    std::vector<std::string> Arguments{}; // [0]: the program's path; PATH is not searched
    std::string strInput{};               // on standard input, then end of file; a few KiB at most
    // Files for standard output and error (both may name the same one), emptied
    // first unless bAppend. Empty: kept, for Out() and Err().
    std::string strStdout{};
    std::string strStderr{};
    bool bAppend = false;
    std::string strWorkingDirectory{};      // empty: the test's
    std::vector<std::string> Environment{}; // "NAME=value", over the test's own
    bool bOwnGroup = false;                 // leads a process group that Kill ends as a whole
    int nUserId = -1;                       // runs as this user and group id (root only)
};

class CTestProcess
{
public:
    CTestProcess() = default;
    ~CTestProcess();
    CTestProcess(const CTestProcess&) = delete;
    CTestProcess& operator=(const CTestProcess&) = delete;

    // False when the program could not be run at all (no such file, a
    // working directory or output file that cannot be used). Once the
    // previous one has ended, an object can run another; what is left of the
    // previous one's group is killed first.
    bool Start(const tagTestProcessSetup& setup);
    // The child runs the function and ends with its result through _exit, so
    // that nothing of the test runs twice.
    bool Fork(const std::function<int()>& fnBody);

    // As started; still the same number once the process has been reaped.
    pid_t GetPid() const { return m_nPid; }

    // The exit code, or 128 + the signal that ended it, as a shell reports
    // it; nothing while it still runs at the limit (or was never started).
    std::optional<int> Wait(std::chrono::milliseconds nLimit);
    bool IsRunning();

    // True once the kept standard output holds the text; false at the limit
    // or when the output was closed without it.
    bool WaitForOutput(const std::string& strText, std::chrono::milliseconds nLimit);
    const std::string& Out() const { return m_strOut; }
    const std::string& Err() const { return m_strErr; }

    // To the process itself, while it has not been reaped.
    void Signal(int nSignal);
    // SIGKILL to the process and to its own group (there also after the leader
    // has ended: members it left behind), then reaps it.
    void Kill();

private:
    // Reads what is ready on the kept outputs, waiting at most nWaitMs.
    void Pump(int nWaitMs);
    bool Reap(bool bBlock);
    // Ends what is left of the last process and clears what was kept of it.
    void Forget();
    void CloseOutputs();

    pid_t m_nPid = -1;
    bool m_bOwnGroup = false;
    bool m_bReaped = false;
    std::optional<int> m_nExitCode;
    int m_hOut = -1;
    int m_hErr = -1;
    std::string m_strOut;
    std::string m_strErr;
};

// Runs a program to its end (at most nLimit) with its output kept; the exit
// code, or nothing when it had to be killed.
std::optional<int> RunToEnd(const std::vector<std::string>& Args, std::string* pOut,
                            std::string* pErr, std::chrono::milliseconds nLimit,
                            const std::string& strInput = std::string());
