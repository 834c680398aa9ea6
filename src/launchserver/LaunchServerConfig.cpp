/*
 * Loads the launch server's INI file into a tagLaunchServerConfig, checks every value and collects
 * each problem as a line of text instead of stopping at the first one. LoadLaunchServerConfig
 * resets the config and checks that the file can be opened and read whole. It then builds a
 * CConfigReader over the file and runs a key scan that warns about unknown or repeated names.
 * ReadNetwork, ReadServer, ReadReady and ReadLog then fill the fields in that order; ReadReady's
 * Delay check uses the StartTimeout that ReadServer has already set. Errors reach the caller's
 * vector through the reader, and warnings through a tagKeyScan pointer and WarnAboutShellLines.
 * Free helpers parse signal names, derive the default run file, fingerprint the text and compute
 * retry delays.
 */
#include "launchserver/LaunchServerConfig.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/CommandSplit.h"
#include "platform/AsciiCase.h"
#include "platform/FileExists.h"
#include "platform/IniFile.h"
#include "platform/IniFileText.h"
#include "platform/NearestName.h"

namespace quillmoor::launchserver
{
namespace
{
// These are the names passed to the reader. GetKnownKeys spells the same four sections on its own,
// so renaming one here also needs the change there, or its keys would be read but warned about as
// unknown.
const char* const kNetworkSection = "Network";
const char* const kServerSection = "Server";
const char* const kReadySection = "Ready";
const char* const kLogSection = "Log";

// One day in milliseconds (86,400,000) is the upper bound of every millisecond setting, and it
// fits easily in int32_t.
constexpr int32_t kMaxMilliseconds = 24 * 3600 * 1000;

// Every section and key the file may hold, as the docs spell them, for the
// warning about typing mistakes.
const std::map<std::string, std::vector<std::string>>& GetKnownKeys()
{
    // The map is built once, on the first call. Because std::map keeps its keys sorted, the
    // section list that ScanKey builds from it comes out in alphabetical order.
    static const std::map<std::string, std::vector<std::string>> kKnown = {
        {"Network", {"BlockDllName", "BlockConfig", "ServerName", "GroupName", "NotifyTimeout"}},
        {"Server",
         {"Command", "WorkingDirectory", "Output", "StartTimeout", "StopSignal", "StopTimeout",
          "RunFile", "StartRetries", "RetryDelay"}},
        {"Ready", {"Check", "Host", "Port", "Command", "Delay", "Interval"}},
        {"Log", {"Level"}},
    };
    return kKnown;
}

// The known name spelt like strName but for letter case, or empty.
std::string FindKnown(const std::string& strName, const std::vector<std::string>& names)
{
    // Both sides are folded to lower case before they are compared, and the known spelling is
    // returned. For example, "servername" gives "ServerName".
    for (const std::string& strKnown : names)
        if (FoldAsciiLowerCase(strKnown) == FoldAsciiLowerCase(strName))
            return strKnown;
    return std::string();
}

// " (did you mean X?)" when a known name is close enough to be what was meant.
std::string SuggestNearest(const std::string& strName, const std::vector<std::string>& known,
                           const char* szOpen, const char* szClose)
{
    // An empty result from FindNearestName means there is no suggestion, so the text stays empty.
    // szOpen and szClose wrap the name; sections pass "[" and "]" to get " (did you mean
    // [Server]?)".
    const std::string strNearest = FindNearestName(strName, known);
    return strNearest.empty()
               ? std::string()
               : std::string(" (did you mean ") + szOpen + strNearest + szClose + "?)";
}

// Holds the state shared by all ScanKey calls for one file. pWarnings points into the caller's
// warnings vector.
struct tagKeyScan
{
    std::string strFileName;
    std::set<std::string> Seen;
    std::vector<std::string>* pWarnings;
    // Unknown sections already named: one line for a section, not one per key.
    std::set<std::string> UnknownSections;
};

void ScanKey(tagKeyScan* pScan, const tagIniEntry& entry)
{
    // The location is built from the spelling as written in the file, not the canonical one.
    const std::string strWhere =
        pScan->strFileName + ": [" + entry.strSection + "] " + entry.strKey;
    const auto& known = GetKnownKeys();
    std::vector<std::string> sections;
    for (const auto& [strKnown, keys] : known)
        sections.push_back(strKnown);
    const std::string strSection = FindKnown(entry.strSection, sections);
    if (strSection.empty())
    {
        // insert().second is true only the first time a section name, as written, is met. So a
        // section such as [Foo] with five keys gives one warning, while [Foo] and [foo] are each
        // warned about.
        if (pScan->UnknownSections.insert(entry.strSection).second)
            pScan->pWarnings->push_back(pScan->strFileName + ": [" + entry.strSection +
                                        "]: unknown section, ignored with its keys" +
                                        SuggestNearest(entry.strSection, sections, "[", "]"));
        return;
    }
    const std::vector<std::string>& keys = known.at(strSection);
    const std::string strKey = FindKnown(entry.strKey, keys);
    if (strKey.empty())
        pScan->pWarnings->push_back(strWhere + ": unknown key, ignored" +
                                    SuggestNearest(entry.strKey, keys, "", ""));
    else if (!pScan->Seen.insert(strSection + '\n' + strKey).second)
        pScan->pWarnings->push_back(strWhere + ": given more than once, the first one counts");
}

// Wraps the parsed file and appends errors, as "file: [Section] Key: text", to a vector it holds
// by reference. That vector must outlive the reader.
class CConfigReader
{
public:
    CConfigReader(const std::string& strFileName, std::vector<std::string>& errors)
        : m_strFileName(strFileName), m_Ini(strFileName), m_Errors(errors)
    {
    }

    const TMemIniFile& GetIni() const { return m_Ini; }

    void AddError(const std::string& strSection, const std::string& strKey,
                  const std::string& strText)
    {
        m_Errors.push_back(m_strFileName + ": [" + strSection + "] " + strKey + ": " + strText);
    }

    // An absent key gives an empty string, with an error only when the key is required. A required
    // key that is present but blank reports "empty" rather than "missing"; an optional blank key
    // passes silently.
    std::string ReadText(const std::string& strSection, const std::string& strKey, bool bRequired)
    {
        if (!m_Ini.HasKey(strSection, strKey))
        {
            if (bRequired)
                AddError(strSection, strKey, "missing");
            return std::string();
        }
        const std::string strValue = m_Ini.ReadString(strSection, strKey, "");
        if (strValue.empty() && bRequired)
            AddError(strSection, strKey, "empty");
        return strValue;
    }

    // Every failure (required but missing, not a number, or out of range) adds one error and
    // returns nDefault, so later checks still see a valid value. For example, StartRetries=250
    // against 0..100 reports "250 is out of range (0 to 100)" and keeps the default. szUnit only
    // finishes the "not a whole number" text.
    int32_t ReadNumber(const std::string& strSection, const std::string& strKey, int32_t nDefault,
                       int32_t nMinimum, int32_t nMaximum, const char* szUnit,
                       bool bRequired = false)
    {
        if (!m_Ini.HasKey(strSection, strKey))
        {
            if (bRequired)
                AddError(strSection, strKey, "missing");
            return nDefault;
        }
        const std::string strValue = m_Ini.ReadString(strSection, strKey, "");
        int32_t nValue = 0;
        if (!ParseIniInteger(strValue, nValue))
        {
            AddError(strSection, strKey, "\"" + strValue + "\" is not a whole number" + szUnit);
            return nDefault;
        }
        if (nValue < nMinimum || nValue > nMaximum)
        {
            AddError(strSection, strKey,
                     std::to_string(nValue) + " is out of range (" + std::to_string(nMinimum) +
                         " to " + std::to_string(nMaximum) + ")");
            return nDefault;
        }
        return nValue;
    }

private:
    std::string m_strFileName;
    TMemIniFile m_Ini;
    std::vector<std::string>& m_Errors;
};

// stat follows symbolic links, so a link to a folder counts as a directory. Any stat failure gives
// false.
bool IsDirectory(const std::string& strPath)
{
    struct stat info
    {
    };
    return ::stat(strPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsExecutableFile(const std::string& strPath)
{
    return FileExists(strPath) && ::access(strPath.c_str(), X_OK) == 0;
}

// Finds the program the way posix_spawnp will: a name with a slash as it
// stands (relative to the working directory), any other along PATH.
bool FindProgram(const std::string& strProgram, const std::string& strWorkingDirectory)
{
    // A slash anywhere counts, as in "bin/server". Such a name is joined to WorkingDirectory when
    // one is set; otherwise it is taken relative to the launch server's own current directory.
    if (strProgram.find('/') != std::string::npos)
    {
        if (strProgram[0] == '/' || strWorkingDirectory.empty())
            return IsExecutableFile(strProgram);
        return IsExecutableFile(strWorkingDirectory + "/" + strProgram);
    }
    const char* szPath = std::getenv("PATH");
    std::string strPath = szPath != nullptr ? szPath : "/usr/local/bin:/usr/bin:/bin";
    std::size_t nStart = 0;
    // The loop runs while nStart <= size, so a trailing ':' yields one more, empty entry, and an
    // empty entry means ".". For PATH "/usr/bin:" it tries "/usr/bin/x" and then "./x". The loop
    // ends once nStart passes the end.
    while (nStart <= strPath.size())
    {
        std::size_t nEnd = strPath.find(':', nStart);
        if (nEnd == std::string::npos)
            nEnd = strPath.size();
        std::string strDirectory = strPath.substr(nStart, nEnd - nStart);
        if (strDirectory.empty())
            strDirectory = ".";
        if (IsExecutableFile(strDirectory + "/" + strProgram))
            return true;
        nStart = nEnd + 1;
    }
    return false;
}

// The chars are taken as unsigned, so bytes above 0x7f compare as 128 to 255 and are allowed.
// Control bytes below 0x20, DEL and space are rejected. The first bad byte decides which reason
// goes into strWhy.
bool IsPlainName(const std::string& strName, std::string& strWhy)
{
    for (unsigned char c : strName)
    {
        if (c == '@')
        {
            strWhy = "must not contain '@', which joins the name and the group";
            return false;
        }
        if (c < 0x20 || c == 0x7f || c == ' ')
        {
            strWhy = "must not contain blanks or control characters";
            return false;
        }
    }
    return true;
}

void ReadNetwork(CConfigReader& reader, const std::string& strFileName,
                 tagLaunchServerConfig& config)
{
    // Only a name containing a slash is checked for existence; a bare name is not checked here.
    config.strBlockDllName = reader.ReadText(kNetworkSection, "BlockDllName", true);
    if (config.strBlockDllName.find('/') != std::string::npos &&
        !FileExists(config.strBlockDllName))
        reader.AddError(kNetworkSection, "BlockDllName", "no such file: " + config.strBlockDllName);
    config.strBlockConfig = reader.ReadText(kNetworkSection, "BlockConfig", false);
    if (!config.strBlockConfig.empty())
    {
        // Like the library's own KeyDir: relative to the folder of the file that names it.
        const std::size_t nSlash = strFileName.rfind('/');
        if (config.strBlockConfig[0] != '/' && nSlash != std::string::npos)
            config.strBlockConfig = strFileName.substr(0, nSlash + 1) + config.strBlockConfig;
        if (!FileExists(config.strBlockConfig))
            reader.AddError(kNetworkSection, "BlockConfig",
                            "no such file: " + config.strBlockConfig);
    }
    config.strServerName = reader.ReadText(kNetworkSection, "ServerName", true);
    config.strGroupName = reader.ReadText(kNetworkSection, "GroupName", true);
    std::string strWhy;
    // Empty names are skipped because ReadText has already reported them as missing or empty.
    if (!config.strServerName.empty() && !IsPlainName(config.strServerName, strWhy))
        reader.AddError(kNetworkSection, "ServerName",
                        "\"" + config.strServerName + "\" " + strWhy);
    if (!config.strGroupName.empty() && !IsPlainName(config.strGroupName, strWhy))
        reader.AddError(kNetworkSection, "GroupName", "\"" + config.strGroupName + "\" " + strWhy);
    // This is built even when a part is empty; a missing GroupName gives "Store@", and the error
    // recorded above is what flags it.
    config.strFullName = config.strServerName + "@" + config.strGroupName;
    // The default is the reset struct's 600 s. The range runs from 1 s to 7 days (604,800 s).
    config.nNotifyTimeout = reader.ReadNumber(
        kNetworkSection, "NotifyTimeout", config.nNotifyTimeout, 1, 7 * 24 * 3600, " of seconds");
}

// "/a/b.ini" gives "/a", "/b.ini" gives "/" and "b.ini" gives "". An empty result means the name
// has no folder part.
std::string GetFolder(const std::string& strFileName)
{
    const std::size_t nSlash = strFileName.rfind('/');
    if (nSlash == std::string::npos)
        return std::string();
    return nSlash == 0 ? "/" : strFileName.substr(0, nSlash);
}

// An absolute name, or an empty folder, returns the name unchanged. A folder of "/" gives "/x.run"
// and not "//x.run".
std::string JoinPath(const std::string& strFolder, const std::string& strName)
{
    if (strFolder.empty() || strName[0] == '/')
        return strName;
    return strFolder.back() == '/' ? strFolder + strName : strFolder + "/" + strName;
}

void ReadRunFileKey(CConfigReader& reader, const std::string& strFileName,
                    tagLaunchServerConfig& config)
{
    // The key is probed on the INI directly so that an absent key takes the default path, while a
    // present but blank key is read as required and reports "empty". The function then returns
    // before any directory checks.
    const bool bGiven = reader.GetIni().HasKey(kServerSection, "RunFile");
    if (bGiven)
    {
        const std::string strRunFile = reader.ReadText(kServerSection, "RunFile", true);
        if (strRunFile.empty())
            return;
        // Like BlockConfig: relative to the folder of this file.
        config.strRunFile = JoinPath(GetFolder(strFileName), strRunFile);
    }
    else
        config.strRunFile = GetDefaultRunFile(strFileName);
    // The hint is added only when the default location was used, since the user never chose it.
    const std::string strHint =
        bGiven ? "" : " (the default; set [Server] RunFile to a folder this user can write)";
    std::string strDirectory = GetFolder(config.strRunFile);
    if (strDirectory.empty())
        strDirectory = ".";
    // Only the first failing check is reported. The folder must exist, the run file must not be a
    // folder, and the folder needs write and search permission for a file to be created in it.
    if (!IsDirectory(strDirectory))
        reader.AddError(kServerSection, "RunFile", "no such directory: " + strDirectory + strHint);
    else if (IsDirectory(config.strRunFile))
        reader.AddError(kServerSection, "RunFile", config.strRunFile + " is a directory");
    else if (::access(strDirectory.c_str(), W_OK | X_OK) != 0)
        reader.AddError(kServerSection, "RunFile", "cannot write in " + strDirectory + strHint);
}

void ReadServer(CConfigReader& reader, const std::string& strFileName,
                tagLaunchServerConfig& config)
{
    // WorkingDirectory is read before Command because FindProgram resolves a relative program path
    // against it.
    config.strWorkingDirectory = reader.ReadText(kServerSection, "WorkingDirectory", false);
    if (!config.strWorkingDirectory.empty() && !IsDirectory(config.strWorkingDirectory))
        reader.AddError(kServerSection, "WorkingDirectory",
                        "no such directory: " + config.strWorkingDirectory);

    config.strCommand = reader.ReadText(kServerSection, "Command", true);
    if (!config.strCommand.empty())
    {
        std::string strWhy;
        // Arguments[0] is the program; it is looked up the same way posix_spawnp will search for
        // it.
        if (!SplitCommandLine(config.strCommand, config.Arguments, strWhy))
            reader.AddError(kServerSection, "Command", strWhy);
        else if (config.Arguments.empty())
            reader.AddError(kServerSection, "Command", "holds no program");
        else if (!FindProgram(config.Arguments[0], config.strWorkingDirectory))
            reader.AddError(
                kServerSection, "Command",
                config.Arguments[0] + " is not an executable file" +
                    (config.Arguments[0].find('/') == std::string::npos ? " on PATH" : ""));
    }

    config.strOutput = reader.ReadText(kServerSection, "Output", false);
    // "stderr", in any letter case, means the same as leaving Output empty.
    if (FoldAsciiLowerCase(config.strOutput) == "stderr")
        config.strOutput.clear();
    if (!config.strOutput.empty())
    {
        // "logs/server.log" gives "logs", a name with no slash gives ".", and "/server.log" gives
        // an empty substring, which becomes "/".
        const std::size_t nSlash = config.strOutput.rfind('/');
        std::string strDirectory =
            nSlash == std::string::npos ? "." : config.strOutput.substr(0, nSlash);
        if (strDirectory.empty())
            strDirectory = "/";
        struct stat info
        {
        };
        if (!IsDirectory(strDirectory))
            reader.AddError(kServerSection, "Output", "no such directory: " + strDirectory);
        else if (::lstat(config.strOutput.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            reader.AddError(
                kServerSection, "Output",
                config.strOutput +
                    " is a symbolic link, which is not followed (name the file itself)");
        else if (IsDirectory(config.strOutput))
            reader.AddError(kServerSection, "Output", config.strOutput + " is a directory");
        else if (::access(config.strOutput.c_str(), F_OK) == 0
                     ? ::access(config.strOutput.c_str(), W_OK) != 0
                     : ::access(strDirectory.c_str(), W_OK) != 0)
            reader.AddError(kServerSection, "Output", "cannot write " + config.strOutput);
    }

    // StartTimeout starts at 1 ms, while StopTimeout may be 0; each defaults to the reset struct's
    // value when a read fails.
    config.nStartTimeout = reader.ReadNumber(kServerSection, "StartTimeout", config.nStartTimeout,
                                             1, kMaxMilliseconds, " of milliseconds");
    config.nStopTimeout = reader.ReadNumber(kServerSection, "StopTimeout", config.nStopTimeout, 0,
                                            kMaxMilliseconds, " of milliseconds");
    config.nStartRetries =
        reader.ReadNumber(kServerSection, "StartRetries", config.nStartRetries, 0, 100, "");
    config.nRetryDelay = reader.ReadNumber(kServerSection, "RetryDelay", config.nRetryDelay, 0,
                                           kMaxMilliseconds, " of milliseconds");
    // StopSignal is read raw, so a blank value goes to ParseSignalName, returns 0 and is reported.
    // An absent key keeps the default of 15.
    if (reader.GetIni().HasKey(kServerSection, "StopSignal"))
    {
        const std::string strSignal = reader.GetIni().ReadString(kServerSection, "StopSignal", "");
        config.nStopSignal = ParseSignalName(strSignal);
        if (config.nStopSignal == 0)
        {
            reader.AddError(kServerSection, "StopSignal",
                            "\"" + strSignal + "\" is not a signal (SIGTERM, SIGINT, ...)");
            config.nStopSignal = SIGTERM;
        }
    }
    // The run file is checked last, after all the other [Server] keys.
    ReadRunFileKey(reader, strFileName, config);
}

void ReadReady(CConfigReader& reader, tagLaunchServerConfig& config)
{
    // An absent or blank Check means None. Because strCheck is folded to lower case, the error
    // message reads the value again to quote it as written.
    const std::string strCheck = FoldAsciiLowerCase(reader.ReadText(kReadySection, "Check", false));
    if (strCheck.empty() || strCheck == "none")
        config.nReadyCheck = EReadyCheck::None;
    else if (strCheck == "tcp")
        config.nReadyCheck = EReadyCheck::TcpPort;
    else if (strCheck == "command")
        config.nReadyCheck = EReadyCheck::Command;
    else if (strCheck == "delay")
        config.nReadyCheck = EReadyCheck::Delay;
    else if (strCheck == "notify")
        config.nReadyCheck = EReadyCheck::Notify;
    else
    {
        reader.AddError(kReadySection, "Check",
                        "\"" + reader.GetIni().ReadString(kReadySection, "Check", "") +
                            "\" is none of tcp, command, delay, none, notify");
        // Returning here leaves nReadyCheck at None and skips every check-specific key.
        return;
    }

    switch (config.nReadyCheck)
    {
    case EReadyCheck::TcpPort:
    {
        // Port is required; its 0 default is only ever returned together with an error.
        config.nReadyPort = reader.ReadNumber(kReadySection, "Port", 0, 1, 65535, "", true);
        if (reader.GetIni().HasKey(kReadySection, "Host"))
        {
            config.strReadyHost = reader.GetIni().ReadString(kReadySection, "Host", "");
            unsigned char address[16];
            if (::inet_pton(AF_INET, config.strReadyHost.c_str(), address) != 1 &&
                ::inet_pton(AF_INET6, config.strReadyHost.c_str(), address) != 1)
                reader.AddError(kReadySection, "Host",
                                "\"" + config.strReadyHost + "\" is not an IPv4 or IPv6 address");
        }
        // The default interval depends on the check: 10 ms for tcp and 100 ms for command. Either
        // one overwrites the struct's 10.
        config.nReadyInterval =
            reader.ReadNumber(kReadySection, "Interval", 10, 1, 60000, " of milliseconds");
        break;
    }
    case EReadyCheck::Command:
        config.strReadyCommand = reader.ReadText(kReadySection, "Command", true);
        config.nReadyInterval =
            reader.ReadNumber(kReadySection, "Interval", 100, 1, 60000, " of milliseconds");
        break;
    case EReadyCheck::Delay:
        // ReadServer must run first, because StartTimeout has to be final before this comparison.
        // With the default 30000 ms StartTimeout, Delay=30000 is rejected and 29999 passes.
        config.nReadyDelay = reader.ReadNumber(kReadySection, "Delay", 0, 0, kMaxMilliseconds,
                                               " of milliseconds", true);
        if (config.nReadyDelay >= config.nStartTimeout)
            reader.AddError(kReadySection, "Delay",
                            std::to_string(config.nReadyDelay) +
                                " ms is not shorter than [Server] StartTimeout (" +
                                std::to_string(config.nStartTimeout) + " ms)");
        break;
    // These checks read no further keys, so any Host, Port, Command, Delay or Interval under them
    // goes unchecked.
    case EReadyCheck::None:
    case EReadyCheck::Notify:
        break;
    }
}

// Commands written as for a shell: a [Server] Command is split into words and
// run without one, and in either Command a " ;" begins a comment, so what
// follows it is silently not part of the command.
void WarnAboutShellLines(const std::string& strFileName, const CIniDocument& document,
                         const tagLaunchServerConfig& config, std::vector<std::string>& warnings)
{
    // The raw document is used because the parsed value no longer holds what followed " ;". The
    // document keeps that text in strComment.
    for (const char* szSection : {kServerSection, kReadySection})
    {
        const tagIniEntry* pEntry = document.Find(szSection, "Command");
        if (pEntry == nullptr || pEntry->strComment.empty())
            continue;
        warnings.push_back(strFileName + ": [" + szSection + "] Command: the line goes on with \"" +
                           pEntry->strComment +
                           "\", which is a comment (a \";\" after a blank begins one), not "
                           "part of the command");
    }
    // Warnings are given only when Command split into at least one word, since Arguments[0] is
    // named in the text.
    const std::string strOperator = FindShellOperator(config.strCommand);
    if (!config.Arguments.empty() && !strOperator.empty())
        warnings.push_back(strFileName + ": [Server] Command: \"" + strOperator +
                           "\" is handed to " + config.Arguments[0] +
                           " as it stands, not run by a shell (the command is split into words, "
                           "never run through one): for a shell line write Command=/bin/sh -c "
                           "'...'");
}

void ReadLog(CConfigReader& reader, tagLaunchServerConfig& config)
{
    // An absent or blank Level keeps the Info default. ParseLogLevel writes config.nLogLevel
    // directly.
    const std::string strLevel = reader.ReadText(kLogSection, "Level", false);
    if (!strLevel.empty() && !ParseLogLevel(strLevel, config.nLogLevel))
        reader.AddError(kLogSection, "Level",
                        "\"" + strLevel + "\" is none of error, warning, info, debug");
}
} // namespace

bool LoadLaunchServerConfig(const std::string& strFileName, tagLaunchServerConfig& config,
                            std::vector<std::string>& errors, std::vector<std::string>& warnings)
{
    // Resetting keeps values from a previous load out of this one, and it sets the struct defaults
    // that ReadNumber hands back on a failed read.
    config = tagLaunchServerConfig();
    errors.clear();
    warnings.clear();

    // The file is opened only to report the system's reason through strerror(errno), and it is
    // closed at once.
    std::FILE* pFile = std::fopen(strFileName.c_str(), "r");
    if (pFile == nullptr)
    {
        errors.push_back(strFileName + ": cannot open: " + std::strerror(errno));
        return false;
    }
    std::fclose(pFile);
    // A file that cannot be read whole is one error, not a "missing" for every key.
    std::string strText;
    std::string strReadError;
    if (ReadIniFileText(strFileName, strText, strReadError) == EIniFileText::Failed)
    {
        errors.push_back(strReadError);
        return false;
    }

    // The reader parses the file itself, apart from strText, which is used only for the
    // fingerprint.
    CConfigReader reader(strFileName, errors);
    const std::vector<tagIniProblem>& problems = reader.GetIni().GetDocument().GetProblems();
    // Only the first problem line becomes an error. Loading goes on, so key errors are still
    // reported alongside it.
    if (!problems.empty())
        errors.push_back(strFileName + ": line " + std::to_string(problems.front().nLine) +
                         (problems.front().nKind == EIniProblem::ZeroByte
                              ? ": holds a zero byte"
                              : ": not a [section], key=value or comment line"));

    // Every entry is scanned before any Read function runs, so warnings come out in file order.
    tagKeyScan scan{strFileName, {}, &warnings, {}};
    for (const tagIniEntry& entry : reader.GetIni().GetDocument().GetEntries())
        ScanKey(&scan, entry);

    ReadNetwork(reader, strFileName, config);
    ReadServer(reader, strFileName, config);
    ReadReady(reader, config);
    ReadLog(reader, config);
    // This must come after ReadServer, because it uses config.Arguments.
    WarnAboutShellLines(strFileName, reader.GetIni().GetDocument(), config, warnings);
    // The fingerprint is taken even when errors were found.
    config.strFingerprint = FingerprintText(strText);
    return errors.empty();
}

std::string FingerprintText(const std::string& strText)
{
    // FNV-1a: a change of the file, not an attack on it, is what must show.
    uint64_t nHash = 14695981039346656037ULL;
    for (const char c : strText)
    {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 1099511628211ULL;
    }
    static const char kHex[] = "0123456789abcdef";
    // The string is filled from the last digit backwards, four low bits at a time, so the full 64
    // bits print most significant first and zero-padded. For example, a hash of 0x1f gives
    // "000000000000001f".
    std::string strOut(16, '0');
    for (int i = 15; i >= 0; --i, nHash >>= 4)
        strOut[static_cast<std::size_t>(i)] = kHex[nHash & 15];
    return strOut;
}

int ParseSignalName(const std::string& strText)
{
    static const struct
    {
        const char* szName;
        int nSignal;
    } kSignals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
                    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"WINCH", SIGWINCH}};
    std::string strName;
    // Only ASCII letters are upper-cased. "sigterm" becomes "SIGTERM", then "TERM" once the prefix
    // is stripped.
    for (char c : strText)
        strName += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // compare() matches only when all three letters are present, so "SI" is left alone. "SIG15"
    // becomes "15" and is accepted as a number.
    if (strName.compare(0, 3, "SIG") == 0)
        strName.erase(0, 3);
    for (const auto& signal : kSignals)
        if (strName == signal.szName)
            return signal.nSignal;
    int32_t nNumber = 0;
    // The first character must be a digit, so "+15" and " 15" are rejected before ParseIniInteger
    // sees them. An empty string returns 0.
    if (!strName.empty() && strName[0] >= '0' && strName[0] <= '9' &&
        ParseIniInteger(strName, nNumber) && nNumber >= 1 && nNumber <= 31)
        return nNumber;
    return 0;
}

std::string GetDefaultRunFile(const std::string& strConfigFileName)
{
    const std::size_t nSlash = strConfigFileName.rfind('/');
    std::string strName =
        nSlash == std::string::npos ? strConfigFileName : strConfigFileName.substr(nSlash + 1);
    // The ".ini" suffix is removed, in any case, only from names longer than four characters. A
    // file named ".ini" therefore gives ".ini.run".
    if (strName.size() > 4 && FoldAsciiLowerCase(strName.substr(strName.size() - 4)) == ".ini")
        strName.resize(strName.size() - 4);
    strName += ".run";
    // systemd may give several folders, separated by ':'; the first is this unit's own.
    const char* szRuntime = std::getenv("RUNTIME_DIRECTORY");
    std::string strRuntime = szRuntime != nullptr ? szRuntime : "";
    // With no ':' present, find returns npos and substr keeps the whole value. A relative
    // RUNTIME_DIRECTORY is ignored.
    strRuntime = strRuntime.substr(0, strRuntime.find(':'));
    if (!strRuntime.empty() && strRuntime[0] == '/')
        return JoinPath(strRuntime, strName);
    return JoinPath(GetFolder(strConfigFileName), strName);
}

std::string GetSignalName(int nSignal)
{
    // sigabbrev_np gives the name without "SIG", or null for an unknown number. So 15 gives
    // "SIGTERM" and 99 gives "signal 99".
    const char* szAbbrev = ::sigabbrev_np(nSignal);
    if (szAbbrev != nullptr)
        return std::string("SIG") + szAbbrev;
    return "signal " + std::to_string(nSignal);
}

int32_t GetRetryDelay(int32_t nRetryDelay, int32_t nRetry)
{
    // With RetryDelay 1000, retries 1, 2 and 3 wait 1000, 2000 and 4000 ms, and retry 7 reaches
    // 64000, which is capped to 60000. A RetryDelay of 90000 stays 90000. int64_t keeps the
    // doubling from overflowing, and an nRetry of 1 or less returns the base delay.
    const int64_t nLimit = std::max(nRetryDelay, kMaxRetryDelay);
    int64_t nDelay = nRetryDelay;
    for (int32_t i = 1; i < nRetry && nDelay < nLimit; ++i)
        nDelay *= 2;
    return static_cast<int32_t>(std::min(nDelay, nLimit));
}
} // namespace quillmoor::launchserver
