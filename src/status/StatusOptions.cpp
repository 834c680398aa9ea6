/*
 * Turns quillmoor-status's arguments into a tagStatusOptions in three passes. Defaults are set
 * first, then each option the command-line parser returns is applied in order, then the instance
 * name and the rules that tie options together are settled. An option given twice keeps its last
 * value, since each one overwrites its fields. Any failure puts a message naming the option in
 * strError and returns false at once, with Options partly filled. --help and --version return
 * right after the loop, before any cross-option check.
 */
#include "status/StatusOptions.h"

#include <cstdlib>

#include "cli/OptionParser.h"
#include "cli/SecondsOption.h"
#include "platform/SharedMemory.h"
#include "protocol/InstanceName.h"
#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"
#include "protocol/StartStateBlock.h"

namespace quillmoor::status
{
namespace
{
// The bounds of --interval in milliseconds, both ends accepted: 1 and 60000 pass, 0 and 60001 do
// not.
constexpr long kMinIntervalMs = 1;
constexpr long kMaxIntervalMs = 60000;

// Accepts only plain decimal digits, so a sign, a space or a fraction fails. The six-character cap
// keeps strtol far from overflow, and the range check does the rest: "000050" gives 50, while
// "999999" has six digits but fails the range. nMs is written only on success.
bool ParseMilliseconds(const std::string& strText, int32_t& nMs)
{
    if (strText.empty() || strText.size() > 6 ||
        strText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long nValue = std::strtol(strText.c_str(), nullptr, 10);
    if (nValue < kMinIntervalMs || nValue > kMaxIntervalMs)
        return false;
    nMs = static_cast<int32_t>(nValue);
    return true;
}

// "/NAME" as this system spells it is accepted too.
bool NormaliseBlockName(const std::string& strText, std::string& strBlockName,
                        std::string& strPosixName)
{
    // One leading slash is dropped, so "/name" and "name" give the same block. "/" alone leaves
    // nothing and fails, and "//name" keeps its second slash.
    std::string strName = strText;
    if (!strName.empty() && strName[0] == '/')
        strName.erase(0, 1);
    if (strName.empty())
        return false;
    // An empty platform name means the text cannot name a block here. Both outputs are written
    // only after every check passes, so on failure the caller's earlier names stay.
    const std::string strPosix = SharedMemoryPosixName(strName);
    if (strPosix.empty())
        return false;
    strBlockName = strName;
    strPosixName = strPosix;
    return true;
}
} // namespace

bool ParseStatusOptions(const std::vector<std::string>& Args, tagStatusOptions& Options,
                        std::string& strError, const char* szInstanceVariable)
{
    // Starts from the struct's defaults so nothing from an earlier call survives. Then it fills in
    // the machine-wide start-state and progress block names, which --block, --progress-block or
    // --instance may replace.
    Options = tagStatusOptions();
    Options.strBlockName = kStartStateBlockName;
    Options.strPosixName = SharedMemoryPosixName(Options.strBlockName);
    Options.strProgressBlockName = kProgressBlockName;
    Options.strProgressPosixName = SharedMemoryPosixName(Options.strProgressBlockName);
    // These flags record what was given explicitly. They decide below which defaults the instance
    // may replace and which checks apply.
    bool bHasInterval = false;
    bool bHasBlock = false;
    bool bHasProgressBlock = false;
    bool bHasInstance = false;
    std::string strInstanceOption;

    std::vector<cli::tagOptionRule> Rules = cli::StandardOptions();
    // The options whose value the loop below reads are the ones marked true in the third field;
    // only --quiet gets a short letter here.
    Rules.push_back({"json", 0, false, ""});
    Rules.push_back({"quiet", 'q', false, ""});
    Rules.push_back({"watch", 0, false, ""});
    Rules.push_back({"wait", 0, true, ""});
    Rules.push_back({"timeout", 0, true, ""});
    Rules.push_back({"interval", 0, true, ""});
    Rules.push_back({"block", 0, true, ""});
    Rules.push_back({"progress-block", 0, true, ""});
    Rules.push_back({"instance", 0, true, ""});
    Rules.push_back({"plot", 0, true, ""});
    cli::tagParsedCommandLine Parsed;
    if (!cli::ParseCommandLine(Args, Rules, Parsed, strError))
        return false;
    // quillmoor-status takes no operands: the first one found is named in the error.
    if (!Parsed.Operands.empty())
    {
        strError = cli::UnexpectedOperand(Parsed.Operands.front());
        return false;
    }

    for (const cli::tagParsedOption& Option : Parsed.Options)
    {
        // Options are told apart by their long name, so -q arrives here as --quiet.
        const std::string strOption = "--" + Option.strLong;
        const std::string& strValue = Option.strValue;
        if (strOption == "--help")
            Options.bHelp = true;
        else if (strOption == "--version")
            Options.bVersion = true;
        else if (strOption == "--json")
            Options.bJson = true;
        else if (strOption == "--quiet")
            Options.bQuiet = true;
        else if (strOption == "--watch")
            Options.bWatch = true;
        else if (strOption == "--wait")
        {
            // nWaitStage is filled by ParseLaunchStage, and bWait is set only once the stage
            // parses, so a bad --wait never turns waiting on.
            if (!ParseLaunchStage(strValue, Options.nWaitStage))
            {
                strError = "--wait: '" + strValue + "' is not a stage (" +
                           GetLaunchStageNameList() + ", or 0 to 5)";
                return false;
            }
            Options.bWait = true;
        }
        else if (strOption == "--timeout")
        {
            // Zero seconds is allowed here, so --timeout 0 is accepted.
            if (!cli::ParseSecondsOption(strValue, cli::EZeroSeconds::Allowed,
                                         Options.dTimeoutSeconds))
            {
                strError = "--timeout: '" + strValue +
                           "' is not a number of seconds (0 to 10000000, e.g. 30 or 0.5)";
                return false;
            }
            Options.bHasTimeout = true;
        }
        else if (strOption == "--interval")
        {
            if (!ParseMilliseconds(strValue, Options.nIntervalMs))
            {
                strError = "--interval: '" + strValue +
                           "' is not a number of milliseconds from 1 to 60000";
                return false;
            }
            bHasInterval = true;
        }
        else if (strOption == "--block")
        {
            // --block means reading exactly that block, so the launcher's own block beside the
            // default name stops counting.
            if (!NormaliseBlockName(strValue, Options.strBlockName, Options.strPosixName))
            {
                strError = "--block: '" + strValue + "' cannot name a shared-memory block";
                return false;
            }
            Options.bOwnBeside = false;
            bHasBlock = true;
        }
        else if (strOption == "--instance")
        {
            // The raw value is kept and weighed against the environment variable only after the
            // loop, so its place on the command line does not matter.
            bHasInstance = true;
            strInstanceOption = strValue;
        }
        else if (strOption == "--progress-block")
        {
            if (!NormaliseBlockName(strValue, Options.strProgressBlockName,
                                    Options.strProgressPosixName))
            {
                strError = "--progress-block: '" + strValue + "' cannot name a shared-memory block";
                return false;
            }
            bHasProgressBlock = true;
        }
        else if (strOption == "--plot")
        {
            // The file name is not checked here. "-" means standard output, and whether the file
            // can be written shows only when RunStatusPlot writes it.
            Options.bPlot = true;
            Options.strPlotFile = strValue;
        }
    }

    // Another start-state block comes from another launcher, whose progress
    // block is not the machine's: it is read only when named too.
    Options.bProgress = bHasProgressBlock || !bHasBlock;
    // Help and version need nothing else, so even a combination rejected below, such as --quiet
    // --watch, passes when --help is given.
    if (Options.bHelp || Options.bVersion)
        return true;
    // Settles the instance from --instance or szInstanceVariable, with the option winning. An
    // empty result means the launcher without an instance name.
    if (!protocol::ResolveInstanceName(bHasInstance, strInstanceOption, szInstanceVariable,
                                       Options.strInstance, strError))
        return false;
    if (!Options.strInstance.empty())
    {
        // The instance's launcher holds these instead; --block and
        // --progress-block still name exactly what they name.
        const protocol::tagInstanceNames Names = protocol::GetInstanceNames(Options.strInstance);
        // Each instance name replaces only a default. With --instance A --block B, the start-state
        // block is B, while the progress block is A's.
        if (!bHasBlock)
            NormaliseBlockName(Names.strStartStateBlock, Options.strBlockName,
                               Options.strPosixName);
        if (!bHasProgressBlock)
            NormaliseBlockName(Names.strProgressBlock, Options.strProgressBlockName,
                               Options.strProgressPosixName);
    }
    // Timing options only apply to a loop. When --timeout and --interval are both given without
    // either loop, the message names --timeout.
    if ((Options.bHasTimeout || bHasInterval) && !Options.bWait && !Options.bWatch)
    {
        strError = std::string(Options.bHasTimeout ? "--timeout" : "--interval") +
                   " needs --wait or --watch";
        return false;
    }
    if (Options.bQuiet && Options.bWatch)
    {
        strError = "--quiet and --watch do not go together";
        return false;
    }
    if (Options.bPlot && Options.bWatch)
    {
        strError = "--plot and --watch do not go together (--wait STAGE --plot FILE draws once the "
                   "stage is reached)";
        return false;
    }
    // bProgress is false only with --block and without --progress-block, where no progress block
    // would be read to draw from.
    if (Options.bPlot && !Options.bProgress)
    {
        strError = "--plot draws from the progress block: with --block, name it with "
                   "--progress-block";
        return false;
    }
    // Only standard output as the picture's target clashes with the start-state print; a real file
    // with --wait needs no --quiet.
    if (Options.bPlot && Options.strPlotFile == "-" && Options.bWait && !Options.bQuiet)
    {
        strError = "--plot - with --wait would print the start state and the picture together: "
                   "add --quiet";
        return false;
    }
    return true;
}

// The stage list and the default block names are spliced in from the same constants the parser
// uses, so the text follows them.
std::string GetStatusUsage()
{
    return "Usage: quillmoor-status [OPTIONS]\n"
           "Shows the stage and the servers' states that a running Quillmoor launcher publishes.\n"
           "\n"
           "  (no option)          show the start state once\n"
           "  --watch              print every change with a time stamp until the launcher ends\n"
           "  --wait STAGE         wait until the launcher is at STAGE or past it (a name in any\n"
           "                       letter case, or 0 to 5: " +
           GetLaunchStageNameList() +
           ")\n"
           "  --timeout SECONDS    give up --wait or --watch after this long (default: never)\n"
           "  --interval MS        how often --wait and --watch look (default 50)\n"
           "  --json               JSON: one object, or one object per line with --watch\n"
           "  -q, --quiet          print nothing on standard output; only the exit code tells\n"
           "  --block NAME         read exactly this block instead of " +
           std::string(kStartStateBlockName) + " (/dev/shm" + kStartStatePosixName +
           ",\n"
           "                       or this user's own beside it, " +
           kStartStatePosixName +
           ".uid<N>, where the\n"
           "                       launcher holds that one)\n"
           "  --progress-block NAME\n"
           "                       read the live progress from this block (default " +
           std::string(kProgressBlockName) +
           ",\n"
           "                       /dev/shm" +
           kProgressPosixName +
           "; with --block, only when given)\n"
           "  --instance NAME      read the launcher started with QUILLMOOR_INSTANCE=NAME: the\n"
           "                       blocks above with -NAME appended (default: "
           "$QUILLMOOR_INSTANCE;\n"
           "                       unset, the launcher without an instance name); the option\n"
           "                       wins over the variable\n"
           "  --plot FILE          draw the last road (every server's start and close, and what\n"
           "                       went wrong) as an SVG picture into FILE (- for standard\n"
           "                       output); with --wait, once the stage is reached\n"
           "  -h, --help           this text\n"
           "  -V, --version        the version\n"
           "\n"
           "--wait counts only a block of this user or root that no other user may write.\n"
           "\n"
           "Exit codes:\n"
           "  0  a launcher is running (--wait: stage reached; --watch: the launcher ended;\n"
           "     --plot: the picture is written)\n"
           "  1  internal error; --plot: FILE cannot be written\n"
           "  2  bad command line\n"
           "  3  the block was left behind by a launcher that has ended\n"
           "  4  there is no block\n"
           "  5  the block cannot be opened, or never held still long enough to read\n"
           "  6  --timeout ran out\n"
           "  7  --wait: the launcher ended before the stage was reached\n"
           "  8  --wait: the launcher's walk stands still, or a server it passed fell back,\n"
           "     and the stage will not be reached by itself\n"
           "  9  a launcher at StartOK marks servers degraded: they no longer run (instead of 0,\n"
           "     also for --wait)\n"
           " 10  --plot: the progress block holds no road yet (or is too old to hold one)\n"
           "  130, 143  stopped by SIGINT, SIGTERM\n";
}
} // namespace quillmoor::status
