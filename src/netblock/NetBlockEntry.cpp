// The three entry points and the generator: the only things the library shows.
#include <cstring>
#include <memory>
#include <mutex>

#include "netblock/NetBlockCore.h"
#include "netblock/NetBlockLog.h"
#include "netblock/NetBlockSettings.h"
#include "network/NetworkClientWatch.h"
#include "network/NetworkDiagnostics.h"
#include "network/NetworkInterface.h"

namespace quillmoor::netblock
{
namespace
{
std::mutex g_csEntry;
// Read by the generator without the lock: it is used only between Initialize and Deinitialize.
std::atomic<CNetBlockCore*> g_pCore{nullptr};

class CNetBlockGenerator final : public INetworkInterfaceGenerator
{
public:
    INetworkInterface* CreateNetworkInterface(const char* name) override
    {
        CNetBlockCore* pCore = g_pCore.load();
        if (pCore == nullptr || name == nullptr)
            return nullptr;
        return pCore->OpenNode(name);
    }

    bool ReleaseNetworkInterface(INetworkInterface* networkInterface) override
    {
        CNetBlockCore* pCore = g_pCore.load();
        if (pCore == nullptr || networkInterface == nullptr)
            return false;
        return pCore->CloseNode(networkInterface);
    }
};

// For tools that must tell a refused key from a peer that is down, and for the
// launcher, which marks a server whose launch server's link stays gone at StartOK.
class CNetBlockDiagnostics final : public INetworkDiagnostics
{
public:
    int32_t GetLastLinkEvent(INetworkInterface* networkInterface, const char* peerName) override
    {
        CNetBlockCore* pCore = g_pCore.load();
        if (pCore == nullptr || networkInterface == nullptr || peerName == nullptr)
            return NETWORK_LINK_NOTHING_YET;
        return pCore->GetLinkEvent(networkInterface, peerName);
    }
};

// For a listener that tells each client something as soon as it connects.
class CNetBlockClientWatch final : public INetworkClientWatch
{
public:
    bool SetClientCallback(INetworkInterface* networkInterface, NetworkClientFunc callback,
                           void* context) override
    {
        CNetBlockCore* pCore = g_pCore.load();
        if (pCore == nullptr || networkInterface == nullptr)
            return false;
        return pCore->SetClientCallback(networkInterface, callback, context);
    }
};

CNetBlockGenerator g_Generator;
CNetBlockDiagnostics g_Diagnostics;
CNetBlockClientWatch g_ClientWatch;
} // namespace
} // namespace quillmoor::netblock

// The entry points keep C linkage in the global namespace: the loaders look them up by name.
using namespace quillmoor::netblock;

QUILLMOOR_BLOCK_EXPORT bool Initialize()
{
    std::lock_guard<std::mutex> Guard(g_csEntry);
    if (g_pCore.load() != nullptr)
        return true;
    const std::string strFile = FindNetBlockSettingsFile();
    tagNetBlockSettings Settings;
    std::string strError;
    if (!LoadNetBlockSettings(strFile, Settings, strError))
    {
        NetBlockLog(ENetBlockLogLevel::Error, strError);
        return false;
    }
    for (const auto& strWarning : Settings.Warnings)
        NetBlockLog(ENetBlockLogLevel::Warning, strWarning);
    if (!Settings.bCurve)
        NetBlockLog(ENetBlockLogLevel::Warning, "security is OFF (Security = none in " + strFile +
                                                    "): peers are not authenticated and messages "
                                                    "travel in clear text; loopback demos only");
    auto pCore = std::make_unique<CNetBlockCore>(Settings);
    if (!pCore->Start(strError))
    {
        NetBlockLog(ENetBlockLogLevel::Error, strError);
        return false;
    }
    NetBlockLog(ENetBlockLogLevel::Info,
                "started with " + strFile + ": " + std::to_string(Settings.Endpoints.size()) +
                    " listening node(s), security " + (Settings.bCurve ? "CURVE" : "none") +
                    (Settings.bCurve ? ", keys in " + Settings.strKeyDir : std::string()));
    g_pCore = pCore.release();
    return true;
}

QUILLMOOR_BLOCK_EXPORT void Deinitialize()
{
    std::lock_guard<std::mutex> Guard(g_csEntry);
    CNetBlockCore* pCore = g_pCore.load();
    if (pCore == nullptr)
        return;
    if (pCore->IsIoThread())
    {
        NetBlockLog(ENetBlockLogLevel::Error,
                    "Deinitialize called from a receive callback; ignored");
        return;
    }
    g_pCore = nullptr;
    delete pCore; // stops the I/O thread: no callback runs after this
}

QUILLMOOR_BLOCK_EXPORT void* QueryInterface(const char* name)
{
    if (g_pCore.load() == nullptr || name == nullptr)
        return nullptr;
    if (std::strcmp(name, kNetworkInterfaceGeneratorName) == 0)
        return static_cast<INetworkInterfaceGenerator*>(&g_Generator);
    if (std::strcmp(name, kNetworkDiagnosticsName) == 0)
        return static_cast<INetworkDiagnostics*>(&g_Diagnostics);
    if (std::strcmp(name, kNetworkClientWatchName) == 0)
        return static_cast<INetworkClientWatch*>(&g_ClientWatch);
    return nullptr;
}
