// A launcher whose start fails where nobody can close its window (offscreen):
// it says why on standard error, ends with exit code 1 and leaves the
// single-instance block free, so the next copy starts as the first copy
// instead of handing over to one that will never start anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/SharedMemory.h"
#include "startup/RegisterInstance.h"
#include "window/QuillmoorProcessFixture.h"

namespace
{
using namespace windowtest;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Each case starts one copy with a broken Quillmoor.ini under the offscreen display the fixture
// sets. After that copy ends, the fixture's three-server ini is written back and a second copy is
// started, to show the failed copy left nothing for it to hand over to.
TEST_F(ProcessTest, FailedStartOnAnUnattendedDisplayEndsAndLeavesTheBlocksFree)
{
    WriteServers("InitialState=1");
    const std::string strGoodIni =
        LauncherIni((BinDir() / "libquillmoor-fakenetblock.so").string());
    // The three ways to break the start are an empty GroupName, a start flow that declares
    // ServerCount=3 but names only two servers, and a library path that does not exist. strCause
    // is the piece of text the log must contain for each.
    struct
    {
        const char* szName;
        std::string strIni;
        std::vector<std::string> Arguments;
        std::string strCause;
    } const Cases[] = {
        {"Quillmoor.ini without GroupName",
         "[Network]\nBlockDllName=" + (BinDir() / "libquillmoor-fakenetblock.so").string() +
             "\nServerName=Launcher\n",
         {},
         "Quillmoor init failed: Quillmoor.ini: [Network] GroupName missing or empty"},
        {"a start flow without its last server",
         "[Network]\nBlockDllName=" + (BinDir() / "libquillmoor-fakenetblock.so").string() +
             "\nServerName=Launcher\nGroupName=Zone1\n[StartFlow]\nServerCount=3\n"
             "ServerName_0=Store\nServerName_1=Gate\n",
         {"-AutoLaunchClose"},
         "Quillmoor init failed: start flow: "},
        {"a library that is not there",
         LauncherIni((BinDir() / "libquillmoor-nosuchlibrary.so").string()),
         {"-AutoLaunch"},
         "libquillmoor-nosuchlibrary.so"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        m_Dir.Write("Quillmoor.ini", Case.strIni);
        // Launch appends the copy's standard output and error to a log of its own, so ReadLog
        // holds only this copy's lines.
        CQuillmoorProcess& Failed = Launch(Case.Arguments);
        EXPECT_EQ(Failed.Wait(kHandOverBound), std::optional<int>(1));
        const std::string strLog = Failed.ReadLog();
        EXPECT_THAT(strLog, HasSubstr(Case.strCause));
        EXPECT_THAT(strLog, HasSubstr("error: Quillmoor Init fail!!!"));
        EXPECT_THAT(strLog, HasSubstr("error: nobody can close the window on this display; "
                                      "ending with exit code 1"));
        // Both Missing and a block that is present but not held pass; only a block still held
        // would make the next copy defer.
        EXPECT_NE(ProbeSharedMemory(kInstanceBlockName), ESharedMemoryPresence::Held);

        // The next copy gets no switches, so it only has to reach "launch center initialised" on
        // the restored ini.
        m_Dir.Write("Quillmoor.ini", strGoodIni);
        CQuillmoorProcess& Next = Launch({});
        EXPECT_TRUE(Next.WaitForLog("launch center initialised", kHandOverBound)) << Next.ReadLog();
        EXPECT_THAT(Next.ReadLog(), HasSubstr("first copy"));
        EXPECT_THAT(Next.ReadLog(), testing::Not(HasSubstr("another copy runs")));
        // The instance block must now carry the next copy's pid, not one left over from the failed
        // copy.
        EXPECT_EQ(PeekInstanceWindow(kInstanceBlockName), Next.ProcessId());
        // It is killed so that the next case's failing copy also starts as a first copy.
        Next.Kill();
    }
}
} // namespace
