/*
 * Supplies the link time-out and the link-gone test used by the degraded-server tracking. The
 * time-out comes from the network library's settings file; the test asks the library's diagnostics
 * interface on each call.
 */
#include "startup/LinkWatch.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "coordination/LaunchCenter.h"
#include "network/NetworkDiagnostics.h"
#include "platform/IniDocument.h"

namespace
{
// The library's own bounds for the key.
constexpr int64_t kMinTimeoutMs = 100;
constexpr int64_t kMaxTimeoutMs = 3600000;
} // namespace

std::string GetNetBlockSettingsPath()
{
    const char* szPath = std::getenv("QUILLMOOR_NETBLOCK_CONFIG");
    // A set but empty variable counts as unset.
    return szPath != nullptr && *szPath != '\0' ? szPath : "NetBlock.ini";
}

int64_t ReadLinkTimeoutMs(const std::string& strSettingsPath, std::string& strProblem)
{
    strProblem.clear();
    std::ifstream File(strSettingsPath, std::ios::binary);
    // No file and no key are not problems: the default comes back with strProblem empty.
    if (!File)
        return kDefaultLinkTimeoutMs;
    std::ostringstream Text;
    Text << File.rdbuf();
    const CIniDocument Document(Text.str());
    const tagIniEntry* pEntry = Document.Find("NetBlock", "HeartbeatTimeoutMs");
    if (pEntry == nullptr)
        return kDefaultLinkTimeoutMs;
    const std::string& strValue = pEntry->strValue;
    char* pEnd = nullptr;
    errno = 0;
    const long long nValue = std::strtoll(strValue.c_str(), &pEnd, 10);
    // Rejects empty text, trailing characters such as "3000ms", overflow (errno set) and values
    // outside 100 to 3600000 inclusive; leading spaces are accepted because strtoll skips them.
    if (strValue.empty() || pEnd == nullptr || *pEnd != '\0' || errno != 0 ||
        nValue < kMinTimeoutMs || nValue > kMaxTimeoutMs)
    {
        strProblem = strSettingsPath + " line " + std::to_string(pEntry->nLine) +
                     ": [NetBlock] HeartbeatTimeoutMs \"" + strValue + "\" is no number from " +
                     std::to_string(kMinTimeoutMs) + " to " + std::to_string(kMaxTimeoutMs);
        return kDefaultLinkTimeoutMs;
    }
    return nValue;
}

CDegradedServers::FLinkGone MakeLinkWatch(CLaunchCenter& Center)
{
    if (Center.QueryNetworkLibrary(kNetworkDiagnosticsName) == nullptr)
        return {};
    // Center is captured by reference, so it must outlive the returned watch.
    return [&Center](const std::string& strServerName) {
        // Asked again each time: the library may have been initialised anew.
        auto* pDiagnostics =
            static_cast<INetworkDiagnostics*>(Center.QueryNetworkLibrary(kNetworkDiagnosticsName));
        INetworkInterface* pInterface = Center.GetNetworkInterface();
        if (pDiagnostics == nullptr || pInterface == nullptr)
            return false;
        const int32_t nEvent = pDiagnostics->GetLastLinkEvent(pInterface, strServerName.c_str());
        // Any other event, including an unknown code, counts as the link gone.
        return nEvent != NETWORK_LINK_CONNECTED && nEvent != NETWORK_LINK_NOTHING_YET;
    };
}
