/*
 * Reads a script of simulated launch servers and runs each one as a small state machine.
 * LoadFakeLaunchScript turns every INI entry into a field of a tagFakeServerScript through
 * TakeScriptValue, and it hands the list over only when every entry and every line was accepted.
 * CFakeLaunchServers::Assign turns those scripts into live servers keyed by name. OnCommand
 * decodes a command, counts it, may begin a delayed state change and appends an answer. FireDue
 * completes the changes whose deadline has passed, and NextDeadline tells the caller when FireDue
 * is next due.
 */
#include "FakeLaunchServers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/IniDocument.h"
#include "platform/IniFileText.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerDetailProtocol.h"
#include "protocol/ServerToLauncherProtocol.h"

namespace
{
// Accepts only a whole base-10 number in [nMin, INT32_MAX]. For example, "30" gives 30; "1.5"
// stops at the '.'; an empty string leaves pEnd at the start; "-1" is refused when nMin is 0. On
// failure nValue is left as it was.
bool ParseScriptInteger(const std::string& strValue, int32_t nMin, int32_t& nValue)
{
    // strtoll only ever sets errno and never clears it, so a stale ERANGE from an earlier call
    // would otherwise fail a good value.
    errno = 0;
    char* pEnd = nullptr;
    const long long n = std::strtoll(strValue.c_str(), &pEnd, 10);
    // Parsing into long long before the range check catches values past int32 without overflowing.
    // For example, "3000000000" is above INT32_MAX and is refused.
    if (pEnd == strValue.c_str() || *pEnd != '\0' || errno != 0 || n < nMin || n > INT32_MAX)
        return false;
    nValue = static_cast<int32_t>(n);
    return true;
}

// Names are taken as written: a section is a full server name, and case counts.
bool TakeScriptValue(const tagIniEntry& entry, const std::string& strPath,
                     std::vector<tagFakeServerScript>& servers, std::string& strError)
{
    const std::string& strSection = entry.strSection;
    if (strSection.empty())
    {
        strError = strPath + ": key " + entry.strKey + " stands before any [server] section";
        return false;
    }
    // The entries of one section come one after another, so a section that differs from the last
    // server's starts a new server. A name already in the list means the section was split or
    // repeated: for [A] [B] [A], the second [A] fails. Only entries create servers, so a section
    // without keys adds none.
    if (servers.empty() || servers.back().strName != strSection)
    {
        for (const auto& server : servers)
            if (server.strName == strSection)
            {
                strError = strPath + ": section [" + strSection + "] appears twice";
                return false;
            }
        servers.push_back(tagFakeServerScript{});
        servers.back().strName = strSection;
    }
    tagFakeServerScript& server = servers.back();
    const std::string& strKey = entry.strKey;
    bool bOk = true;
    // Keys that are not given keep the defaults of tagFakeServerScript. InitialState may be
    // negative, but both delays must be 0 or more.
    if (strKey == "InitialState")
        bOk = ParseScriptInteger(entry.strValue, INT32_MIN, server.nInitialState);
    else if (strKey == "StartDelayMs")
        bOk = ParseScriptInteger(entry.strValue, 0, server.nStartDelayMs);
    else if (strKey == "CloseDelayMs")
        bOk = ParseScriptInteger(entry.strValue, 0, server.nCloseDelayMs);
    else if (strKey == "Silent")
    {
        int32_t nSilent = 0;
        // Only 0 and 1 are accepted, so "2" fails even though it parses.
        bOk = ParseScriptInteger(entry.strValue, 0, nSilent) && nSilent <= 1;
        server.bSilent = nSilent == 1;
    }
    else
    {
        strError = strPath + ": [" + strSection + "] unknown key " + strKey;
        return false;
    }
    if (!bOk)
        strError = strPath + ": [" + strSection + "] " + strKey + "=" + entry.strValue +
                   " is not a valid number";
    return bOk;
}
} // namespace

bool LoadFakeLaunchScript(const std::string& strPath, std::vector<tagFakeServerScript>& servers,
                          std::string& strError)
{
    std::string strText;
    // On Failed, strError keeps whatever ReadIniFileText wrote into it. Missing gets a message of
    // its own here.
    switch (ReadIniFileText(strPath, strText, strError))
    {
    case EIniFileText::Read:
        break;
    case EIniFileText::Missing:
        strError = strPath + ": cannot open the script: " + std::strerror(ENOENT);
        return false;
    case EIniFileText::Failed:
        return false;
    }
    const CIniDocument document(strText);
    std::vector<tagFakeServerScript> loaded;
    // Entries are checked before parse problems, so a bad key is reported even when a later line
    // cannot be parsed at all.
    for (const tagIniEntry& entry : document.GetEntries())
        if (!TakeScriptValue(entry, strPath, loaded, strError))
            return false;
    if (!document.GetProblems().empty())
    {
        // Only the first problem is named, as "path:2: cannot parse this line".
        strError = strPath + ":" + std::to_string(document.GetProblems().front().nLine) +
                   ": cannot parse this line";
        return false;
    }
    // The caller's list is replaced only here, so a failed load leaves it as it was.
    servers = std::move(loaded);
    return true;
}

// Replaces every server. Each one starts at its script's nInitialState with no pending change and
// all counts at zero. If a name appeared twice, the later script would win through operator[].
void CFakeLaunchServers::Assign(const std::vector<tagFakeServerScript>& servers)
{
    m_Servers.clear();
    for (const auto& script : servers)
    {
        tagServer server;
        server.Script = script;
        server.nState = script.nInitialState;
        m_Servers[script.strName] = server;
    }
}

// Silent and exited servers produce nothing. The answer is the raw bytes of the notify struct; the
// tests compare it with 01 01 followed by the state's four bytes, low byte first.
void CFakeLaunchServers::Report(const tagServer& server, std::vector<tagFakeReport>& reports)
{
    if (server.Script.bSilent || server.bExited)
        return;
    const tagServerStateNotify notify = BuildServerStateNotify(server.nState);
    reports.push_back({server.Script.strName,
                       std::string(reinterpret_cast<const char*>(&notify), sizeof(notify))});
}

void CFakeLaunchServers::OnCommand(const std::string& strPeer, const unsigned char* pData,
                                   int32_t nCount, Clock::time_point now,
                                   std::vector<tagFakeReport>& reports)
{
    auto it = m_Servers.find(strPeer);
    // A peer that is not scripted, or a negative count, is ignored without any answer.
    if (it == m_Servers.end() || nCount < 0)
        return;
    tagLaunchCommand command;
    uint8_t nControlCommand = 0;
    // quillmoor-ctl sends its commands as the control exchange's 02 03 code.
    if (quillmoor::protocol::ReadControlCommand(pData, static_cast<std::size_t>(nCount),
                                                nControlCommand))
        command = BuildLaunchCommand(nControlCommand);
    else if (!ReadLaunchCommand(pData, static_cast<std::size_t>(nCount), command))
        return;
    tagServer& server = it->second;
    // Counting happens before the exit check and before any state check. Commands that change
    // nothing therefore still count: a second start sent while running makes the start count 2.
    if (command.Command >= 1 && command.Command <= 4)
        ++server.nCommandCounts[command.Command];
    // Once exited, a server only counts commands; it neither changes nor answers.
    if (server.bExited)
        return;
    // Starting and closing take the script's delay: the state in between
    // shows at once, the one after when the delay is over.
    auto BeginChange = [&](int32_t nFrom, int32_t nBetween, int32_t nTo, int32_t nDelayMs) {
        // A change begins only from nFrom and only when none is pending. For example, a start at
        // state 1 with a 200 ms delay shows 2 at once and leaves 3 due at now+200 ms for FireDue.
        // A start at state 3 changes nothing but is still answered.
        if (server.nState != nFrom || server.bPending)
            return;
        server.nState = nBetween;
        server.bPending = true;
        server.nPendingState = nTo;
        server.Deadline = now + std::chrono::milliseconds(nDelayMs);
    };
    switch (command.Command)
    {
    case LAUNCH_COMMAND_START:
        BeginChange(1, 2, 3, server.Script.nStartDelayMs);
        break;
    case LAUNCH_COMMAND_CLOSE:
        BeginChange(3, 4, 5, server.Script.nCloseDelayMs);
        break;
    // Exit cancels any pending change and returns before Report, so it gets no answer.
    case LAUNCH_COMMAND_EXIT:
        server.bExited = true;
        server.bPending = false;
        return;
    // Any other command, such as a query, changes nothing and is only answered with the current
    // state.
    default:
        break;
    }
    // Every command is answered with the state as it stands after it.
    Report(server, reports);
}

void CFakeLaunchServers::FireDue(Clock::time_point now, std::vector<tagFakeReport>& reports)
{
    for (auto& [strName, server] : m_Servers)
    {
        // A deadline equal to now counts as due. Each due server is reported once, in name order,
        // because m_Servers is a sorted map.
        if (!server.bPending || server.Deadline > now)
            continue;
        server.bPending = false;
        server.nState = server.nPendingState;
        Report(server, reports);
    }
}

std::optional<CFakeLaunchServers::Clock::time_point> CFakeLaunchServers::NextDeadline() const
{
    // The earliest pending deadline, or an empty optional when nothing is pending, in which case
    // the caller has nothing to time.
    std::optional<Clock::time_point> next;
    for (const auto& [strName, server] : m_Servers)
        if (server.bPending && (!next || server.Deadline < *next))
            next = server.Deadline;
    return next;
}

bool CFakeLaunchServers::GetState(const std::string& strName, int32_t& nState) const
{
    auto it = m_Servers.find(strName);
    // An unknown name returns false and leaves nState untouched.
    if (it == m_Servers.end())
        return false;
    nState = it->second.nState;
    return true;
}

int32_t CFakeLaunchServers::GetCommandCount(const std::string& strName, int32_t nCommand) const
{
    auto it = m_Servers.find(strName);
    // Codes 1 to 4 index the array directly, and slot 0 is never used. Unknown names and codes
    // outside 1..4 give 0.
    if (it == m_Servers.end() || nCommand < 1 || nCommand > 4)
        return 0;
    return it->second.nCommandCounts[nCommand];
}
