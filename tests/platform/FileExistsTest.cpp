/*
 * Checks FileExists in a temporary folder holding a regular file, a subfolder, a FIFO, a symbolic
 * link to the file and a link to a target that was never created. Only the regular file and the
 * link that resolves to it count as existing. A folder, a FIFO, a dangling link, a missing name,
 * the empty path and a path with an embedded NUL all give false.
 */
#include "platform/FileExists.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"

using namespace platformtest;

namespace
{
struct tagFileCase
{
    const char* m_szWhat;
    std::string m_strPath;
    bool m_bExpected;
};

TEST(FileExistsTest, TrueOnlyForARegularFile)
{
    CTempDir tempDir;
    const std::string strFile = tempDir.Write("Quillmoor.ini", "[Network]\n");
    const std::string strFolder = tempDir.Path() + "/folder";
    ASSERT_EQ(::mkdir(strFolder.c_str(), 0755), 0);
    const std::string strFifo = tempDir.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0644), 0);
    const std::string strLink = tempDir.Path() + "/link";
    ASSERT_EQ(::symlink(strFile.c_str(), strLink.c_str()), 0);
    const std::string strDangling = tempDir.Path() + "/dangling";
    ASSERT_EQ(::symlink((tempDir.Path() + "/gone").c_str(), strDangling.c_str()), 0);

    // The embedded NUL case starts with the real file's full path, so a check that stopped at the
    // zero byte would wrongly find the file.
    const std::vector<tagFileCase> cases = {
        {"regular file", strFile, true},
        {"link to a regular file", strLink, true},
        {"folder", strFolder, false},
        {"fifo", strFifo, false},
        {"dangling link", strDangling, false},
        {"missing", tempDir.Path() + "/missing.ini", false},
        {"empty", "", false},
        {"embedded NUL", strFile + std::string("\0.bak", 5), false},
    };
    // m_szWhat names the failing case in the test output.
    for (const tagFileCase& fileCase : cases)
        EXPECT_EQ(FileExists(fileCase.m_strPath), fileCase.m_bExpected) << fileCase.m_szWhat;
}
} // namespace
