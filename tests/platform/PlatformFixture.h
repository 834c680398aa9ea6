// Small helpers of the platform tests: stderr capture,
// forked children and pipes, every wait bounded.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

#include "support/TempDir.h"

namespace platformtest
{
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Sends standard error to a file until Finish, which returns what was written.
class CStderrCapture
{
public:
    CStderrCapture();
    ~CStderrCapture();
    CStderrCapture(const CStderrCapture&) = delete;
    CStderrCapture& operator=(const CStderrCapture&) = delete;

    std::string Finish();

private:
    int m_hSaved = -1;
    int m_hFile = -1;
};

// A one-way pipe for single bytes between a test and its children.
class CPipe
{
public:
    CPipe();
    ~CPipe();
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    bool Send(char cByte);
    // The next byte, or -1 on end of file, error or when the wait limit passes.
    int Receive();
    void CloseRead();
    void CloseWrite();

private:
    int m_hRead = -1;
    int m_hWrite = -1;
};

// A forked child running a function whose result becomes its exit code. The
// child ends with _exit, so nothing of the parent's runs twice. Killed and
// reaped in the destructor if still there.
class CChildProcess
{
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Start(const std::function<int()>& fnBody);
    // Its exit code, or -1 when it died of a signal or outlasted the wait limit.
    int Wait();

private:
    pid_t m_nPid = -1;
};
} // namespace platformtest
