// quillmoor-launchserver: starts, watches and closes one server process on
// the launcher's command.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/OptionParser.h"
#include "flows/ServerState.h"
#include "launchserver/ChildProcess.h"
#include "launchserver/InboundPacketQueue.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/LaunchServerCheck.h"
#include "launchserver/LaunchServerConfig.h"
#include "launchserver/LaunchServerLoop.h"
#include "launchserver/LaunchServerMachine.h"
#include "launchserver/LaunchServerNetwork.h"
#include "launchserver/LeftoverServer.h"
#include "platform/FileExists.h"

using namespace quillmoor::launchserver;

namespace
{
enum EExitCode
{
    ExitOk = 0,
    ExitConfig = 1,
    ExitUsage = 2,
    ExitNetwork = 3,
    ExitSystem = 4,
    ExitAlreadyRunning = 5,
};

const char* const kUsage =
    "Usage: quillmoor-launchserver [--config FILE] [--check-config]\n"
    "Starts, watches and closes one server process on the launcher's command.\n"
    "\n"
    "  -c, --config FILE   configuration file (default: LaunchServer.ini in the working "
    "directory)\n"
    "      --check-config  check the configuration and the network library's settings\n"
    "                      for this node, print what is wrong or what will run, and exit\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit codes: 0 ended on an exit command or SIGTERM/SIGINT (after closing its server),\n"
    "or the configuration is valid; 1 configuration error (also in the network library's\n"
    "settings for this node); 2 bad command line;\n"
    "3 the network library could not be loaded or opened; 4 a system call failed;\n"
    "5 the launch server that wrote the run file still runs.\n";

struct tagOptions
{
    std::string strConfigFile = kLaunchServerIniFileName;
    bool bCheckConfig = false;
    bool bHelp = false;
    bool bVersion = false;
};

bool ParseOptions(int argc, char** argv, tagOptions& options, std::string& strError)
{
    std::vector<quillmoor::cli::tagOptionRule> Rules = quillmoor::cli::StandardOptions();
    Rules.push_back({"config", 'c', true, "a file name"});
    Rules.push_back({"check-config", 0, false, ""});
    quillmoor::cli::tagParsedCommandLine Parsed;
    if (!quillmoor::cli::ParseCommandLine({argv + 1, argv + argc}, Rules, Parsed, strError))
        return false;
    if (!Parsed.Operands.empty())
    {
        strError = quillmoor::cli::UnexpectedOperand(Parsed.Operands.front());
        return false;
    }
    const quillmoor::cli::EStandardRequest eRequest = quillmoor::cli::FindStandardRequest(Parsed);
    options.bHelp = eRequest == quillmoor::cli::EStandardRequest::Help;
    options.bVersion = eRequest == quillmoor::cli::EStandardRequest::Version;
    for (const quillmoor::cli::tagParsedOption& Option : Parsed.Options)
    {
        if (Option.strLong == "config")
            options.strConfigFile = Option.strValue;
        else if (Option.strLong == "check-config")
            options.bCheckConfig = true;
    }
    return true;
}

// --check-config: the file's own problems are logged already; the network
// library's settings for this node are checked as well, once the node's name
// is known and its settings file can be found.
int CheckConfig(const std::string& strConfigFile, const tagLaunchServerConfig& config,
                bool bConfigOk)
{
    std::vector<std::string> problems;
    if (!config.strServerName.empty() && !config.strGroupName.empty() &&
        (config.strBlockConfig.empty() || FileExists(config.strBlockConfig)))
        problems = CheckNetworkSettings(config);
    for (const std::string& strProblem : problems)
        LogError(strProblem);
    if (!bConfigOk || !problems.empty())
        return ExitConfig;
    std::printf("%s: valid; %s runs %s; run file %s\n%s\n%s\n", strConfigFile.c_str(),
                config.strFullName.c_str(), config.strCommand.c_str(), config.strRunFile.c_str(),
                DescribePlannedStart(config).c_str(), DescribeListening(config).c_str());
    return ExitOk;
}

// For a retry: the file's problems are logged as at start-up; the first is the answer.
bool ReadConfigAgain(const std::string& strConfigFile, tagLaunchServerConfig& config,
                     std::string& strProblem)
{
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    const bool bOk = LoadLaunchServerConfig(strConfigFile, config, errors, warnings);
    for (const std::string& strWarning : warnings)
        LogWarning(strWarning);
    for (const std::string& strError : errors)
        LogError(strError);
    if (bOk)
        return true;
    strProblem = errors.empty() ? strConfigFile + ": cannot be read" : errors.front();
    if (errors.size() > 1)
        strProblem += " (and " + std::to_string(errors.size() - 1) + " more in its log)";
    return false;
}

// Lets the network library's thread hand the last reports over before it is
// torn down.
constexpr std::chrono::milliseconds kLastReportGrace(100);
} // namespace

int main(int argc, char** argv)
{
    tagOptions options;
    std::string strError;
    if (!ParseOptions(argc, argv, options, strError))
    {
        std::fprintf(stderr, "quillmoor-launchserver: %s\n%s", strError.c_str(), kUsage);
        return ExitUsage;
    }
    if (options.bHelp)
    {
        std::fputs(kUsage, stdout);
        return ExitOk;
    }
    if (options.bVersion)
    {
        std::fputs(quillmoor::cli::VersionLine("quillmoor-launchserver").c_str(), stdout);
        return ExitOk;
    }

    tagLaunchServerConfig config;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    const bool bConfigOk = LoadLaunchServerConfig(options.strConfigFile, config, errors, warnings);
    for (const std::string& strWarning : warnings)
        LogWarning(strWarning);
    for (const std::string& strConfigError : errors)
        LogError(strConfigError);
    if (options.bCheckConfig)
        return CheckConfig(options.strConfigFile, config, bConfigOk);
    if (bConfigOk && !CheckNodeWouldListen(config, strError))
    {
        errors.push_back(strError);
        LogError(strError);
    }
    if (!errors.empty())
    {
        LogError(options.strConfigFile + ": " + std::to_string(errors.size()) +
                 (errors.size() == 1 ? " error" : " errors") + "; not starting");
        return ExitConfig;
    }
    SetLogThreshold(config.nLogLevel);

    // Before the network library starts any thread, so that every thread
    // inherits the mask and the signals reach only the signalfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    {
        LogError("cannot block SIGTERM, SIGINT and SIGHUP");
        return ExitSystem;
    }
    const int hSignalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (hSignalFd < 0)
    {
        LogError(std::string("signalfd failed: ") + std::strerror(errno));
        return ExitSystem;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!BecomeChildSubreaper())
        LogWarning(
            "cannot become a child subreaper; helpers a server leaves behind are reaped by init");

    // Read before the leftover is stopped, which removes the run file.
    const bool bCloseUnderway = WasCloseUnderway(config);
    // Before the network is opened: no launcher may hear WaitToStart while a
    // copy of the server is still running.
    switch (StopLeftoverServer(config, hSignalFd))
    {
    case ELeftoverOutcome::OtherOwner:
        return ExitAlreadyRunning;
    case ELeftoverOutcome::ExitRequested:
        LogInfo(config.strFullName + ": ended");
        return ExitOk;
    case ELeftoverOutcome::Nothing:
    case ELeftoverOutcome::Stopped:
    case ELeftoverOutcome::StillThere:
        break;
    }

    CInboundPacketQueue queue;
    if (!queue.IsValid())
    {
        LogError(std::string("eventfd failed: ") + std::strerror(errno));
        return ExitSystem;
    }
    // The library finds its settings through the environment, read by its Initialize.
    if (!config.strBlockConfig.empty())
        ::setenv("QUILLMOOR_NETBLOCK_CONFIG", config.strBlockConfig.c_str(), 1);
    CLaunchServerNetwork network;
    if (!network.Open(config.strBlockDllName, config.strFullName, queue, strError))
    {
        LogError(options.strConfigFile + ": " + strError);
        return ExitNetwork;
    }
    {
        CLaunchServerMachine machine(config, &network);
        machine.SetConfigReader(
            [&options](tagLaunchServerConfig& newConfig, std::string& strProblem) {
                return ReadConfigAgain(options.strConfigFile, newConfig, strProblem);
            });
        if (bCloseUnderway)
            machine.FinishInterruptedClose(CLaunchServerMachine::TClock::now());
        LogInfo(config.strFullName + ": ready for commands; state " +
                GetServerStateName(machine.GetState()) + " (server: " + config.strCommand + ")");
        CLaunchServerLoop loop(machine, queue);
        loop.SetSignalFd(hSignalFd);
        loop.SetReapStrays(true);
        loop.Run();
    }
    std::this_thread::sleep_for(kLastReportGrace);
    network.Close();
    ::close(hSignalFd);
    LogInfo(config.strFullName + ": ended");
    return ExitOk;
}
