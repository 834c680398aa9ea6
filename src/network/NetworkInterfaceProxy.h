// Loads the network block library at run time and looks up its entry points.
#pragma once

#include <string>

#include "network/NetworkInterface.h"
#include "platform/DynamicLibrary.h"

class CNetworkInterfaceProxy
{
public:
    explicit CNetworkInterfaceProxy(const std::string& strBlockDllName);
    virtual ~CNetworkInterfaceProxy();
    CNetworkInterfaceProxy(const CNetworkInterfaceProxy&) = delete;
    CNetworkInterfaceProxy& operator=(const CNetworkInterfaceProxy&) = delete;

    virtual bool IsInitialized();
    virtual bool Initialize();
    virtual bool Uninitialize();
    // Nothing when not initialised; the library is not asked then.
    virtual void* QueryInterface(const char* szName);

    bool LoadBlockDll();
    bool FreeBlockDll();

    // Why the last Initialize failed, naming the library; empty after a success.
    const std::string& GetLastError() const { return m_strLastError; }

private:
    std::string m_strBlockDllName;
    HLIBRARY m_hBlockDll;
    BlockInitializeFunc m_pfnInitialize;
    BlockDeinitializeFunc m_pfnDeinitialize;
    BlockQueryInterfaceFunc m_pfnQueryInterface;
    bool m_bInitialized;
    std::string m_strLastError;
};
