/*
 * Works out from the [Allow] settings which listeners a node connects to and which client public
 * keys a listener accepts. ListenersAllowing walks the configured endpoints, and LoadAllowedKeys
 * reads one key file per allowed client into a map from key to client name.
 */
#include "netblock/AllowedClients.h"

#include "netblock/CurveKeys.h"

namespace quillmoor::netblock
{
std::vector<std::string> ListenersAllowing(const tagNetBlockSettings& Settings,
                                           const std::string& strClient)
{
    std::vector<std::string> Listeners;
    // A node never lists itself, even when its own [Allow] line names it.
    for (const auto& [strListener, strEndpoint] : Settings.Endpoints)
        if (strListener != strClient && Settings.Allows(strListener, strClient))
            Listeners.push_back(strListener);
    return Listeners;
}

bool LoadAllowedKeys(const tagNetBlockSettings& Settings, const std::string& strListener,
                     AllowedKeyMap& Keys, std::string& strWarning, std::string& strError)
{
    Keys.clear();
    strWarning.clear();
    const auto itAllow = Settings.Allow.find(strListener);
    // An absent or empty line is not an error: the call returns true with empty Keys and a
    // warning.
    if (itAllow == Settings.Allow.end() || itAllow->second.empty())
    {
        const auto itEndpoint = Settings.Endpoints.find(strListener);
        strWarning = "node " + strListener + " listens at " +
                     (itEndpoint != Settings.Endpoints.end() ? itEndpoint->second : "") +
                     " but [Allow] in " + Settings.strFileName +
                     " names no client for it: nobody can connect";
        return true;
    }
    for (const auto& strClient : itAllow->second)
    {
        std::string strKey;
        std::string strWhy;
        // The first unreadable key file ends the load with false; Keys then holds only the keys
        // read before it.
        if (!ReadPublicKeyFile(PublicKeyFileName(Settings.strKeyDir, strClient), strKey, strWhy))
        {
            strError = "client " + strClient + ": " + strWhy;
            return false;
        }
        // Because Keys is keyed by key text, a second client with the same key fails to insert and
        // is caught here.
        const auto [it, bNew] = Keys.emplace(strKey, strClient);
        if (!bNew)
        {
            strError = "clients " + it->second + " and " + strClient + " have the same public key";
            return false;
        }
    }
    return true;
}
} // namespace quillmoor::netblock
