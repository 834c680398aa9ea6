/*
 * Turns the text of a settings file into a tagNetBlockSettings and reports the first problem that
 * would stop a start. ParseNetBlockSettings feeds each entry from CIniDocument to HandleLine,
 * which sends it by section to HandleGeneral, HandleEndpoint or HandleAllow; these share one
 * tagParseState, write into the settings it points at, and record an error through Fail. Once
 * every line is read, checks that span several keys are made: the reconnect and heartbeat limits,
 * [Allow] lines without an endpoint, and the loopback-only rule for Security = none.
 * LoadNetBlockSettings reads the file, bounded in size, and hands its text to the parser.
 */
#include "netblock/NetBlockSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "netblock/NearestName.h"
#include "platform/AsciiCase.h"
#include "platform/IniDocument.h"
#include "platform/IniFile.h"

namespace quillmoor::netblock
{
namespace
{
// Far beyond any sensible directory of nodes; keeps a wrong path from filling memory.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

// Strips spaces, tabs, CR and LF at both ends: "  a \t" gives "a", and a text made only of these
// gives "".
std::string Trim(const std::string& strText)
{
    const auto nBegin = strText.find_first_not_of(" \t\r\n");
    if (nBegin == std::string::npos)
        return {};
    const auto nEnd = strText.find_last_not_of(" \t\r\n");
    return strText.substr(nBegin, nEnd - nBegin + 1);
}

// One integer key of [NetBlock]; the member pointer lets one loop in HandleGeneral check and store
// any of them. nMin and nMax are inclusive.
struct tagIntegerKey
{
    const char* szName;
    int32_t tagNetBlockSettings::*pField;
    int32_t nMin;
    int32_t nMax;
};

const tagIntegerKey kIntegerKeys[] = {
    {"MaxMessageSize", &tagNetBlockSettings::nMaxMessageSize, 16, 64 * 1024 * 1024},
    {"HighWaterMark", &tagNetBlockSettings::nHighWaterMark, 1, 1000000},
    {"SendQueueLimit", &tagNetBlockSettings::nSendQueueLimit, 1, 10000000},
    {"HeartbeatMs", &tagNetBlockSettings::nHeartbeatMs, 100, 600000},
    {"HeartbeatTimeoutMs", &tagNetBlockSettings::nHeartbeatTimeoutMs, 100, 3600000},
    {"ReconnectMs", &tagNetBlockSettings::nReconnectMs, 10, 600000},
    {"ReconnectMaxMs", &tagNetBlockSettings::nReconnectMaxMs, 10, 3600000},
    {"ConnectGraceMs", &tagNetBlockSettings::nConnectGraceMs, 0, 60000},
    {"RetryRefusedMs", &tagNetBlockSettings::nRetryRefusedMs, 100, 3600000},
    {"LingerMs", &tagNetBlockSettings::nLingerMs, 0, 10000},
};

// Shared by the handlers while one file is read. strSecurity and strKeyDir hold the values used
// when the file omits the keys.
struct tagParseState
{
    tagNetBlockSettings* pSettings;
    std::string strFile;
    std::string strError;
    std::string strSecurity = "curve";
    std::string strKeyDir = "keys";
    // Holds [NetBlock] keys folded to lower case, so "HeartbeatMs" and "heartbeatms" count as one
    // key given twice.
    std::set<std::string> SeenGeneral;
    // Holds listener names exactly as written, since node names keep their case.
    std::set<std::string> SeenAllow;
};

// Keeps only the first error, so the message names the line that went wrong first. Returns false
// so that callers may pass on its result.
bool Fail(tagParseState& State, const std::string& strSection, const std::string& strKey,
          const std::string& strWhat)
{
    if (State.strError.empty())
        State.strError = State.strFile + ": [" + strSection + "] " + strKey + ": " + strWhat;
    return false;
}

void HandleGeneral(tagParseState& State, const std::string& strSection, const std::string& strKey,
                   const std::string& strValue)
{
    const std::string strLowerKey = FoldAsciiLowerCase(strKey);
    // The duplicate check runs before the key is known, so an unknown key given twice is refused
    // rather than warned about.
    if (!State.SeenGeneral.insert(strLowerKey).second)
    {
        Fail(State, strSection, strKey, "given twice");
        return;
    }
    if (strLowerKey == "security")
    {
        State.strSecurity = FoldAsciiLowerCase(strValue);
        if (State.strSecurity != "curve" && State.strSecurity != "none")
            Fail(State, strSection, strKey, "must be curve or none, not \"" + strValue + "\"");
        return;
    }
    if (strLowerKey == "keydir")
    {
        if (strValue.empty())
            Fail(State, strSection, strKey, "must not be empty");
        State.strKeyDir = strValue;
        return;
    }
    // Key names are matched without regard to case. A value outside the range, or one that
    // ParseIniInteger rejects, leaves the default in place and records the error.
    for (const auto& Key : kIntegerKeys)
    {
        if (FoldAsciiLowerCase(Key.szName) != strLowerKey)
            continue;
        int32_t nValue = 0;
        if (!ParseIniInteger(strValue, nValue) || nValue < Key.nMin || nValue > Key.nMax)
            Fail(State, strSection, strKey,
                 "must be a whole number from " + std::to_string(Key.nMin) + " to " +
                     std::to_string(Key.nMax) + ", not \"" + strValue + "\"");
        else
            State.pSettings->*Key.pField = nValue;
        return;
    }
    // An unknown key only warns, so the start goes on; the warning offers the nearest known key or
    // lists them all.
    State.pSettings->Warnings.push_back(
        DescribeUnknownKey(State.strFile, strSection, strKey, KnownNetBlockKeys()));
}

void HandleEndpoint(tagParseState& State, const std::string& strSection, const std::string& strKey,
                    const std::string& strValue)
{
    // The key is the node name and is case-sensitive, unlike the section and the [NetBlock] keys.
    if (!IsValidNodeName(strKey))
    {
        Fail(State, strSection, strKey, "not a usable node name");
        return;
    }
    std::string strHost;
    int nPort = 0;
    if (!ParseTcpEndpoint(strValue, strHost, nPort))
    {
        Fail(State, strSection, strKey,
             "\"" + strValue + "\" is not an endpoint of the form tcp://HOST:PORT");
        return;
    }
    auto& Endpoints = State.pSettings->Endpoints;
    if (Endpoints.count(strKey) != 0)
    {
        Fail(State, strSection, strKey, "node listed twice");
        return;
    }
    // Endpoints are compared as the exact text written, so two nodes cannot be given the same
    // line.
    for (const auto& [strName, strEndpoint] : Endpoints)
        if (strEndpoint == strValue)
        {
            Fail(State, strSection, strKey,
                 "endpoint " + strValue + " is already given to " + strName);
            return;
        }
    Endpoints.emplace(strKey, strValue);
}

void HandleAllow(tagParseState& State, const std::string& strSection, const std::string& strKey,
                 const std::string& strValue)
{
    if (!IsValidNodeName(strKey))
    {
        Fail(State, strSection, strKey, "not a usable node name");
        return;
    }
    if (!State.SeenAllow.insert(strKey).second)
    {
        Fail(State, strSection, strKey, "listener given twice");
        return;
    }
    // Splits the value on commas, trims each item and skips empty ones, and keeps the first of any
    // repeats in order: "a, b,,a" gives {a, b}. An empty value stores an empty list.
    std::vector<std::string> Clients;
    std::stringstream Stream(strValue);
    std::string strItem;
    while (std::getline(Stream, strItem, ','))
    {
        strItem = Trim(strItem);
        if (strItem.empty())
            continue;
        if (!IsValidNodeName(strItem))
        {
            Fail(State, strSection, strKey, "\"" + strItem + "\" is not a usable node name");
            return;
        }
        if (std::find(Clients.begin(), Clients.end(), strItem) == Clients.end())
            Clients.push_back(strItem);
    }
    State.pSettings->Allow[strKey] = std::move(Clients);
}

void HandleLine(tagParseState& State, const tagIniEntry& Entry)
{
    // After the first error the remaining lines are not looked at, so Fail's message stays the
    // first one.
    if (!State.strError.empty())
        return;
    const std::string& strSection = Entry.strSection;
    const std::string& strKey = Entry.strKey;
    const std::string& strValue = Entry.strValue;
    // Section names are matched without regard to case. Any other named section only warns; only a
    // key with no section at all is an error.
    const std::string strLowerSection = FoldAsciiLowerCase(strSection);
    if (strLowerSection == "netblock")
        HandleGeneral(State, strSection, strKey, strValue);
    else if (strLowerSection == "endpoints")
        HandleEndpoint(State, strSection, strKey, strValue);
    else if (strLowerSection == "allow")
        HandleAllow(State, strSection, strKey, strValue);
    else if (strSection.empty())
        Fail(State, "", strKey, "a key before the first section");
    else
        State.pSettings->Warnings.push_back(State.strFile + ": unknown section [" + strSection +
                                            "] ignored");
}

// The folder used to resolve a relative KeyDir: "/etc/NetBlock.ini" gives "/etc", "/NetBlock.ini"
// gives "/", and "NetBlock.ini" gives ".".
std::string FolderOf(const std::string& strFileName)
{
    const auto nSlash = strFileName.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    if (nSlash == 0)
        return "/";
    return strFileName.substr(0, nSlash);
}
} // namespace

std::vector<std::string> KnownNetBlockKeys()
{
    // Security and KeyDir come first, then the integer keys in table order, which is also the
    // order the unknown-key warning lists them.
    std::vector<std::string> Names = {"Security", "KeyDir"};
    for (const auto& Key : kIntegerKeys)
        Names.emplace_back(Key.szName);
    return Names;
}

std::string DescribeUnknownKey(const std::string& strFile, const std::string& strSection,
                               const std::string& strKey, const std::vector<std::string>& Known)
{
    std::string strText = strFile + ": [" + strSection + "] unknown key " + strKey + " ignored";
    const std::string strNearest = FindNearestName(strKey, Known);
    if (!strNearest.empty())
        return strText + "; did you mean " + strNearest + "?";
    strText += "; the known keys are";
    for (std::size_t i = 0; i < Known.size(); ++i)
        strText += (i == 0 ? " " : ", ") + Known[i];
    return strText;
}

bool tagNetBlockSettings::Allows(const std::string& strListener, const std::string& strClient) const
{
    const auto it = Allow.find(strListener);
    return it != Allow.end() &&
           std::find(it->second.begin(), it->second.end(), strClient) != it->second.end();
}

bool ParseNetBlockSettings(const std::string& strText, const std::string& strFileName,
                           tagNetBlockSettings& Settings, std::string& strError)
{
    // The output is reset first, so reusing a settings object on a second parse keeps nothing from
    // the first.
    Settings = tagNetBlockSettings{};
    Settings.strFileName = strFileName;
    // The check is on the whole text, before any line is parsed.
    if (strText.find('\0') != std::string::npos)
    {
        strError = strFileName + ": holds a zero byte; not a settings file";
        return false;
    }
    tagParseState State;
    State.pSettings = &Settings;
    State.strFile = strFileName;
    const CIniDocument Document(strText);
    for (const tagIniEntry& Entry : Document.GetEntries())
        HandleLine(State, Entry);
    // A line that cannot be read explains what follows from it better.
    if (!Document.GetProblems().empty())
    {
        strError = strFileName + ": line " + std::to_string(Document.GetProblems().front().nLine) +
                   " cannot be read";
        return false;
    }
    if (!State.strError.empty())
    {
        strError = State.strError;
        return false;
    }
    Settings.bCurve = State.strSecurity == "curve";
    // A KeyDir starting with '/' is kept as it is; any other is taken relative to the settings
    // file's folder, so "keys" in "/etc/NetBlock.ini" becomes "/etc/keys".
    Settings.strKeyDir =
        State.strKeyDir[0] == '/' ? State.strKeyDir : FolderOf(strFileName) + "/" + State.strKeyDir;
    // A maximum below the start is raised to it, so ReconnectMs = 500 and ReconnectMaxMs = 200 end
    // as 500 and 500; a heartbeat timeout below the heartbeat is refused instead.
    if (Settings.nReconnectMaxMs < Settings.nReconnectMs)
        Settings.nReconnectMaxMs = Settings.nReconnectMs;
    if (Settings.nHeartbeatTimeoutMs < Settings.nHeartbeatMs)
    {
        strError = strFileName + ": [NetBlock] HeartbeatTimeoutMs must not be below HeartbeatMs";
        return false;
    }
    // Only a warning: the listener is not in [Endpoints], so its [Allow] line has nothing to apply
    // to.
    for (const auto& [strListener, Clients] : Settings.Allow)
        if (!Settings.IsListener(strListener))
            Settings.Warnings.push_back(strFileName + ": [Allow] " + strListener +
                                        " has no endpoint in [Endpoints]; its line is ignored");
    if (!Settings.bCurve)
    {
        // Without CURVE anybody on the path can read and forge commands; keep it to this machine.
        for (const auto& [strName, strEndpoint] : Settings.Endpoints)
        {
            std::string strHost;
            int nPort = 0;
            // The result is not checked, because HandleEndpoint only stored endpoints that this
            // parse accepted.
            ParseTcpEndpoint(strEndpoint, strHost, nPort);
            if (!IsLoopbackHost(strHost))
            {
                strError =
                    strFileName + ": [Endpoints] " + strName + ": " + strEndpoint +
                    " is not a loopback address, and Security = none is allowed on loopback only";
                return false;
            }
        }
    }
    return true;
}

bool LoadNetBlockSettings(const std::string& strFileName, tagNetBlockSettings& Settings,
                          std::string& strError)
{
    // Opened in binary mode, so the parser receives the bytes as stored, CR characters included.
    std::ifstream File(strFileName, std::ios::binary);
    if (!File)
    {
        strError = "cannot open the settings file " + strFileName + ": " + std::strerror(errno) +
                   " (set " + kNetBlockConfigVariable + " or put " + kNetBlockDefaultConfig +
                   " in the working directory)";
        return false;
    }
    std::string strText;
    char Buffer[4096];
    // The condition also runs the body for the final short read, which fails the read but leaves
    // gcount above zero. The size is checked after each chunk of up to 4096 bytes.
    while (File.read(Buffer, sizeof Buffer) || File.gcount() > 0)
    {
        strText.append(Buffer, static_cast<std::size_t>(File.gcount()));
        if (strText.size() > kMaxFileSize)
        {
            strError = strFileName + ": larger than " + std::to_string(kMaxFileSize) +
                       " bytes; not a settings file";
            return false;
        }
    }
    // bad() separates a read error from the ordinary end of file that ends the loop.
    if (File.bad())
    {
        strError = "cannot read the settings file " + strFileName;
        return false;
    }
    return ParseNetBlockSettings(strText, strFileName, Settings, strError);
}

std::string FindNetBlockSettingsFile()
{
    const char* szPath = std::getenv(kNetBlockConfigVariable);
    // A variable that is set but empty counts as unset.
    if (szPath != nullptr && szPath[0] != '\0')
        return szPath;
    return kNetBlockDefaultConfig;
}

bool IsValidNodeName(const std::string& strName)
{
    if (strName.empty() || strName.size() > 255)
        return false;
    if (strName[0] == '.')
        return false; // "." and ".." would escape the key folder; hidden files confuse people
    for (const char c : strName)
    {
        const auto u = static_cast<unsigned char>(c);
        // Refuses space, control bytes and DEL; bytes from 0x80 upward are accepted.
        if (u <= 0x20 || u == 0x7f)
            return false;
        if (std::strchr(",=:;/\\[]\"'#", c) != nullptr)
            return false;
    }
    return true;
}

bool ParseTcpEndpoint(const std::string& strEndpoint, std::string& strHost, int& nPort)
{
    static const std::string kScheme = "tcp://";
    if (strEndpoint.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    const std::string strRest = strEndpoint.substr(kScheme.size());
    const auto nColon = strRest.rfind(':');
    if (nColon == std::string::npos || nColon == 0)
        return false;
    strHost = strRest.substr(0, nColon);
    const std::string strPort = strRest.substr(nColon + 1);
    // A bracketed host needs at least one character between "[" and "]"; a host without brackets
    // must hold no colon.
    if (strHost.front() == '[')
    {
        if (strHost.size() < 3 || strHost.back() != ']')
            return false;
    }
    else if (strHost.find(':') != std::string::npos)
        return false;
    for (const char c : strHost)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '*' || c == '/' || c == ';')
            return false;
    // At most five digits, so atoi cannot overflow; "99999" passes this test but fails the range
    // check below.
    if (strPort.empty() || strPort.size() > 5 ||
        !std::all_of(strPort.begin(), strPort.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    nPort = std::atoi(strPort.c_str());
    return nPort >= 1 && nPort <= 65535;
}

bool IsLoopbackHost(const std::string& strHost)
{
    // Only these written forms count as loopback; other names are not resolved.
    if (strHost == "localhost" || strHost == "[::1]")
        return true;
    // 127.0.0.0/8, written as a dotted quad
    if (strHost.compare(0, 4, "127.") != 0)
        return false;
    int nParts = 0;
    std::stringstream Stream(strHost);
    std::string strPart;
    while (std::getline(Stream, strPart, '.'))
    {
        if (strPart.empty() || strPart.size() > 3 ||
            !std::all_of(strPart.begin(), strPart.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            std::atoi(strPart.c_str()) > 255)
            return false;
        ++nParts;
    }
    // getline gives no empty part after a trailing dot, so "127.0.0.1." would count four parts
    // without the final check. "127.1" fails with two parts.
    return nParts == 4 && strHost.back() != '.';
}
} // namespace quillmoor::netblock
