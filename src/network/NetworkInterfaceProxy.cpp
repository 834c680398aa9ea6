/*
 * Wraps one network library file. LoadBlockDll opens the file and resolves its three entry points.
 * Initialize loads the library on demand and runs the library's Initialize. QueryInterface
 * forwards names only while the proxy is initialised. Uninitialize runs Deinitialize and unloads
 * the library. m_bInitialized gates every call into the library, and each failure leaves its
 * reason in m_strLastError.
 */
#include "network/NetworkInterfaceProxy.h"

CNetworkInterfaceProxy::CNetworkInterfaceProxy(const std::string& strBlockDllName)
    : m_strBlockDllName(strBlockDllName), m_hBlockDll(nullptr), m_pfnInitialize(nullptr),
      m_pfnDeinitialize(nullptr), m_pfnQueryInterface(nullptr), m_bInitialized(false)
{
}

CNetworkInterfaceProxy::~CNetworkInterfaceProxy()
{
    Uninitialize();
    // A library whose Initialize failed stays loaded for a retry; nobody can retry now.
    FreeBlockDll();
}

bool CNetworkInterfaceProxy::IsInitialized()
{
    return m_bInitialized;
}

bool CNetworkInterfaceProxy::LoadBlockDll()
{
    // Reuses the handle left loaded by an earlier failed Initialize, so a retry does not reopen
    // the file.
    if (m_hBlockDll == nullptr)
        m_hBlockDll = LoadDynamicLibrary(m_strBlockDllName);
    if (m_hBlockDll == nullptr)
    {
        m_strLastError = "cannot load the network library " + m_strBlockDllName;
        return false;
    }
    m_pfnInitialize =
        reinterpret_cast<BlockInitializeFunc>(FindLibrarySymbol(m_hBlockDll, kBlockInitializeName));
    // Each lookup runs only when the one before it succeeded, so the first null pointer marks the
    // first missing entry point.
    m_pfnDeinitialize = m_pfnInitialize ? reinterpret_cast<BlockDeinitializeFunc>(FindLibrarySymbol(
                                              m_hBlockDll, kBlockDeinitializeName))
                                        : nullptr;
    m_pfnQueryInterface = m_pfnDeinitialize
                              ? reinterpret_cast<BlockQueryInterfaceFunc>(
                                    FindLibrarySymbol(m_hBlockDll, kBlockQueryInterfaceName))
                              : nullptr;
    if (m_pfnInitialize == nullptr || m_pfnDeinitialize == nullptr ||
        m_pfnQueryInterface == nullptr)
    {
        // With Initialize found but Deinitialize missing, this picks Deinitialize, the first null
        // pointer in lookup order.
        const char* szMissing = m_pfnInitialize == nullptr     ? kBlockInitializeName
                                : m_pfnDeinitialize == nullptr ? kBlockDeinitializeName
                                                               : kBlockQueryInterfaceName;
        m_strLastError =
            "the network library " + m_strBlockDllName + " has no entry point " + szMissing;
        // Partial entry points are never kept: the library is unloaded and all three pointers are
        // reset.
        FreeBlockDll();
        return false;
    }
    return true;
}

bool CNetworkInterfaceProxy::FreeBlockDll()
{
    if (m_hBlockDll != nullptr)
    {
        FreeDynamicLibrary(m_hBlockDll);
        m_hBlockDll = nullptr;
        m_pfnInitialize = nullptr;
        m_pfnDeinitialize = nullptr;
        m_pfnQueryInterface = nullptr;
    }
    return true;
}

bool CNetworkInterfaceProxy::Initialize()
{
    // A second call returns at once and does not run the library's Initialize again.
    if (m_bInitialized)
        return true;
    m_strLastError.clear();
    if (!LoadBlockDll())
        return false;
    // On failure the library stays loaded, and the next call comes back here with the same handle.
    m_bInitialized = m_pfnInitialize();
    if (!m_bInitialized)
        m_strLastError = "the network library " + m_strBlockDllName + " failed to initialise";
    return m_bInitialized;
}

bool CNetworkInterfaceProxy::Uninitialize()
{
    if (!m_bInitialized)
        return true;
    // FreeBlockDll is public and leaves the flag set: there may be nothing left to call.
    if (m_pfnDeinitialize != nullptr)
        m_pfnDeinitialize();
    FreeBlockDll();
    m_bInitialized = false;
    return true;
}

void* CNetworkInterfaceProxy::QueryInterface(const char* szName)
{
    if (!m_bInitialized || m_pfnQueryInterface == nullptr)
        return nullptr;
    return m_pfnQueryInterface(szName);
}
