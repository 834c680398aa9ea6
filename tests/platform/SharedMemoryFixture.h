// The shared-memory tests' fixture: names unique to this process that are
// removed after each test, and a look at the objects under /dev/shm.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"
#include "platform/SharedMemory.h"
#include "support/TestProcess.h"

namespace platformtest
{
// Names unique per process and test, so the suite can run beside other copies of itself.
inline std::string UniqueName()
{
    static std::atomic<int> s_nCounter{0};
    return "Global\\_QuillmoorPlatformTest_" + std::to_string(::getpid()) + "_" +
           std::to_string(++s_nCounter);
}

struct tagObjectState
{
    bool m_bExists = false;
    off_t m_nSize = 0;
    mode_t m_nMode = 0;
};

inline tagObjectState StatObject(const std::string& strName)
{
    tagObjectState state;
    struct stat info;
    const std::string strPath = "/dev/shm" + SharedMemoryPosixName(strName);
    if (::stat(strPath.c_str(), &info) == 0)
    {
        state.m_bExists = true;
        state.m_nSize = info.st_size;
        state.m_nMode = info.st_mode & 07777;
    }
    return state;
}

inline bool AllZero(const void* pData, std::size_t nSize)
{
    const auto* pBytes = static_cast<const unsigned char*>(pData);
    for (std::size_t i = 0; i < nSize; ++i)
        if (pBytes[i] != 0)
            return false;
    return true;
}

class SharedMemoryTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (const std::string& strName : m_Names)
        {
            const std::string strPosixName = SharedMemoryPosixName(strName);
            if (!strPosixName.empty())
                ::shm_unlink(strPosixName.c_str());
        }
    }

    std::string NewName()
    {
        m_Names.push_back(UniqueName());
        return m_Names.back();
    }

    // The presence as seen by another process, which holds nothing of ours.
    static ESharedMemoryPresence ProbeFromChild(const std::string& strName)
    {
        CTestProcess child;
        if (!child.Fork([&] { return static_cast<int>(ProbeSharedMemory(strName)); }))
            return static_cast<ESharedMemoryPresence>(-1);
        return static_cast<ESharedMemoryPresence>(child.Wait(kWaitLimit).value_or(-1));
    }

    std::vector<std::string> m_Names;
};
} // namespace platformtest
