/*
 * Renders one look at the start-state block for output. FormatStartStateText writes "key: value"
 * lines, and FormatStartStateJson builds an ordered JSON object that it hands to WriteJson. Both
 * take the block name and the presence, then optionally the decoded state, the block's owner and
 * the launcher's live progress; a null pointer drops that part of the output. The small describers
 * turn stages, server states, presence and owner checks into words. DescribeStartStateProblems and
 * DescribeOwnerDoubt supply the "warning:" lines that end the text form.
 */
#include "status/StatusFormat.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "flows/ServerState.h"
#include "platform/UserAccount.h"
#include "protocol/LaunchStage.h"
#include "protocol/StartStateBlock.h"
#include "status/ProgressFormat.h"
#include "status/StatusJson.h"

namespace quillmoor::status
{
namespace
{
// This wording is for the text form only; the JSON form uses GetPresenceName instead.
const char* DescribeLauncher(ESharedMemoryPresence ePresence)
{
    switch (ePresence)
    {
    case ESharedMemoryPresence::Held:
        return "running";
    case ESharedMemoryPresence::Abandoned:
        return "ended (block left behind)";
    case ESharedMemoryPresence::Missing:
        return "none (no block)";
    case ESharedMemoryPresence::Unreadable:
        return "unknown (block cannot be opened)";
    }
    // Reached only for a value outside the four enumerators, which the switch cannot name.
    return "unknown";
}
} // namespace

std::string EscapeText(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve(strBytes.size());
    for (const char c : strBytes)
    {
        // The unsigned value is also what snprintf prints, so byte 0xe9 becomes "\xe9" and not a
        // sign-extended "\xffffffe9".
        const auto b = static_cast<unsigned char>(c);
        switch (c)
        {
        case '"':
            strOut += "\\\"";
            break;
        case '\\':
            strOut += "\\\\";
            break;
        case '\r':
            strOut += "\\r";
            break;
        case '\n':
            strOut += "\\n";
            break;
        case '\t':
            strOut += "\\t";
            break;
        default:
            if (b >= 0x20 && b < 0x7f)
                strOut += c;
            else
            {
                // Eight bytes hold the four characters of "\xNN" plus the terminator.
                char szEscape[8];
                std::snprintf(szEscape, sizeof(szEscape), "\\x%02x", static_cast<unsigned>(b));
                strOut += szEscape;
            }
        }
    }
    return strOut;
}

std::string FormatSeconds(double dSeconds)
{
    char szBuffer[48];
    // For example, 2.5 prints as "2.500", and -0.004 is first turned into 0 and prints as "0.000".
    std::snprintf(szBuffer, sizeof(szBuffer), "%.3f", dSeconds < 0 ? 0.0 : dSeconds);
    return szBuffer;
}

const char* GetPresenceName(ESharedMemoryPresence ePresence)
{
    switch (ePresence)
    {
    case ESharedMemoryPresence::Held:
        return "held";
    case ESharedMemoryPresence::Abandoned:
        return "abandoned";
    case ESharedMemoryPresence::Missing:
        return "missing";
    case ESharedMemoryPresence::Unreadable:
        return "unreadable";
    }
    // An out-of-range value gets the same name as Unreadable.
    return "unreadable";
}

std::string DescribeStage(int32_t nStage)
{
    // The number is always kept beside the name, so a stage with no name still shows its value.
    const std::string strName = GetLaunchStageName(nStage);
    return (strName.empty() ? std::string("unknown") : strName) + " (" + std::to_string(nStage) +
           ")";
}

std::string DescribeServerState(int32_t nState)
{
    // Same shape as DescribeStage, with the name taken from GetServerStateName.
    const std::string strName = GetServerStateName(nState);
    return (strName.empty() ? std::string("unknown") : strName) + " (" + std::to_string(nState) +
           ")";
}

std::string DescribeStartStateProblems(const tagStartState& State)
{
    std::string strOut;
    // Without a complete header the length fields were not read, so only the size is told and the
    // later checks are skipped.
    if (!State.bHeaderComplete)
    {
        strOut += "block is only " + std::to_string(State.nBlockBytes) + " bytes: no stage in it\n";
        return strOut;
    }
    // The block claimed more text than fits, and nTextBytes is what was actually taken.
    if (State.bLengthClamped)
        strOut += "text length " + std::to_string(State.nTextLength) +
                  " runs past the text area: read " + std::to_string(State.nTextBytes) + " bytes\n";
    // A block can hold its header yet be shorter than the full layout; this line can come on top
    // of the clamped-length line.
    if (State.nBlockBytes < kStartStateBlockSize)
        strOut += "block is only " + std::to_string(State.nBlockBytes) + " of " +
                  std::to_string(kStartStateBlockSize) + " bytes\n";
    return strOut;
}

std::string DescribeOwnerDoubt(const tagSharedMemoryOwner& Owner)
{
    // The Trusted case, and any value outside the switch, fall through to the empty string, which
    // callers read as no doubt.
    switch (GetSharedMemoryTrust(Owner))
    {
    case ESharedMemoryTrust::Trusted:
        break;
    case ESharedMemoryTrust::OtherOwner:
        return DescribeUser(Owner.nUserId) + " owns this block, not this user or root";
    case ESharedMemoryTrust::WritableByOthers:
        return "other users may write this block (" + DescribeSharedMemoryOwner(Owner) +
               "): anything in it may be forged";
    }
    return std::string();
}

std::string FormatStartStateText(const std::string& strBlock, ESharedMemoryPresence ePresence,
                                 const tagStartState* pState, const tagSharedMemoryOwner* pOwner,
                                 const tagLiveProgress* pLive)
{
    // The block, launcher and owner lines come first and are written even when there is no state
    // to show.
    std::string strOut = "block: " + strBlock + "\n";
    strOut += std::string("launcher: ") + DescribeLauncher(ePresence) + "\n";
    if (pOwner != nullptr)
        strOut += "owner: " + DescribeSharedMemoryOwner(*pOwner) + "\n";
    if (pState == nullptr)
        return strOut;
    // With live progress the stage lines come from FormatLiveText, which is given the published
    // stage as text, or an empty string when the header is incomplete.
    if (pLive != nullptr)
        strOut += FormatLiveText(*pLive, pState->bHeaderComplete ? DescribeStage(pState->nStage)
                                                                 : std::string());
    else if (pState->bHeaderComplete)
        strOut += "stage: " + DescribeStage(pState->nStage) + "\n";
    for (std::size_t i = 0; i < pState->Lines.size(); ++i)
    {
        const tagStartStateLine& Line = pState->Lines[i];
        // A line that did not parse is written escaped, with "(cut short)" when no terminator
        // ended it; parsed lines become server lines.
        if (Line.bWellFormed)
        {
            // Servers are listed only without live progress, whose own output already shows them.
            if (pLive == nullptr)
                strOut +=
                    "server: " + Line.strServerName + " " + DescribeServerState(Line.nState) + "\n";
        }
        else
            strOut += "raw: line " + std::to_string(i + 1) + " \"" + EscapeText(Line.strRaw) +
                      "\"" + (Line.bTerminated ? "" : " (cut short)") + "\n";
    }
    std::string strProblems = DescribeStartStateProblems(*pState);
    // The owner doubt is added only when the owner is known and the check does not pass.
    if (pOwner != nullptr && GetSharedMemoryTrust(*pOwner) != ESharedMemoryTrust::Trusted)
        strProblems += DescribeOwnerDoubt(*pOwner) + "; --wait does not count it\n";
    if (pLive != nullptr)
        strProblems += pLive->View.strProblems;
    // Splits the gathered problems at each newline, so each one becomes its own "warning:" line
    // after all the other lines.
    std::size_t nPos = 0;
    while (nPos < strProblems.size())
    {
        const std::size_t nEnd = strProblems.find('\n', nPos);
        strOut += "warning: " + strProblems.substr(nPos, nEnd - nPos) + "\n";
        nPos = nEnd + 1;
    }
    return strOut;
}

std::string FormatStartStateJson(const std::string& strBlock, ESharedMemoryPresence ePresence,
                                 const tagStartState* pState, const tagSharedMemoryOwner* pOwner,
                                 const tagLiveProgress* pLive)
{
    // ordered_json keeps keys in insertion order, so the order of the assignments below is the
    // order scripts see.
    TJson Out;
    Out["block"] = strBlock;
    Out["presence"] = GetPresenceName(ePresence);
    // Follows from presence alone, so an abandoned block reports false.
    Out["launcherRunning"] = ePresence == ESharedMemoryPresence::Held;
    if (pOwner != nullptr)
    {
        TJson Owner;
        Owner["uid"] = pOwner->nUserId;
        Owner["name"] = JsonNameOrNull(GetUserName(pOwner->nUserId));
        Owner["mode"] = FormatSharedMemoryMode(pOwner->nMode);
        Owner["trusted"] = GetSharedMemoryTrust(*pOwner) == ESharedMemoryTrust::Trusted;
        Out["owner"] = std::move(Owner);
    }
    // Without a state the object ends here: no stage, servers or rawLines keys.
    if (pState == nullptr)
        return WriteJson(Out);

    Out["blockBytes"] = pState->nBlockBytes;
    // textLength and lengthClamped appear only with a complete header, while stage and stageName
    // are always present and are null when there is no stage.
    if (pState->bHeaderComplete)
    {
        Out["stage"] = pState->nStage;
        Out["stageName"] = JsonNameOrNull(GetLaunchStageName(pState->nStage));
        Out["textLength"] = pState->nTextLength;
        Out["lengthClamped"] = pState->bLengthClamped;
    }
    else
    {
        Out["stage"] = nullptr;
        Out["stageName"] = nullptr;
    }

    TJson Servers = TJson::array();
    TJson RawLines = TJson::array();
    for (std::size_t i = 0; i < pState->Lines.size(); ++i)
    {
        const tagStartStateLine& Line = pState->Lines[i];
        TJson Entry;
        // The number counts all lines, so entries in servers and rawLines can be merged back into
        // block order by it.
        Entry["line"] = i + 1;
        if (Line.bWellFormed)
        {
            Entry["name"] = Line.strServerName;
            Entry["state"] = Line.nState;
            Entry["stateName"] = JsonNameOrNull(GetServerStateName(Line.nState));
            Servers.push_back(std::move(Entry));
        }
        else
        {
            Entry["text"] = Line.strRaw;
            Entry["terminated"] = Line.bTerminated;
            RawLines.push_back(std::move(Entry));
        }
    }
    Out["servers"] = std::move(Servers);
    Out["rawLines"] = std::move(RawLines);
    // AddLiveJson adds its keys after servers and rawLines.
    if (pLive != nullptr)
        AddLiveJson(Out, *pLive);
    return WriteJson(Out);
}
} // namespace quillmoor::status
