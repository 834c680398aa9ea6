// Shared-memory blocks under names that no other test, nor another copy of
// the same test, uses; removed again by the test that made them.
#pragma once

#include <atomic>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/SharedMemory.h"

inline std::string MakeTestBlockName(const char* szTag)
{
    static std::atomic<int> nCounter{0};
    return std::string("qm_test_") + szTag + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(++nCounter);
}

inline void RemoveTestBlock(const std::string& strName)
{
    ::shm_unlink(SharedMemoryPosixName(strName).c_str());
}

// A fresh name, whose object goes when the test is done with it.
class CTestBlockName
{
public:
    explicit CTestBlockName(const char* szTag) : m_strName(MakeTestBlockName(szTag)) {}
    ~CTestBlockName() { RemoveTestBlock(m_strName); }
    CTestBlockName(const CTestBlockName&) = delete;
    CTestBlockName& operator=(const CTestBlockName&) = delete;

    const std::string& Get() const { return m_strName; }

private:
    std::string m_strName;
};
