// libFuzzer target for everything the library decodes from outside: the
// settings file, ZAP requests, received messages, key files and endpoints.
// The first byte picks the decoder; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netblock/CurveKeys.h"
#include "netblock/InboundCheck.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/NetBlockSettingsCheck.h"
#include "netblock/ZapPolicy.h"

using namespace quillmoor::netblock;

namespace
{
// Frames as length-prefixed pieces: one length byte, then that many bytes.
std::vector<std::string> SplitFrames(const std::string& strData)
{
    std::vector<std::string> Frames;
    std::size_t nPos = 0;
    while (nPos < strData.size())
    {
        const std::size_t nLength = static_cast<unsigned char>(strData[nPos++]);
        Frames.push_back(strData.substr(nPos, nLength));
        nPos += nLength;
    }
    return Frames;
}

void FuzzSettings(const std::string& strData)
{
    tagNetBlockSettings Settings;
    std::string strError;
    if (ParseNetBlockSettings(strData, "fuzz/NetBlock.ini", Settings, strError))
    {
        for (const auto& [strName, strEndpoint] : Settings.Endpoints)
        {
            std::string strHost;
            int nPort = 0;
            if (!IsValidNodeName(strName) || !ParseTcpEndpoint(strEndpoint, strHost, nPort))
                __builtin_trap(); // the parser let through what it promised to refuse
            if (!Settings.bCurve && !IsLoopbackHost(strHost))
                __builtin_trap();
        }
        for (const auto& [strListener, Clients] : Settings.Allow)
            for (const auto& strClient : Clients)
                if (!IsValidNodeName(strClient))
                    __builtin_trap();
        // The check of a node reports on one line each, naming the file.
        for (const auto& Problem :
             CheckNodeSettings(Settings, "Store@Zone1", EListening::MustListen))
            if (Problem.strText.find('\n') != std::string::npos ||
                Problem.strText.find("fuzz/NetBlock.ini") == std::string::npos)
                __builtin_trap();
    }
    else if (strError.empty())
        __builtin_trap(); // a refusal always says why
}

void FuzzZap(const std::string& strData)
{
    const std::vector<std::string> Frames = SplitFrames(strData);
    tagZapRequest Request;
    std::string strError;
    if (!DecodeZapRequest(Frames, Request, strError))
    {
        // The handler logs a malformed request too.
        (void)DescribeZapDecision(Request, {"500", "malformed request", ""}, nullptr, "fuzz.ini");
        return;
    }
    const AllowedKeyMap Allowed = {{std::string(32, 'L'), "Launcher"},
                                   {std::string(32, '\0'), "Zero"}};
    const bool bConnected = !strData.empty() && (strData.back() & 1);
    const tagZapReply Reply =
        DecideZapRequest(Request, (strData.size() & 1) ? &Allowed : nullptr,
                         [bConnected](const std::string&) { return bConnected; });
    if (Reply.strStatusCode == "200" &&
        (Reply.strUserId.empty() || Allowed.count(Request.Credentials.at(0)) == 0))
        __builtin_trap(); // accepted a key that is not allowed
    (void)EncodeZapReply(Request, Reply);
    (void)DescribeZapDecision(Request, Reply, (strData.size() & 1) ? &Allowed : nullptr,
                              "fuzz.ini");
}

void FuzzInbound(const std::string& strData)
{
    const std::vector<std::string> Frames = SplitFrames(strData);
    const std::string strRoutingId = Frames.size() > 0 ? Frames[0] : std::string();
    const std::string strUserId = Frames.size() > 1 ? Frames[1] : std::string();
    const std::size_t nFrames = Frames.size() > 2 ? Frames[2].size() : 1;
    const std::size_t nSize = Frames.size() > 3 ? Frames[3].size() : 0;
    for (const bool bCurve : {true, false})
    {
        const tagInboundCheck Check = CheckInboundMessage(
            strRoutingId, nFrames, nSize, Frames.size() > 1 ? strUserId.c_str() : nullptr, bCurve);
        if (Check.nVerdict != EInboundVerdict::Drop && bCurve && strRoutingId != strUserId.c_str())
            __builtin_trap(); // let through a name that its key does not carry
    }
}

void FuzzKeyText(const std::string& strData)
{
    std::string strKey, strError;
    if (ParseCurveKeyText(strData, strKey, strError) &&
        EncodeCurveKey(strKey).size() != kCurveKeyTextLength)
        __builtin_trap();
}

void FuzzEndpoint(const std::string& strData)
{
    std::string strHost;
    int nPort = 0;
    if (ParseTcpEndpoint(strData, strHost, nPort) &&
        (nPort < 1 || nPort > 65535 || strHost.empty()))
        __builtin_trap();
    (void)IsLoopbackHost(strData);
    (void)IsValidNodeName(strData);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    if (nSize == 0)
        return 0;
    const std::string strData(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    switch (pData[0] % 5)
    {
    case 0:
        FuzzSettings(strData);
        break;
    case 1:
        FuzzZap(strData);
        break;
    case 2:
        FuzzInbound(strData);
        break;
    case 3:
        FuzzKeyText(strData);
        break;
    default:
        FuzzEndpoint(strData);
        break;
    }
    return 0;
}
