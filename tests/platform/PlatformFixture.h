// Small helpers of the platform tests: stderr capture and pipes between a
// test and the children it forks (support/TestProcess.h), every wait bounded.
#pragma once

#include <chrono>
#include <string>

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
} // namespace platformtest
