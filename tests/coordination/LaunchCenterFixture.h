// Scaffolding for the launch center's tests: a private working directory with
// its own Quillmoor.ini, readers of the start-state block (here and in a
// process of its own), and a fixture that owns one center wired to the fake
// network library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coordination/LaunchCenter.h"
#include "protocol/StartStateBlock.h"
#include "support/TempDir.h"
#include "support/fakenetblock/FakeNetworkControl.h"

// Enters a fresh directory under the temp dir; leaves and removes it on destruction.
class CScopedWorkDir
{
public:
    CScopedWorkDir();
    ~CScopedWorkDir();
    CScopedWorkDir(const CScopedWorkDir&) = delete;
    CScopedWorkDir& operator=(const CScopedWorkDir&) = delete;

    const std::string& GetPath() const { return m_Dir.Path(); }
    void WriteFile(const std::string& strName, const std::string& strContent) const;

private:
    CTempDir m_Dir{"center"};
    std::string m_strPreviousDir;
};

void WriteTextFile(const std::string& strPath, const std::string& strContent);

// "[Network]" with the three keys; an empty value is written as "Key=".
std::string NetworkSection(const std::string& strBlockDllName, const std::string& strServerName,
                           const std::string& strGroupName);
// "[StartFlow]" or "[CloseFlow]" with ServerCount and one ServerName_i per name.
std::string FlowSection(const std::string& strSection, const std::vector<std::string>& names);
std::string LauncherIni(const std::string& strGroupName, const std::vector<std::string>& startNames,
                        const std::vector<std::string>& closeNames,
                        const std::string& strBlockDllName = CFakeNetworkControl::GetLibraryPath());

// The start-state block as a reader sees it.
struct tagStartStateImage
{
    int32_t nStage = -1;
    uint32_t nLength = 0;
    std::string TextArea; // all 1024 bytes

    std::string GetText() const { return TextArea.substr(0, nLength < 1024 ? nLength : 1024); }
    bool IsZeroFrom(std::size_t nOffset) const;
};

inline constexpr const char* kStartStateShmPath = "/dev/shm/_Quillmoor_StartState";

bool ParseStartState(const std::string& raw, tagStartStateImage& image);
// Reads the object straight from /dev/shm in this process.
::testing::AssertionResult ReadStartStateHere(tagStartStateImage& image);
// Reads it in a forked child that opens the object by name on its own.
::testing::AssertionResult ReadStartStateInOtherProcess(tagStartStateImage& image);

// True when a file of that path is mapped into this process (a loaded library).
bool IsMappedIntoProcess(const std::string& strPath);

std::string ReportBytes(int32_t nState);
std::string CommandBytes(uint8_t nCommand);

// One center per test, wired to the fake library; g_pLaunchCenter points at it
// so that the library's thread reaches it through the real callback.
class CLaunchCenterTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    void WriteIni(const std::string& strText)
    {
        m_WorkDir.WriteFile(kLauncherIniFileName, strText);
    }
    // Hands a packet to the fake, which calls the callback on its own thread; waits until it did.
    void Deliver(const std::string& strSender, const std::string& data);
    std::vector<tagFakeSentData> TakeSent() { return m_Fake.TakeSent(); }

    CScopedWorkDir m_WorkDir;
    CFakeNetworkControl m_Fake;
    std::unique_ptr<CLaunchCenter> m_pCenter;

private:
    CLaunchCenter* m_pSavedCenter = nullptr;
};

// Sent messages compare by peer and bytes; printed as peer:hex.
bool operator==(const tagFakeSentData& a, const tagFakeSentData& b);
void PrintTo(const tagFakeSentData& sent, std::ostream* pStream);

// Quillmoor.ini texts and the center's failure lines, shared by the start-up tests.
// Lines the center wrote to the debug output while f ran.
template <typename F> inline std::vector<std::string> InitFailureLines(F f)
{
    ::testing::internal::CaptureStderr();
    f();
    const std::string strOutput = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    while (nStart < strOutput.size())
    {
        std::size_t nEnd = strOutput.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strOutput.size();
        const std::string strLine = strOutput.substr(nStart, nEnd - nStart);
        if (strLine.rfind("Quillmoor init failed: ", 0) == 0 ||
            strLine == "Create file mapping failed!")
            lines.push_back(strLine);
        nStart = nEnd + 1;
    }
    return lines;
}

inline std::string Substitute(std::string strText)
{
    const std::pair<std::string, std::string> replacements[] = {
        {"@FAKE@", CFakeNetworkControl::GetLibraryPath()},
        {"@NOQUERY@", CFakeNetworkControl::GetNoQueryLibraryPath()},
    };
    for (const auto& [strFrom, strTo] : replacements)
        for (std::size_t nPos; (nPos = strText.find(strFrom)) != std::string::npos;)
            strText.replace(nPos, strFrom.size(), strTo);
    return strText;
}

inline const std::string kGoodNetwork =
    "[Network]\nBlockDllName=@FAKE@\nServerName=Launcher\nGroupName=Zone1\n";
inline const std::string kGoodFlows =
    "[StartFlow]\nServerCount=3\nServerName_0=Store\nServerName_1=Gate\n"
    "ServerName_2=Worker\n"
    "[CloseFlow]\nServerCount=3\nServerName_0=Worker\nServerName_1=Gate\n"
    "ServerName_2=Store\n";
