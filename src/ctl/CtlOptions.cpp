/*
 * Turns quillmoor-ctl's arguments into a tagCtlOptions. ParseCtlOptions resets the options and
 * parses the standard options plus the tool's own. It checks each value as it goes and stops at
 * the first bad one. Unless -h or -V is given, it then resolves the instance name, reads the first
 * operand as the subcommand and keeps the rest as server names. CheckOptionFits rejects options
 * that do not suit the subcommand, and a missing --timeout takes the subcommand's default.
 * kCommands is the single table that ReadCommand and GetCommandName both read, so a subcommand's
 * name lives in one place.
 */
#include "ctl/CtlOptions.h"

#include <cstdlib>

#include "cli/OptionParser.h"
#include "cli/SecondsOption.h"
#include "netblock/NetBlockSettings.h"
#include "protocol/InstanceName.h"

namespace quillmoor::ctl
{
namespace
{
struct tagCommandName
{
    ECtlCommand eCommand;
    const char* szName;
};
// None has no entry, so no operand can select it and its name comes out empty.
constexpr tagCommandName kCommands[] = {
    {ECtlCommand::Check, "check"}, {ECtlCommand::Status, "status"}, {ECtlCommand::Close, "close"},
    {ECtlCommand::Exit, "exit"},   {ECtlCommand::Retry, "retry"},
};

// Matches exactly and case-sensitively; on no match eCommand is left unchanged and the caller
// reports the unknown word.
bool ReadCommand(const std::string& strText, ECtlCommand& eCommand)
{
    for (const auto& Command : kCommands)
        if (strText == Command.szName)
        {
            eCommand = Command.eCommand;
            return true;
        }
    return false;
}

// Which option goes with which subcommands; an empty text when it fits.
std::string CheckOptionFits(const tagCtlOptions& Options)
{
    // The checks run in a fixed order and the first that fails is the message. For example, "retry
    // --all" is told it takes names rather than that --all goes with close and exit.
    const ECtlCommand e = Options.eCommand;
    const std::string strCommand = GetCommandName(e);
    // --json is only checked against the subcommand here; --json together with --watch under
    // status passes.
    if (Options.bJson && e != ECtlCommand::Check && e != ECtlCommand::Status)
        return "--json goes with check and status, not with " + strCommand;
    if (Options.bWatch && e != ECtlCommand::Status)
        return "--watch goes with status, not with " + strCommand;
    if (Options.bExit && e != ECtlCommand::Close)
        return "--exit goes with close, not with " + strCommand;
    // retry is checked before the general --all rule below, which would otherwise accept --all
    // because retry takes names.
    if (e == ECtlCommand::Retry && Options.bAll)
        return "retry takes the servers' names, not --all: name the ones to try again";
    if (e == ECtlCommand::Retry && Options.Names.empty())
        return "retry needs the names of the servers to try again";
    // For these three, exactly one of --all or names must be given, checked by the last two tests.
    const bool bTakesNames =
        e == ECtlCommand::Close || e == ECtlCommand::Exit || e == ECtlCommand::Retry;
    if (Options.bAll && !bTakesNames)
        return "--all goes with close and exit, not with " + strCommand;
    // status asks the servers named, or every one without names.
    if (!bTakesNames && e != ECtlCommand::Status && !Options.Names.empty())
        return cli::UnexpectedOperand(Options.Names.front());
    if (bTakesNames && Options.bAll && !Options.Names.empty())
        return "give --all or the servers' names, not both";
    if (bTakesNames && !Options.bAll && Options.Names.empty())
        return strCommand + " needs --all or the names of the servers";
    return {};
}
} // namespace

// Linear search of kCommands; ECtlCommand::None, which has no entry, yields an empty text.
const char* GetCommandName(ECtlCommand eCommand)
{
    for (const auto& Command : kCommands)
        if (Command.eCommand == eCommand)
            return Command.szName;
    return "";
}

// Close and exit apply this limit to each server in turn, so --all over three servers may take up
// to 90 s in all.
double DefaultTimeoutSeconds(ECtlCommand eCommand)
{
    // A launch server's default StopTimeout is 10 s before SIGKILL, and reaping follows.
    if (eCommand == ECtlCommand::Close || eCommand == ECtlCommand::Exit)
        return 30;
    // One answer, but worth more than one try of the link: a listener that still
    // holds this node's last connection refuses the next for the library's
    // RetryRefusedMs (5 s).
    return eCommand == ECtlCommand::Retry ? 15 : 5;
}

// The order matters: options first, then help and version, then the instance name, then the
// subcommand. A bad option is therefore reported before a missing subcommand, and "-h" alone
// succeeds.
bool ParseCtlOptions(const std::vector<std::string>& Args, tagCtlOptions& Options,
                     std::string& strError, const char* szInstanceVariable)
{
    // Starts from the defaults each time, so no value from an earlier call or the caller leaks
    // into the result.
    Options = tagCtlOptions();
    bool bHasInstance = false;
    std::string strInstanceOption;
    // The standard options supply help and version, whose long names are matched below; the true
    // or false member says whether the option takes a value.
    std::vector<cli::tagOptionRule> Rules = cli::StandardOptions();
    Rules.push_back({"config", 'c', true, "a file name"});
    Rules.push_back({"name", 0, true, "a node name"});
    Rules.push_back({"timeout", 0, true, "a number of seconds"});
    Rules.push_back({"json", 0, false, ""});
    Rules.push_back({"watch", 0, false, ""});
    Rules.push_back({"all", 0, false, ""});
    Rules.push_back({"exit", 0, false, ""});
    Rules.push_back({"verbose", 'v', false, ""});
    Rules.push_back({"instance", 0, true, "an instance name"});
    cli::tagParsedCommandLine Parsed;
    if (!cli::ParseCommandLine(Args, Rules, Parsed, strError))
        return false;

    for (const cli::tagParsedOption& Option : Parsed.Options)
    {
        const std::string& strLong = Option.strLong;
        const std::string& strValue = Option.strValue;
        if (strLong == "help")
            Options.bHelp = true;
        else if (strLong == "version")
            Options.bVersion = true;
        else if (strLong == "config")
        {
            // An empty value such as --config= is refused here, since the parser would otherwise
            // store it as the file name.
            if (strValue.empty())
            {
                strError = "--config needs a file name";
                return false;
            }
            // bHasConfig records that the file was chosen on the command line, since strConfigFile
            // always holds a name.
            Options.strConfigFile = strValue;
            Options.bHasConfig = true;
        }
        else if (strLong == "name")
        {
            // The node name is checked by the library's settings code, so a name accepted here is
            // one the library can open.
            if (!netblock::IsValidNodeName(strValue))
            {
                strError = "--name: '" + strValue +
                           "' is not a node name (1 to 255 bytes, no blanks, control characters "
                           "or any of , = : ; / \\ [ ] \" ' #)";
                return false;
            }
            Options.strNodeName = strValue;
        }
        else if (strLong == "timeout")
        {
            // Zero is refused, so a set timeout is always above 0; a later --timeout replaces an
            // earlier one.
            if (!cli::ParseSecondsOption(strValue, cli::EZeroSeconds::Refused,
                                         Options.dTimeoutSeconds))
            {
                strError = "--timeout: '" + strValue +
                           "' is not a number of seconds above 0 (e.g. 30 or 0.5)";
                return false;
            }
            // bHasTimeout keeps the value given here from being replaced by the subcommand's
            // default below.
            Options.bHasTimeout = true;
        }
        else if (strLong == "json")
            Options.bJson = true;
        else if (strLong == "watch")
            Options.bWatch = true;
        else if (strLong == "all")
            Options.bAll = true;
        else if (strLong == "exit")
            Options.bExit = true;
        else if (strLong == "verbose")
            Options.bVerbose = true;
        else if (strLong == "instance")
        {
            // Only remembered here: with the environment's value it is resolved after the loop,
            // and --instance wins when both are present.
            bHasInstance = true;
            strInstanceOption = strValue;
        }
    }
    // Help and version skip every later check, so "quillmoor-ctl --help bogus" succeeds without
    // looking at the operands or the instance name.
    if (Options.bHelp || Options.bVersion)
        return true;
    // Resolved before the subcommand is read, so a bad instance name is reported even when the
    // subcommand is missing too.
    if (!protocol::ResolveInstanceName(bHasInstance, strInstanceOption, szInstanceVariable,
                                       Options.strInstance, strError))
        return false;

    if (Parsed.Operands.empty())
    {
        strError = "no subcommand: give check, status, close, exit or retry";
        return false;
    }
    if (!ReadCommand(Parsed.Operands.front(), Options.eCommand))
    {
        strError = "unknown subcommand '" + Parsed.Operands.front() +
                   "' (check, status, close, exit or retry)";
        return false;
    }
    // Every operand after the subcommand is a server name, e.g. "close a b" gives Names {a, b};
    // CheckOptionFits then decides whether names fit.
    Options.Names.assign(Parsed.Operands.begin() + 1, Parsed.Operands.end());
    // An empty text means the combination fits; any other text is the error and is left in
    // strError.
    strError = CheckOptionFits(Options);
    if (!strError.empty())
        return false;
    // Applied only after the subcommand is known, because the default depends on it: 5 s for check
    // and status, 15 for retry, 30 for close and exit.
    if (!Options.bHasTimeout)
        Options.dTimeoutSeconds = DefaultTimeoutSeconds(Options.eCommand);
    return true;
}

std::string GetCtlUsage()
{
    // The exit codes listed here mirror ExitCode, so a change to one needs the same change to the
    // other.
    return "Usage: quillmoor-ctl SUBCOMMAND [OPTIONS] [NAME...]\n"
           "Asks the launch servers of a Quillmoor group directly, as the operator's own node\n"
           "on the network library, with or without a launcher running.\n"
           "\n"
           "Subcommands:\n"
           "  check                before pressing Start: no launcher runs here, every server\n"
           "                       reachable, its key accepted, and all waiting to be started\n"
           "                       (or all running)\n"
           "  status [NAME...]     every server's (or the named ones') state and round trip, and\n"
           "                       what its launch server tells of it: since when, status text,\n"
           "                       last failure; a launcher that runs here: its pid, stage, marks\n"
           "  close (--all|NAME...)  close what runs, in close-flow order, one after the other\n"
           "  exit (--all|NAME...)   tell the launch servers to end (a running server is closed\n"
           "                       first); under systemd they come back waiting to be started\n"
           "  retry NAME...        after a failed start is fixed: each launch server reads its\n"
           "                       configuration again and waits to be started (refused while\n"
           "                       its server runs); a launcher at Starting then starts it\n"
           "\n"
           "Options:\n"
           "  -c, --config FILE    the launcher's Quillmoor.ini (default: in the working "
           "directory)\n"
           "  --name NAME          this tool's node name (default: Operator), with its key in\n"
           "                       the library's KeyDir and listed in [Allow] of every server\n"
           "  --timeout SECONDS    the longest wait: for the answers (check, status; default 5;\n"
           "                       retry: 15),\n"
           "                       for each server to close or end (close, exit; default 30),\n"
           "                       the watch's length (status --watch; default: until Ctrl-C)\n"
           "  --json               check, status: JSON instead of text\n"
           "  --watch              status: print every change until --timeout or Ctrl-C\n"
           "  --all                close, exit: every server of both flows\n"
           "  --exit               close: then send the exit command to each launch server\n"
           "  --instance NAME      the group of the launcher started with "
           "QUILLMOOR_INSTANCE=NAME:\n"
           "                       Quillmoor.ini and NetBlock.ini from its working directory\n"
           "                       while it runs (default: $QUILLMOOR_INSTANCE; the option wins)\n"
           "  -v, --verbose        show the network library's own lines on standard error\n"
           "  -h, --help           this text\n"
           "  -V, --version        the version\n"
           "\n"
           "The library settings are read the library's way: $QUILLMOOR_NETBLOCK_CONFIG, else\n"
           "NetBlock.ini in the working directory.\n"
           "\n"
           "Exit codes:\n"
           "  0  check: ready to start, or already running; status: every server answered;\n"
           "     close: nothing of the selection runs any more; exit: every launch server\n"
           "     selected has ended (or did not run); retry: every one named is ready to start\n"
           "  1  internal error\n"
           "  2  bad command line, or a NAME that no flow holds\n"
           "  3  Quillmoor.ini or the library settings cannot be used, or the network library\n"
           "     cannot be loaded or the node opened\n"
           "  4  a server could not be asked or did not answer within --timeout\n"
           "  5  check: all answered, but the states or Quillmoor.ini keep the launcher from\n"
           "     starting; close: a server did not reach Closed within --timeout; retry: a\n"
           "     launch server refused (its server runs, or its configuration has errors)\n"
           "  6  check: a launcher runs on this machine (its pid and stage are shown); a copy\n"
           "     started now would only hand over to it: end it first (kill -TERM PID)\n"
           "  130, 143  stopped by SIGINT, SIGTERM\n";
}
} // namespace quillmoor::ctl
