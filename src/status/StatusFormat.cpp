#include "status/StatusFormat.h"

#include <cstdio>

#include "coordination/LaunchCenter.h"
#include "flows/ServerState.h"
#include "status/LaunchStageName.h"

namespace
{
std::string HexByte(const char* szFormat, unsigned char b)
{
    char szBuffer[8];
    std::snprintf(szBuffer, sizeof(szBuffer), szFormat, static_cast<unsigned>(b));
    return szBuffer;
}

std::string JsonNameOrNull(const std::string& strName)
{
    return strName.empty() ? std::string("null") : QuoteJson(strName);
}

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
    return "unknown";
}
} // namespace

std::string EscapeText(const std::string& strBytes)
{
    std::string strOut;
    strOut.reserve(strBytes.size());
    for (const char c : strBytes)
    {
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
                strOut += HexByte("\\x%02x", b);
        }
    }
    return strOut;
}

std::string QuoteJson(const std::string& strBytes)
{
    std::string strOut = "\"";
    for (const char c : strBytes)
    {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"')
            strOut += "\\\"";
        else if (c == '\\')
            strOut += "\\\\";
        else if (b >= 0x20 && b < 0x7f)
            strOut += c;
        else
            strOut += HexByte("\\u%04x", b);
    }
    strOut += '"';
    return strOut;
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
    return "unreadable";
}

std::string DescribeStage(int32_t nStage)
{
    const std::string strName = GetLaunchStageName(nStage);
    return (strName.empty() ? std::string("unknown") : strName) + " (" + std::to_string(nStage) +
           ")";
}

std::string DescribeServerState(int32_t nState)
{
    const std::string strName = GetServerStateName(nState);
    return (strName.empty() ? std::string("unknown") : strName) + " (" + std::to_string(nState) +
           ")";
}

std::string DescribeStartStateProblems(const tagStartState& State)
{
    std::string strOut;
    if (!State.bHeaderComplete)
    {
        strOut += "block is only " + std::to_string(State.nBlockBytes) + " bytes: no stage in it\n";
        return strOut;
    }
    if (State.bLengthClamped)
        strOut += "text length " + std::to_string(State.nTextLength) +
                  " runs past the text area: read " + std::to_string(State.nTextBytes) + " bytes\n";
    if (State.nBlockBytes < kStartStateBlockSize)
        strOut += "block is only " + std::to_string(State.nBlockBytes) + " of " +
                  std::to_string(kStartStateBlockSize) + " bytes\n";
    return strOut;
}

std::string FormatStartStateText(const std::string& strBlock, ESharedMemoryPresence ePresence,
                                 const tagStartState* pState)
{
    std::string strOut = "block: " + strBlock + "\n";
    strOut += std::string("launcher: ") + DescribeLauncher(ePresence) + "\n";
    if (pState == nullptr)
        return strOut;
    if (pState->bHeaderComplete)
        strOut += "stage: " + DescribeStage(pState->nStage) + "\n";
    for (std::size_t i = 0; i < pState->Lines.size(); ++i)
    {
        const tagStartStateLine& Line = pState->Lines[i];
        if (Line.bWellFormed)
            strOut +=
                "server: " + Line.strServerName + " " + DescribeServerState(Line.nState) + "\n";
        else
            strOut += "raw: line " + std::to_string(i + 1) + " \"" + EscapeText(Line.strRaw) +
                      "\"" + (Line.bTerminated ? "" : " (cut short)") + "\n";
    }
    std::string strProblems = DescribeStartStateProblems(*pState);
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
                                 const tagStartState* pState)
{
    std::string strOut =
        "{\"block\":" + QuoteJson(strBlock) + ",\"presence\":\"" + GetPresenceName(ePresence) +
        "\",\"launcherRunning\":" + (ePresence == ESharedMemoryPresence::Held ? "true" : "false");
    if (pState == nullptr)
        return strOut + "}";

    strOut += ",\"blockBytes\":" + std::to_string(pState->nBlockBytes);
    if (pState->bHeaderComplete)
        strOut += ",\"stage\":" + std::to_string(pState->nStage) +
                  ",\"stageName\":" + JsonNameOrNull(GetLaunchStageName(pState->nStage)) +
                  ",\"textLength\":" + std::to_string(pState->nTextLength) +
                  ",\"lengthClamped\":" + (pState->bLengthClamped ? "true" : "false");
    else
        strOut += ",\"stage\":null,\"stageName\":null";

    std::string strServers;
    std::string strRawLines;
    for (std::size_t i = 0; i < pState->Lines.size(); ++i)
    {
        const tagStartStateLine& Line = pState->Lines[i];
        const std::string strLine = std::to_string(i + 1);
        if (Line.bWellFormed)
        {
            strServers += (strServers.empty() ? "" : ",");
            strServers += "{\"line\":" + strLine + ",\"name\":" + QuoteJson(Line.strServerName) +
                          ",\"state\":" + std::to_string(Line.nState) +
                          ",\"stateName\":" + JsonNameOrNull(GetServerStateName(Line.nState)) + "}";
        }
        else
        {
            strRawLines += (strRawLines.empty() ? "" : ",");
            strRawLines += "{\"line\":" + strLine + ",\"text\":" + QuoteJson(Line.strRaw) +
                           ",\"terminated\":" + (Line.bTerminated ? "true" : "false") + "}";
        }
    }
    strOut += ",\"servers\":[" + strServers + "],\"rawLines\":[" + strRawLines + "]}";
    return strOut;
}
