// A program run by a test: its output collected through pipes, every wait
// bounded, and the process killed and reaped when the object goes, whatever
// the test did before.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class CChildProcess
{
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Args[0] is the program's path. strInput is written to its standard input,
    // which is then closed.
    bool Start(const std::vector<std::string>& Args, const std::string& strInput = std::string());

    // True once standard output holds strText, false at the deadline or when the
    // process has closed its output without it.
    bool WaitForOutput(const std::string& strText, std::chrono::milliseconds Timeout);

    // The exit code, or 128 + the signal that ended it; nothing when it still runs
    // at the deadline.
    std::optional<int> WaitForExit(std::chrono::milliseconds Timeout);

    void Signal(int nSignal);

    const std::string& Out() const { return m_strOut; }
    const std::string& Err() const { return m_strErr; }

private:
    // Reads what is ready on either pipe, waiting at most nWaitMs.
    void Pump(int nWaitMs);
    bool Reap(bool bBlock);

    pid_t m_nPid = -1;
    int m_hOut = -1;
    int m_hErr = -1;
    std::optional<int> m_nExit;
    std::string m_strOut;
    std::string m_strErr;
};

// Runs a program to its end (at most Timeout); the exit code, or nothing.
std::optional<int> RunToEnd(const std::vector<std::string>& Args, std::string* pOut,
                            std::string* pErr, std::chrono::milliseconds Timeout,
                            const std::string& strInput = std::string());
