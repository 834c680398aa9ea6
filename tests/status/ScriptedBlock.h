// A block read through a script: each read hands out the next copy, as a
// block that a writer changes between two reads would; "!" stands for a read
// that fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "status/StartStateReader.h"

class CScriptedBlock
{
public:
    // bLastRepeats: the last copy stands for good; otherwise reading past it is a failure.
    explicit CScriptedBlock(std::vector<std::string> Copies, bool bLastRepeats = false)
        : m_Copies(std::move(Copies)), m_bLastRepeats(bLastRepeats)
    {
    }

    quillmoor::status::FReadBlock Reader()
    {
        return [this](unsigned char* pBuffer, uint32_t nSize) -> int64_t {
            if (m_nReads >= m_Copies.size() && !m_bLastRepeats)
                ADD_FAILURE() << "read more often than scripted";
            const std::string& strCopy = m_Copies[std::min(m_nReads, m_Copies.size() - 1)];
            ++m_nReads;
            if (strCopy == "!")
                return -1;
            const std::size_t nCount = std::min<std::size_t>(strCopy.size(), nSize);
            std::memcpy(pBuffer, strCopy.data(), nCount);
            return static_cast<int64_t>(nCount);
        };
    }

    std::size_t m_nReads = 0;

private:
    std::vector<std::string> m_Copies;
    bool m_bLastRepeats;
};
