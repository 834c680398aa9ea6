// The command line of quillmoor-ctl: a subcommand, then its options and names.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::ctl
{
enum class ECtlCommand
{
    None, // only with -h or -V
    Check,
    Status,
    Close,
    Exit,
    Retry,
};

inline constexpr const char* kDefaultConfigFile = "Quillmoor.ini";
inline constexpr const char* kDefaultNodeName = "Operator";

struct tagCtlOptions
{
    ECtlCommand eCommand = ECtlCommand::None;
    std::string strConfigFile = kDefaultConfigFile;
    bool bHasConfig = false;
    std::string strInstance; // empty: no instance name, the working directory's group
    std::string strNodeName = kDefaultNodeName;
    double dTimeoutSeconds = 0; // the subcommand's default unless bHasTimeout
    bool bHasTimeout = false;
    bool bJson = false;
    bool bWatch = false;
    bool bAll = false;
    bool bExit = false;
    bool bVerbose = false;
    std::vector<std::string> Names; // close, exit, retry, status: the servers named
    bool bHelp = false;
    bool bVersion = false;
};

// Args without the program name. False with a message that names the option or operand.
// szInstanceVariable: QUILLMOOR_INSTANCE's value, null when unset; --instance wins.
bool ParseCtlOptions(const std::vector<std::string>& Args, tagCtlOptions& Options,
                     std::string& strError, const char* szInstanceVariable = nullptr);

// How long one wait may last when --timeout is not given: asking every server
// at once, or one server's close or exit.
double DefaultTimeoutSeconds(ECtlCommand eCommand);

const char* GetCommandName(ECtlCommand eCommand);

std::string GetCtlUsage();
} // namespace quillmoor::ctl
