// quillmoor-launchserver: starts, watches and closes one server process on
// the launcher's command.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/signalfd.h>
#include <unistd.h>

#include "cli/OptionParser.h"
#include "flows/ServerState.h"
#include "launchserver/ChildProcess.h"
#include "launchserver/KeyOwnerCheck.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/LaunchServerCheck.h"
#include "launchserver/LaunchServerConfig.h"
#include "launchserver/LaunchServerLife.h"
#include "platform/FileExists.h"

using namespace quillmoor::launchserver;

namespace
{
// The numeric values are the exit codes listed in kUsage, so a change here has to be made in the
// help text as well.
enum EExitCode
{
    ExitOk = 0,
    ExitConfig = 1,
    ExitUsage = 2,
    ExitNetwork = 3,
    ExitSystem = 4,
    ExitAlreadyRunning = 5,
};

// Printed to stdout for --help and to stderr after the error message when the command line cannot
// be parsed.
const char* const kUsage =
    "Usage: quillmoor-launchserver [--config FILE] [--check-config | --restart-on-exit]\n"
    "Starts, watches and closes one server process on the launcher's command.\n"
    "\n"
    "  -c, --config FILE   configuration file (default: LaunchServer.ini in the working "
    "directory)\n"
    "      --check-config  check the configuration and the network library's settings\n"
    "                      for this node, print what is wrong or what will run, and exit\n"
    "      --restart-on-exit  after a launcher's exit command, close the server and start\n"
    "                      again from FILE in this process, back in WaitToStart (for\n"
    "                      machines without systemd); a stop signal still ends it\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit codes: 0 ended on an exit command or SIGTERM/SIGINT (after closing its server),\n"
    "or the configuration is valid; 1 configuration error (also in the network library's\n"
    "settings for this node, and in FILE read again by --restart-on-exit); 2 bad command line;\n"
    "3 the network library could not be loaded or opened; 4 a system call failed;\n"
    "5 the launch server that wrote the run file still runs.\n";

// Defaults apply to whatever the command line leaves out; with no --config, the file is
// kLaunchServerIniFileName, looked up relative to the working directory.
struct tagOptions
{
    std::string strConfigFile = kLaunchServerIniFileName;
    bool bCheckConfig = false;
    bool bRestartOnExit = false;
    bool bHelp = false;
    bool bVersion = false;
};

// Returns false with strError set when the parser rejects the line or any operand is left over;
// otherwise fills options, with a repeated --config keeping the last value since the loop assigns
// in order.
bool ParseOptions(int argc, char** argv, tagOptions& options, std::string& strError)
{
    std::vector<quillmoor::cli::tagOptionRule> Rules = quillmoor::cli::StandardOptions();
    Rules.push_back({"config", 'c', true, "a file name"});
    Rules.push_back({"check-config", 0, false, ""});
    Rules.push_back({"restart-on-exit", 0, false, ""});
    quillmoor::cli::tagParsedCommandLine Parsed;
    if (!quillmoor::cli::ParseCommandLine({argv + 1, argv + argc}, Rules, Parsed, strError))
        return false;
    if (!Parsed.Operands.empty())
    {
        strError = quillmoor::cli::UnexpectedOperand(Parsed.Operands.front());
        return false;
    }
    // Help and version come from the shared standard-option rules rather than from the loop below,
    // so only the three launch-server options are matched by long name there.
    const quillmoor::cli::EStandardRequest eRequest = quillmoor::cli::FindStandardRequest(Parsed);
    options.bHelp = eRequest == quillmoor::cli::EStandardRequest::Help;
    options.bVersion = eRequest == quillmoor::cli::EStandardRequest::Version;
    for (const quillmoor::cli::tagParsedOption& Option : Parsed.Options)
    {
        if (Option.strLong == "config")
            options.strConfigFile = Option.strValue;
        else if (Option.strLong == "check-config")
            options.bCheckConfig = true;
        else if (Option.strLong == "restart-on-exit")
            options.bRestartOnExit = true;
    }
    return true;
}

// --check-config: the file's own problems are logged already; the network
// library's settings for this node are checked as well, once the node's name
// is known and its settings file can be found.
int CheckConfig(const std::string& strConfigFile, const tagLaunchServerConfig& config,
                bool bConfigOk)
{
    // Stays empty when the server name, group name or an existing BlockConfig file is missing, so
    // the network settings are then not checked and the result rests on bConfigOk alone.
    std::vector<std::string> problems;
    if (!config.strServerName.empty() && !config.strGroupName.empty() &&
        (config.strBlockConfig.empty() || FileExists(config.strBlockConfig)))
    {
        std::string strUser;
        // A negative result means no owner of the secret key was found; the settings are then
        // checked as the current user without any message.
        const int nOwner = FindKeyOwnerToActAs(config, strUser);
        CActingAsUser acting;
        std::string strError;
        // If switching to the owner fails, only a warning is logged and the check still runs as
        // the current user.
        if (nOwner >= 0 && acting.Become(static_cast<uid_t>(nOwner), strError))
            LogInfo("checking the network settings as " + strUser + " (uid " +
                    std::to_string(nOwner) +
                    "), the owner of the secret key: the launch server must run as that user");
        else if (nOwner >= 0)
            LogWarning(strError);
        problems = CheckNetworkSettings(config);
    }
    for (const std::string& strProblem : problems)
        LogError(strProblem);
    // Exit code 1 when either the file itself or the network settings for this node had a problem;
    // the summary below is printed only when both are clean.
    if (!bConfigOk || !problems.empty())
        return ExitConfig;
    std::printf("%s: valid; %s runs %s; run file %s\n%s\n%s\n", strConfigFile.c_str(),
                config.strFullName.c_str(), config.strCommand.c_str(), config.strRunFile.c_str(),
                DescribePlannedStart(config).c_str(), DescribeListening(config).c_str());
    return ExitOk;
}

// Both a launcher's exit command and a stop signal count as a normal end with code 0.
int ExitCodeOf(ELifeEnd eEnd)
{
    switch (eEnd)
    {
    case ELifeEnd::ExitCommand:
    case ELifeEnd::Signal:
        return ExitOk;
    case ELifeEnd::AlreadyRunning:
        return ExitAlreadyRunning;
    case ELifeEnd::NetworkFailed:
        return ExitNetwork;
    case ELifeEnd::SystemFailed:
        return ExitSystem;
    }
    // Reached only if eEnd holds a value outside the listed enumerators.
    return ExitSystem;
}
} // namespace

int main(int argc, char** argv)
{
    tagOptions options;
    std::string strError;
    // A parse error prints the message followed by the usage text on stderr and exits with 2,
    // before any configuration is read.
    if (!ParseOptions(argc, argv, options, strError))
    {
        std::fprintf(stderr, "quillmoor-launchserver: %s\n%s", strError.c_str(), kUsage);
        return ExitUsage;
    }
    // Help and version return before the configuration file is touched, so they work even without
    // one.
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
    // --check-config loads the file with its warnings and errors collected, logs them, and returns
    // without blocking signals or starting anything.
    if (options.bCheckConfig)
    {
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        const bool bConfigOk =
            LoadLaunchServerConfig(options.strConfigFile, config, errors, warnings);
        for (const std::string& strWarning : warnings)
            LogWarning(strWarning);
        for (const std::string& strConfigError : errors)
            LogError(strConfigError);
        return CheckConfig(options.strConfigFile, config, bConfigOk);
    }
    // Configuration failure here exits with 1 before any signal is blocked or any process is
    // started.
    if (!LoadConfigToStart(options.strConfigFile, config))
        return ExitConfig;

    // Before the network library starts any thread, so that every thread
    // inherits the mask and the signals reach only the signalfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // SIGHUP is blocked too, so instead of ending the process by default it is delivered through
    // the signalfd like the other two.
    sigaddset(&stopSignals, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    {
        LogError("cannot block SIGTERM, SIGINT and SIGHUP");
        return ExitSystem;
    }
    // Non-blocking so that draining the descriptor stops once it is empty; close-on-exec so the
    // server process started later does not inherit it.
    const int hSignalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (hSignalFd < 0)
    {
        LogError(std::string("signalfd failed: ") + std::strerror(errno));
        return ExitSystem;
    }
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with an error instead of
    // ending the launch server.
    std::signal(SIGPIPE, SIG_IGN);
    // Failure is only a warning: the launch server runs on without being a subreaper.
    if (!BecomeChildSubreaper())
        LogWarning(
            "cannot become a child subreaper; helpers a server leaves behind are reaped by init");

    // Each pass is one life of the launch server; only an exit command with --restart-on-exit
    // leads to another pass, and every other end closes the signalfd and returns that end's exit
    // code.
    for (;;)
    {
        const ELifeEnd eEnd = RunLaunchServerLife(options.strConfigFile, config, hSignalFd);
        if (eEnd != ELifeEnd::ExitCommand || !options.bRestartOnExit)
        {
            ::close(hSignalFd);
            return ExitCodeOf(eEnd);
        }
        LogInfo(config.strFullName + ": starting again from " + options.strConfigFile +
                " (--restart-on-exit)");
        // The reload starts from a default-constructed config rather than from the one the ended
        // life used.
        config = tagLaunchServerConfig();
        // A file that no longer loads ends the process with 1, as the help text states for a file
        // read again by --restart-on-exit.
        if (!LoadConfigToStart(options.strConfigFile, config))
        {
            ::close(hSignalFd);
            return ExitConfig;
        }
    }
}
