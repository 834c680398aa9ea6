/*
 * Test helpers for key files: the 32 bytes of a key line, and a key file written with a chosen
 * mode.
 */
#include "netblock/KeyFiles.h"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"

namespace netblocktest
{
std::string KeyBytes(const std::string& strText)
{
    std::string strKey, strError;
    EXPECT_TRUE(quillmoor::netblock::ParseCurveKeyText(strText, strKey, strError)) << strError;
    return strKey;
}

void WriteKeyFile(const std::string& strFile, const std::string& strText, mode_t nMode)
{
    std::ofstream(strFile, std::ios::binary | std::ios::trunc) << strText;
    // The mode is set by chmod after writing, so the umask cannot alter it.
    ASSERT_EQ(::chmod(strFile.c_str(), nMode), 0) << strFile;
}
} // namespace netblocktest
