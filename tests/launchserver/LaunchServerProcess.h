// The quillmoor-launchserver daemon that a test or benchmark runs on one
// configuration: a process group of its own, its log (standard error) in a file.
#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include "launchserver/LaunchServerFixture.h"
#include "support/TestProcess.h"

namespace quillmoor::launchserver::test
{
inline std::string GetLaunchServerProgram()
{
    return GetBinDir() + "/quillmoor-launchserver";
}

class CLaunchServerProcess : public CTestProcess
{
public:
    bool Start(const std::string& strConfigFile, const std::string& strLogFile,
               const std::string& strStdoutFile = "/dev/null")
    {
        return CTestProcess::Start(
            {.Arguments = {GetLaunchServerProgram(), "--config", strConfigFile},
             .strStdout = strStdoutFile,
             .strStderr = strLogFile,
             .bOwnGroup = true});
    }

    // Asked nicely first, so that it closes its server; what is left of its
    // group after the bound is killed.
    void Stop()
    {
        Signal(SIGTERM);
        Wait(std::chrono::seconds(10));
        Kill();
    }
};
} // namespace quillmoor::launchserver::test
