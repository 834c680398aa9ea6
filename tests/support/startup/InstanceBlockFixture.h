// A single-instance block of the test's own, so tests may run side by side
// with each other and with a real launcher: a name per test, blocks that
// another holder keeps with chosen bytes, and nothing left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "platform/SharedMemory.h"

class CInstanceBlockFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int s_nCounter = 0;
        m_strName = "Global\\_QuillmoorTest_" + std::to_string(::getpid()) + "_" +
                    std::to_string(++s_nCounter);
    }
    void TearDown() override
    {
        for (HSHAREDMEMORY hBlock : m_Held)
            CloseSharedMemory(hBlock);
        m_Held.clear();
        ::shm_unlink(SharedMemoryPosixName(m_strName).c_str());
    }

    // Another holder of the block, with the given size and first 4 bytes.
    void HoldBlock(uint32_t nSize, const unsigned char* pBytes)
    {
        bool bExisted = false;
        HSHAREDMEMORY hBlock = CreateSharedMemory(m_strName, nSize, bExisted);
        ASSERT_NE(hBlock, nullptr);
        m_Held.push_back(hBlock);
        void* pView = MapSharedMemoryView(hBlock, nSize);
        ASSERT_NE(pView, nullptr);
        std::memcpy(pView, pBytes, nSize < 4 ? nSize : 4);
        UnmapSharedMemoryView(pView, nSize);
    }

    // The same with nValue as the launcher writes it (as far as nSize allows).
    void HoldBlockWith(uint32_t nValue, uint32_t nSize = 4)
    {
        const unsigned char Bytes[4] = {
            static_cast<unsigned char>(nValue), static_cast<unsigned char>(nValue >> 8),
            static_cast<unsigned char>(nValue >> 16), static_cast<unsigned char>(nValue >> 24)};
        HoldBlock(nSize, Bytes);
    }

    std::string RawBytes()
    {
        unsigned char Bytes[4] = {};
        EXPECT_EQ(ReadSharedMemory(m_strName, Bytes, 4), 4);
        return std::string(reinterpret_cast<char*>(Bytes), 4);
    }

    std::string m_strName;
    std::vector<HSHAREDMEMORY> m_Held;
};
