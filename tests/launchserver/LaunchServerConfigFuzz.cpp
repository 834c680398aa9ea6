// libFuzzer target for the launch server's configuration: whatever the file
// holds, reading it gives a list of errors and warnings, never a crash, and a
// file that reads as valid holds values the launch server can run with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "launchserver/LaunchLog.h"
#include "launchserver/LaunchServerCheck.h"
#include "launchserver/LaunchServerConfig.h"

using namespace quillmoor::launchserver;

namespace
{
// One folder for the whole run: the file is rewritten for every input.
const std::string& GetConfigFile()
{
    static const std::string s_strFile = [] {
        static char s_szFolder[] = "/tmp/quillmoor-fuzz-launchserver-XXXXXX";
        if (::mkdtemp(s_szFolder) == nullptr)
            std::abort();
        std::atexit([] {
            std::remove((std::string(s_szFolder) + "/LaunchServer.ini").c_str());
            ::rmdir(s_szFolder);
        });
        return std::string(s_szFolder) + "/LaunchServer.ini";
    }();
    return s_strFile;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    SetLogThreshold(ELogLevel::Error);
    const std::string& strFile = GetConfigFile();
    std::FILE* pFile = std::fopen(strFile.c_str(), "wb");
    if (pFile == nullptr)
        std::abort();
    std::fwrite(pData, 1, nSize, pFile);
    std::fclose(pFile);

    tagLaunchServerConfig config;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    const bool bValid = LoadLaunchServerConfig(strFile, config, errors, warnings);
    if (bValid != errors.empty())
        std::abort();
    for (const std::string& strLine : errors)
        if (strLine.compare(0, strFile.size(), strFile) != 0)
            std::abort(); // every problem names the file
    if (bValid)
    {
        if (config.Arguments.empty() || config.nStartTimeout < 1 || config.nStartRetries < 0 ||
            config.nRetryDelay < 0 ||
            config.strFullName != config.strServerName + "@" + config.strGroupName)
            std::abort();
        DescribePlannedStart(config);
    }
    return 0;
}
