/*
 * Tests CPrivateRuntimeDir for the case where the named environment variable is unset or empty. It
 * then makes a fresh folder under the given root, with mode 0700 and owned by this user, and
 * points the variable at it. On destruction it restores the variable and removes the folder if the
 * folder is empty. If the variable is already set or the root is missing, it leaves everything
 * alone and reports an empty path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "startup/PrivateRuntimeDir.h"
#include "support/TempDir.h"

namespace
{

namespace fs = std::filesystem;

// A variable of the test's own: the real XDG_RUNTIME_DIR stays as it is.
constexpr const char* kVariable = "QUILLMOOR_TEST_RUNTIME_DIR";

// nullptr: unset.
void SetVariable(const char* szValue)
{
    if (szValue != nullptr)
        ::setenv(kVariable, szValue, 1);
    else
        ::unsetenv(kVariable);
}

TEST(PrivateRuntimeDir, MissingFolderIsMadeForOnlyThisUserAndGoesAfterwards)
{
    struct
    {
        const char* szName;
        const char* szBefore;
        mode_t nUmask;
    } const Cases[] = {
        {"unset", nullptr, 022},
        {"empty", "", 022},
        // Qt takes the folder only with exactly rwx for the owner.
        {"unset, umask without owner rights", nullptr, 0277},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        CTempDir Root("runtime");
        SetVariable(Case.szBefore);
        // umask applies to the whole process, so it is changed only around the constructor and put
        // back at once.
        const mode_t nOldUmask = ::umask(Case.nUmask);
        auto pRuntimeDir = std::make_unique<CPrivateRuntimeDir>(kVariable, Root.Path());
        ::umask(nOldUmask);

        const std::string strPath = pRuntimeDir->Path();
        ASSERT_FALSE(strPath.empty());
        ASSERT_NE(std::getenv(kVariable), nullptr);
        EXPECT_EQ(std::string(std::getenv(kVariable)), strPath);
        EXPECT_EQ(fs::path(strPath).parent_path(), fs::path(Root.Path()));
        struct stat Status
        {
        };
        ASSERT_EQ(::lstat(strPath.c_str(), &Status), 0);
        EXPECT_TRUE(S_ISDIR(Status.st_mode));
        // Even under umask 0277, which would strip the owner's write and search bits, the folder
        // ends with exactly 0700, so its mode does not depend on the umask.
        EXPECT_EQ(Status.st_mode & 07777, static_cast<mode_t>(0700));
        EXPECT_EQ(Status.st_uid, ::geteuid());
        EXPECT_TRUE(fs::is_empty(strPath));

        // Destroying the object must put the variable back as it was before and remove the folder.
        pRuntimeDir.reset();
        const char* szAfter = std::getenv(kVariable);
        if (Case.szBefore == nullptr)
            EXPECT_EQ(szAfter, nullptr);
        else
            EXPECT_EQ(std::string(szAfter != nullptr ? szAfter : "(unset)"), Case.szBefore);
        EXPECT_TRUE(fs::is_empty(Root.Path())) << "the folder must go";
    }
    ::unsetenv(kVariable);
}

TEST(PrivateRuntimeDir, FolderTheEnvironmentNamesIsLeftToQt)
{
    CTempDir Root("runtime");
    // Even a folder Qt will refuse: its warning is the one to see.
    SetVariable("/nonexistent/runtime");
    {
        const CPrivateRuntimeDir RuntimeDir(kVariable, Root.Path());
        // When the variable is already set, nothing is created and Path stays empty.
        EXPECT_TRUE(RuntimeDir.Path().empty());
        EXPECT_EQ(std::string(std::getenv(kVariable)), "/nonexistent/runtime");
    }
    EXPECT_EQ(std::string(std::getenv(kVariable)), "/nonexistent/runtime");
    EXPECT_TRUE(fs::is_empty(Root.Path()));
    ::unsetenv(kVariable);
}

TEST(PrivateRuntimeDir, NoPlaceForTheFolderChangesNothing)
{
    CTempDir Root("runtime");
    SetVariable(nullptr);
    {
        // Root.File("absent") names a folder that was never made, so there is nowhere to create
        // the runtime folder.
        const CPrivateRuntimeDir RuntimeDir(kVariable, Root.File("absent"));
        EXPECT_TRUE(RuntimeDir.Path().empty());
        EXPECT_EQ(std::getenv(kVariable), nullptr);
    }
    EXPECT_EQ(std::getenv(kVariable), nullptr);
}

// Whatever ended up in the folder stays: a shared temporary folder is never
// emptied blindly.
TEST(PrivateRuntimeDir, FolderThatIsNoLongerEmptyIsKept)
{
    CTempDir Root("runtime");
    SetVariable(nullptr);
    std::string strPath;
    {
        const CPrivateRuntimeDir RuntimeDir(kVariable, Root.Path());
        strPath = RuntimeDir.Path();
        ASSERT_FALSE(strPath.empty());
        std::ofstream(fs::path(strPath) / "socket") << "x";
    }
    // The variable is restored even when the folder has to stay.
    EXPECT_EQ(std::getenv(kVariable), nullptr);
    EXPECT_TRUE(fs::exists(fs::path(strPath) / "socket"));
}

} // namespace
