#include "launchserver/LaunchServerLife.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "flows/ServerState.h"
#include "launchserver/InboundPacketQueue.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/LaunchServerCheck.h"
#include "launchserver/LaunchServerLoop.h"
#include "launchserver/LaunchServerMachine.h"
#include "launchserver/LaunchServerNetwork.h"
#include "launchserver/LeftoverServer.h"

namespace quillmoor::launchserver
{
namespace
{
// Lets the network library's thread hand the last reports over before it is
// torn down.
constexpr std::chrono::milliseconds kLastReportGrace(100);

// Reads the file and logs its warnings and errors; the errors are returned too.
bool LoadAndLogConfig(const std::string& strConfigFile, tagLaunchServerConfig& config,
                      std::vector<std::string>& errors)
{
    std::vector<std::string> warnings;
    const bool bOk = LoadLaunchServerConfig(strConfigFile, config, errors, warnings);
    for (const std::string& strWarning : warnings)
        LogWarning(strWarning);
    for (const std::string& strError : errors)
        LogError(strError);
    return bOk;
}

// For a retry: the file's problems are logged as at start-up; the first is the answer.
bool ReadConfigAgain(const std::string& strConfigFile, tagLaunchServerConfig& config,
                     std::string& strProblem)
{
    std::vector<std::string> errors;
    if (LoadAndLogConfig(strConfigFile, config, errors))
        return true;
    strProblem = errors.empty() ? strConfigFile + ": cannot be read" : errors.front();
    if (errors.size() > 1)
        strProblem += " (and " + std::to_string(errors.size() - 1) + " more in its log)";
    return false;
}
} // namespace

bool LoadConfigToStart(const std::string& strConfigFile, tagLaunchServerConfig& config)
{
    std::vector<std::string> errors;
    const bool bConfigOk = LoadAndLogConfig(strConfigFile, config, errors);
    std::string strError;
    if (bConfigOk && !CheckNodeWouldListen(config, strError))
    {
        errors.push_back(strError);
        LogError(strError);
    }
    if (!errors.empty())
    {
        LogError(strConfigFile + ": " + std::to_string(errors.size()) +
                 (errors.size() == 1 ? " error" : " errors") + "; not starting");
        return false;
    }
    SetLogThreshold(config.nLogLevel);
    return true;
}

ELifeEnd RunLaunchServerLife(const std::string& strConfigFile, const tagLaunchServerConfig& config,
                             int hSignalFd)
{
    // Read before the leftover is stopped, which removes the run file.
    const tagLeftoverMarks leftover = ReadLeftoverMarks(config);
    // Before the network is opened: no launcher may hear WaitToStart while a
    // copy of the server is still running.
    switch (StopLeftoverServer(config, hSignalFd))
    {
    case ELeftoverOutcome::OtherOwner:
        return ELifeEnd::AlreadyRunning;
    case ELeftoverOutcome::ExitRequested:
        LogInfo(config.strFullName + ": ended");
        return ELifeEnd::Signal;
    case ELeftoverOutcome::Nothing:
    case ELeftoverOutcome::Stopped:
    case ELeftoverOutcome::StillThere:
        break;
    }

    CInboundPacketQueue queue;
    if (!queue.IsValid())
    {
        LogError(std::string("eventfd failed: ") + std::strerror(errno));
        return ELifeEnd::SystemFailed;
    }
    // The library finds its settings through the environment, read by its Initialize.
    if (!config.strBlockConfig.empty())
        ::setenv("QUILLMOOR_NETBLOCK_CONFIG", config.strBlockConfig.c_str(), 1);
    CLaunchServerNetwork network;
    std::string strError;
    if (!network.Open(config.strBlockDllName, config.strFullName, queue, strError))
    {
        LogError(strConfigFile + ": " + strError);
        return ELifeEnd::NetworkFailed;
    }
    bool bSignalled = false;
    {
        CLaunchServerMachine machine(config, &network);
        machine.SetConfigReader(
            [&strConfigFile](tagLaunchServerConfig& newConfig, std::string& strProblem) {
                return ReadConfigAgain(strConfigFile, newConfig, strProblem);
            });
        if (leftover.bCloseUnderway)
            machine.FinishInterruptedClose(CLaunchServerMachine::TClock::now());
        else if (leftover.bServerReady)
            machine.ReportLeftoverStopped(CLaunchServerMachine::TClock::now());
        LogInfo(config.strFullName + ": ready for commands; state " +
                GetServerStateName(machine.GetState()) + " (server: " + config.strCommand + ")");
        CLaunchServerLoop loop(machine, queue);
        loop.SetSignalFd(hSignalFd);
        loop.SetReapStrays(true);
        loop.Run();
        bSignalled = loop.WasSignalled();
    }
    std::this_thread::sleep_for(kLastReportGrace);
    network.Close();
    LogInfo(config.strFullName + ": ended");
    return bSignalled ? ELifeEnd::Signal : ELifeEnd::ExitCommand;
}
} // namespace quillmoor::launchserver
