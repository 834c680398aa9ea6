/*
 * Tests the dynamic library wrappers against a test plugin. LoadDynamicLibrary returns a handle,
 * FindLibrarySymbol resolves only the exported function, and it gives null for an unknown name,
 * for the unexported name the test probes, and for a null name or handle. FreeDynamicLibrary
 * accepts null. A failed load returns null and writes the requested name in quotes to standard
 * error. The last test changes into the plugin's folder to show that a bare file name is not
 * looked up in the working directory, while a name starting with "./" is opened as written.
 */
#include "platform/DynamicLibrary.h"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/PlatformFixture.h"

using namespace platformtest;

namespace
{
using AnswerFunc = int (*)();

TEST(DynamicLibraryTest, LoadsThePluginAndFindsItsExportedFunction)
{
    HLIBRARY hLibrary = LoadDynamicLibrary(QUILLMOOR_TEST_PLUGIN_PATH);
    ASSERT_NE(hLibrary, nullptr);
    auto pfnAnswer =
        reinterpret_cast<AnswerFunc>(FindLibrarySymbol(hLibrary, "QuillmoorTestPluginAnswer"));
    ASSERT_NE(pfnAnswer, nullptr);
    EXPECT_EQ(pfnAnswer(), 42);
    EXPECT_EQ(FindLibrarySymbol(hLibrary, "NoSuchFunction"), nullptr);
    // The plugin defines this name, but the test expects it to stay invisible to lookup.
    EXPECT_EQ(FindLibrarySymbol(hLibrary, "QuillmoorTestPluginHidden"), nullptr);
    EXPECT_EQ(FindLibrarySymbol(hLibrary, nullptr), nullptr);
    EXPECT_EQ(FindLibrarySymbol(nullptr, "QuillmoorTestPluginAnswer"), nullptr);
    FreeDynamicLibrary(hLibrary);
}

TEST(DynamicLibraryTest, MissingFileGivesNullAndNamesTheFile)
{
    // The empty name is one of the cases, so the message must still quote it, as "".
    const std::vector<std::string> names = {"/nonexistent/libquillmoor-nothing.so",
                                            "libquillmoor-nothing.so", ""};
    for (const std::string& strName : names)
    {
        CStderrCapture capture;
        EXPECT_EQ(LoadDynamicLibrary(strName), nullptr) << strName;
        const std::string strOutput = capture.Finish();
        EXPECT_NE(strOutput.find("cannot load library \"" + strName + "\""), std::string::npos)
            << strOutput;
    }
    FreeDynamicLibrary(nullptr);
}

TEST(DynamicLibraryTest, NameWithoutSlashIsNotLookedUpInTheWorkingDirectory)
{
    const std::string strPath = QUILLMOOR_TEST_PLUGIN_PATH;
    const std::string strFolder = strPath.substr(0, strPath.rfind('/'));
    // getcwd returns null when the path does not fit in 4096 bytes. The ASSERT then stops the test
    // before chdir, so the directory is never changed without a saved way back.
    char szOldFolder[4096];
    ASSERT_NE(::getcwd(szOldFolder, sizeof(szOldFolder)), nullptr);
    ASSERT_EQ(::chdir(strFolder.c_str()), 0);

    CStderrCapture capture;
    HLIBRARY hBare = LoadDynamicLibrary(QUILLMOOR_TEST_PLUGIN_FILE);
    // The refused bare load reports to standard error; Finish collects that text and it is
    // dropped.
    capture.Finish();
    HLIBRARY hRelative = LoadDynamicLibrary(std::string("./") + QUILLMOOR_TEST_PLUGIN_FILE);
    // The old directory is restored right after the two loads, before any expectation, so later
    // tests run where they started.
    EXPECT_EQ(::chdir(szOldFolder), 0);

    EXPECT_EQ(hBare, nullptr) << "the working directory is not a library search folder";
    EXPECT_NE(hRelative, nullptr) << "a path with a slash is opened as written";
    FreeDynamicLibrary(hBare);
    FreeDynamicLibrary(hRelative);
}
} // namespace
