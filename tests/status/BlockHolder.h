// Start-state blocks under test names, held the way a launcher holds one:
// by this test process, or by a child process that can end on cue.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

#include "platform/SharedMemory.h"
#include "support/TestBlockName.h"

inline constexpr uint32_t kStartStateTestBlockSize = 1032;

// Held by this process from construction until Release or destruction.
class CHeldBlock
{
public:
    explicit CHeldBlock(const std::string& strName, uint32_t nSize = kStartStateTestBlockSize);
    ~CHeldBlock();
    CHeldBlock(const CHeldBlock&) = delete;
    CHeldBlock& operator=(const CHeldBlock&) = delete;

    bool IsOpen() const { return m_pView != nullptr; }
    // The whole image, as many bytes as the block holds.
    void Write(const std::string& strBlock);
    // Bytes at an offset, for writes done in steps as a careful writer does them.
    void WriteAt(uint32_t nOffset, const std::string& strBytes);
    void Release();

private:
    uint32_t m_nSize;
    HSHAREDMEMORY m_hBlock = nullptr;
    void* m_pView = nullptr;
};

// Held by a forked child, which writes each image the test sends and ends when
// told to (or is killed when the object goes).
class CChildHolder
{
public:
    CChildHolder() = default;
    ~CChildHolder();
    CChildHolder(const CChildHolder&) = delete;
    CChildHolder& operator=(const CChildHolder&) = delete;

    // True once the child holds the block with strFirstBlock written.
    bool Start(const std::string& strName, const std::string& strFirstBlock);
    // True once the child has written it.
    bool Write(const std::string& strBlock);
    // Ends the child and reaps it; true when it ended by itself with code 0.
    bool End();

private:
    bool WaitForAck();

    pid_t m_nPid = -1;
    int m_hCommand = -1;
    int m_hAck = -1;
};
