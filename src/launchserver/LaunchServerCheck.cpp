/*
 * Produces the network checks and the human-readable descriptions that the configuration check and
 * start-up use. Each entry point first resolves the library's settings file through
 * GetNetworkSettingsFile, so all of them judge the same file the library will open. The settings
 * reading and validation themselves are done by the netblock functions. This code only turns their
 * results into lines of text or a yes/no answer.
 */
#include "launchserver/LaunchServerCheck.h"

#include "launchserver/ReadinessCheck.h"
#include "netblock/NetBlockSettingsCheck.h"

namespace quillmoor::launchserver
{
std::string GetNetworkSettingsFile(const tagLaunchServerConfig& config)
{
    return config.strBlockConfig.empty() ? netblock::FindNetBlockSettingsFile()
                                         : config.strBlockConfig;
}

std::vector<std::string> CheckNetworkSettings(const tagLaunchServerConfig& config)
{
    std::vector<std::string> problems;
    // MustListen asks the settings checker to report a node that would not listen. Only each
    // problem's text is kept.
    for (const netblock::tagSettingsProblem& problem : netblock::CheckNetBlockSettingsFile(
             GetNetworkSettingsFile(config), config.strFullName, netblock::EListening::MustListen))
        problems.push_back(problem.strText);
    return problems;
}

std::string DescribeListening(const tagLaunchServerConfig& config)
{
    const std::string strFile = GetNetworkSettingsFile(config);
    netblock::tagNodeListening listening;
    std::string strError;
    if (!netblock::ReadNodeListening(strFile, config.strFullName, listening, strError))
        return "network: " + strError;
    if (!listening.bListens)
        return "network: " + strFile + ": " + config.strFullName + " would not listen";
    std::string strClients;
    for (const std::string& strClient : listening.Clients)
        strClients += (strClients.empty() ? "" : ", ") + strClient;
    return "network: " + strFile + ": " + config.strFullName + " listens at " +
           listening.strEndpoint + " for " + (strClients.empty() ? "nobody" : strClients);
}

std::string DescribePlannedStart(const tagLaunchServerConfig& config)
{
    std::string strText = "readiness check: ";
    const EReadyCheck nCheck = config.nReadyCheck;
    if (nCheck == EReadyCheck::None)
        strText += "none: ready as soon as the server is spawned";
    else
        strText += DescribeReadyCheck(config);
    // Only the polled checks, a port connection and a command, have a try interval.
    if (nCheck == EReadyCheck::TcpPort || nCheck == EReadyCheck::Command)
        strText += ", tried every " + std::to_string(config.nReadyInterval) + " ms";
    // No timeout is shown for no check or for a plain delay, since neither waits on the server.
    if (nCheck != EReadyCheck::None && nCheck != EReadyCheck::Delay)
        strText +=
            ", within " + std::to_string(config.nStartTimeout) + " ms ([Server] StartTimeout)";
    if (config.nStartRetries == 0)
        return strText + "; no retries";
    // With nStartRetries 1 this reads "; up to 1 retry, the first D ms after a failed try", where
    // D is GetRetryDelay for try 1.
    return strText + "; up to " + std::to_string(config.nStartRetries) +
           (config.nStartRetries == 1 ? " retry" : " retries") + ", the first " +
           std::to_string(GetRetryDelay(config.nRetryDelay, 1)) + " ms after a failed try";
}

bool CheckNodeWouldListen(const tagLaunchServerConfig& config, std::string& strError)
{
    const std::string strFile = GetNetworkSettingsFile(config);
    netblock::tagNodeListening listening;
    std::string strReadError;
    // An unreadable file and a node that listens both pass. Only a readable file without this
    // node's endpoint is refused.
    if (!netblock::ReadNodeListening(strFile, config.strFullName, listening, strReadError) ||
        listening.bListens)
        return true;
    strError = strFile + ": [Endpoints] has no line for " + config.strFullName +
               ", so this launch server would not listen and no launcher could reach it: add " +
               config.strFullName + " = tcp://HOST:PORT";
    return false;
}
} // namespace quillmoor::launchserver
