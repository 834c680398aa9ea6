// One quillmoor launcher started by a test: in its own working directory,
// standard output and error appended to one log that the test reads, and
// optionally as another user. Killed and reaped when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestProcess.h"
#include "support/WaitFor.h"

class CQuillmoorProcess : public CTestProcess
{
public:
    // nUserId < 0: run as ourselves.
    bool Start(const std::filesystem::path& Program, const std::vector<std::string>& Arguments,
               const std::filesystem::path& WorkDir, const std::filesystem::path& LogFile,
               const std::vector<std::string>& ExtraEnvironment, int nUserId = -1)
    {
        m_LogFile = LogFile;
        std::vector<std::string> Args{Program.string()};
        Args.insert(Args.end(), Arguments.begin(), Arguments.end());
        return CTestProcess::Start({.Arguments = Args,
                                    .strStdout = LogFile.string(),
                                    .strStderr = LogFile.string(),
                                    .bAppend = true,
                                    .strWorkingDirectory = WorkDir.string(),
                                    .Environment = ExtraEnvironment,
                                    .nUserId = nUserId});
    }

    // The id the launcher publishes in the single-instance block.
    uint32_t ProcessId() const { return static_cast<uint32_t>(GetPid()); }

    std::string ReadLog() const
    {
        std::ifstream File(m_LogFile);
        std::stringstream Text;
        Text << File.rdbuf();
        return Text.str();
    }

    // Polls the log for a line piece; bounded.
    bool WaitForLog(const std::string& strPiece, std::chrono::milliseconds Bound) const
    {
        return WaitFor([&] { return ReadLog().find(strPiece) != std::string::npos; }, Bound,
                       std::chrono::milliseconds(25));
    }

private:
    std::filesystem::path m_LogFile;
};
