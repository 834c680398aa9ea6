// Test-side handle on the fake network library. It dlopens the same file that
// the code under test loads, so both share one copy of the library and its
// state; holding it also keeps the library loaded after the code under test
// unloads it, so what happened can still be read back.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeNetControlApi.h"

// One SendData call as TakeSent copies it out: the peer name, and the payload bytes held in a
// std::string.
struct tagFakeSentData
{
    std::string strPeerName;
    std::string Data;
};

// Every wrapper checks IsLoaded first and returns a fixed default (-1, 0, false, nullptr or empty)
// when the library or any entry point failed to load, so tests can check GetLoadError once.
class CFakeNetworkControl
{
public:
    // Where the fake libraries were built: the build's bin/ folder.
    static std::string GetLibraryDir()
    {
#ifdef QUILLMOOR_FAKENETBLOCK_DIR
        // A directory fixed at build time takes precedence over the environment.
        return QUILLMOOR_FAKENETBLOCK_DIR;
#else
        // Without it, QUILLMOOR_BIN_DIR is used, or else "bin", which dlopen resolves against the
        // current directory because the path contains a slash.
        const char* szBinDir = std::getenv("QUILLMOOR_BIN_DIR");
        return szBinDir != nullptr ? szBinDir : "bin";
#endif
    }
    static std::string GetLibraryPath()
    {
        return GetLibraryDir() + "/" + kFakeNetLibraryName;
    }
    static std::string GetNoQueryLibraryPath()
    {
        return GetLibraryDir() + "/" + kFakeNetNoQueryLibraryName;
    }

    explicit CFakeNetworkControl(const std::string& strLibraryPath = GetLibraryPath())
        : m_strLibraryPath(strLibraryPath)
    {
        // RTLD_NOW binds every symbol at load time. Opening the same path that the code under test
        // opens returns the already loaded library with its reference count raised, which is how
        // both sides see one CFakeNetState.
        m_hLibrary = ::dlopen(strLibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_hLibrary == nullptr)
        {
            const char* szError = ::dlerror();
            m_strLoadError =
                "cannot load " + strLibraryPath + ": " + (szError ? szError : "unknown error");
            return;
        }
        // The && chain stops at the first missing entry point, whose name Resolve has stored in
        // m_strLoadError.
        bool bAll = Resolve(m_pfnReset, "FakeNet_Reset") &&
                    Resolve(m_pfnSetFailMode, "FakeNet_SetFailMode") &&
                    Resolve(m_pfnGetCounter, "FakeNet_GetCounter") &&
                    Resolve(m_pfnIsInitialized, "FakeNet_IsInitialized") &&
                    Resolve(m_pfnIsDelivering, "FakeNet_IsDelivering") &&
                    Resolve(m_pfnIsCallbackRegistered, "FakeNet_IsCallbackRegistered") &&
                    Resolve(m_pfnIsInterfaceReleased, "FakeNet_IsInterfaceReleased") &&
                    Resolve(m_pfnGetCallbackContext, "FakeNet_GetCallbackContext") &&
                    Resolve(m_pfnGetInterfaceName, "FakeNet_GetInterfaceName") &&
                    Resolve(m_pfnGetLastQueryName, "FakeNet_GetLastQueryName") &&
                    Resolve(m_pfnGetSentCount, "FakeNet_GetSentCount") &&
                    Resolve(m_pfnPopSent, "FakeNet_PopSent") &&
                    Resolve(m_pfnDeliver, "FakeNet_Deliver") &&
                    Resolve(m_pfnWaitDelivered, "FakeNet_WaitDelivered") &&
                    Resolve(m_pfnLoadScript, "FakeNet_LoadScript") &&
                    Resolve(m_pfnGetServerState, "FakeNet_GetServerState") &&
                    Resolve(m_pfnGetServerCommandCount, "FakeNet_GetServerCommandCount") &&
                    Resolve(m_pfnSetLogFile, "FakeNet_SetLogFile");
        // A partial set is unusable, so the handle is closed and cleared; IsLoaded then reports
        // false and the error stays readable.
        if (!bAll)
        {
            ::dlclose(m_hLibrary);
            m_hLibrary = nullptr;
        }
    }

    ~CFakeNetworkControl()
    {
        // Drops only this handle's reference; the library stays mapped while the code under test
        // still holds it open.
        if (m_hLibrary != nullptr)
            ::dlclose(m_hLibrary);
    }
    CFakeNetworkControl(const CFakeNetworkControl&) = delete;
    CFakeNetworkControl& operator=(const CFakeNetworkControl&) = delete;

    bool IsLoaded() const
    {
        return m_hLibrary != nullptr;
    }
    const std::string& GetLoadError() const
    {
        return m_strLoadError;
    }
    const std::string& GetLibraryPathInUse() const
    {
        return m_strLibraryPath;
    }

    // Back to a freshly loaded library: stops delivery, forgets calls, script, log and fail mode.
    void Reset()
    {
        if (IsLoaded())
            m_pfnReset();
    }
    void SetFailMode(EFakeNetFailMode eMode)
    {
        if (IsLoaded())
            m_pfnSetFailMode(eMode);
    }

    int32_t GetCount(EFakeNetCounter eCounter) const
    {
        // Returns -1 both when nothing is loaded and for a counter outside the library's range.
        return IsLoaded() ? m_pfnGetCounter(eCounter) : -1;
    }
    bool IsInitialized() const
    {
        return IsLoaded() && m_pfnIsInitialized();
    }
    bool IsDelivering() const
    {
        return IsLoaded() && m_pfnIsDelivering();
    }
    bool IsCallbackRegistered() const
    {
        return IsLoaded() && m_pfnIsCallbackRegistered();
    }
    bool IsInterfaceReleased() const
    {
        return IsLoaded() && m_pfnIsInterfaceReleased();
    }
    void* GetCallbackContext() const
    {
        return IsLoaded() ? m_pfnGetCallbackContext() : nullptr;
    }

    // The name given to the last CreateNetworkInterface; empty when it was never called.
    std::string GetInterfaceName() const
    {
        std::string strName;
        if (IsLoaded())
            m_pfnGetInterfaceName(&CopyText, &strName);
        return strName;
    }
    std::string GetLastQueryName() const
    {
        std::string strName;
        if (IsLoaded())
            m_pfnGetLastQueryName(&CopyText, &strName);
        return strName;
    }

    int32_t GetSentCount() const
    {
        return IsLoaded() ? m_pfnGetSentCount() : 0;
    }
    // Every SendData not yet taken, oldest first; they are forgotten afterwards.
    std::vector<tagFakeSentData> TakeSent()
    {
        std::vector<tagFakeSentData> sent;
        if (IsLoaded())
            while (m_pfnPopSent(&CopySent, &sent))
            {
            }
        return sent;
    }

    // Queues a packet for the delivery thread; 0 when refused (library not initialised).
    uint64_t Deliver(const std::string& strSender, const std::string& data)
    {
        if (!IsLoaded())
            return 0;
        // The payload size is passed as int32_t. The library returns ticket 0 when its delivery
        // thread is not running or the arguments are refused.
        return m_pfnDeliver(strSender.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int32_t>(data.size()));
    }
    // True once the packet was handed to the callback, or dropped for want of one.
    bool WaitDelivered(uint64_t nTicket, int32_t nTimeoutMs = 5000)
    {
        // A zero ticket makes the library return false at once, so nothing waits on a refused
        // Deliver.
        return IsLoaded() && m_pfnWaitDelivered(nTicket, nTimeoutMs);
    }
    bool DeliverAndWait(const std::string& strSender, const std::string& data,
                        int32_t nTimeoutMs = 5000)
    {
        // For example, a Deliver before Initialize returns 0, and this call then returns false
        // without waiting out the timeout.
        return WaitDelivered(Deliver(strSender, data), nTimeoutMs);
    }

    // Simulated launch servers, as QUILLMOOR_FAKE_NET_SCRIPT would load them.
    bool LoadScript(const std::string& strPath, std::string* pError = nullptr)
    {
        std::string strError;
        // The library reports parse errors through CopyText into strError.
        const bool bOk = IsLoaded() && m_pfnLoadScript(strPath.c_str(), &CopyText, &strError);
        if (pError != nullptr)
            *pError = IsLoaded() ? strError : m_strLoadError;
        return bOk;
    }
    bool GetServerState(const std::string& strName, int32_t& nState) const
    {
        return IsLoaded() && m_pfnGetServerState(strName.c_str(), &nState);
    }
    int32_t GetServerCommandCount(const std::string& strName, int32_t nCommand) const
    {
        // Returns 0 when nothing is loaded, which reads the same as a zero count.
        return IsLoaded() ? m_pfnGetServerCommandCount(strName.c_str(), nCommand) : 0;
    }
    // Overrides QUILLMOOR_FAKE_NET_LOG; an empty path switches the log off.
    void SetLogFile(const std::string& strPath)
    {
        // The library then treats the path as set by the test, so a later Initialize keeps it
        // instead of reading the environment.
        if (IsLoaded())
            m_pfnSetLogFile(strPath.c_str());
    }

private:
    template <typename TFunc> bool Resolve(TFunc& pfn, const char* szName)
    {
        // dlsym returns void*, which is cast to the member's exact pointer type; a null result
        // records this name as the load error.
        pfn = reinterpret_cast<TFunc>(::dlsym(m_hLibrary, szName));
        if (pfn == nullptr)
            m_strLoadError = m_strLibraryPath + " has no entry point " + szName;
        return pfn != nullptr;
    }
    static void CopyText(const char* szText, int32_t nLength, void* pContext)
    {
        // Copies exactly nLength bytes because the library's text is not zero-terminated in
        // general; pContext is the std::string passed as context.
        static_cast<std::string*>(pContext)->assign(szText, static_cast<std::size_t>(nLength));
    }
    static void CopySent(const char* szName, const unsigned char* pData, int32_t nCount,
                         void* pContext)
    {
        // Copies the name and bytes at once, because the library's copies are gone when PopSent
        // returns.
        static_cast<std::vector<tagFakeSentData>*>(pContext)->push_back(
            {szName,
             std::string(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nCount))});
    }

    std::string m_strLibraryPath;
    // Why loading failed: the dlerror text or the first missing entry point; empty when loading
    // succeeded.
    std::string m_strLoadError;
    // Null when loading or resolving failed; every wrapper tests it through IsLoaded.
    void* m_hLibrary = nullptr;
    // These pointers are resolved together in the constructor and called only while m_hLibrary is
    // non-null.
    FakeNet_ResetFunc m_pfnReset = nullptr;
    FakeNet_SetFailModeFunc m_pfnSetFailMode = nullptr;
    FakeNet_GetCounterFunc m_pfnGetCounter = nullptr;
    FakeNet_GetFlagFunc m_pfnIsInitialized = nullptr;
    FakeNet_GetFlagFunc m_pfnIsDelivering = nullptr;
    FakeNet_GetFlagFunc m_pfnIsCallbackRegistered = nullptr;
    FakeNet_GetFlagFunc m_pfnIsInterfaceReleased = nullptr;
    FakeNet_GetCallbackContextFunc m_pfnGetCallbackContext = nullptr;
    FakeNet_GetTextFunc m_pfnGetInterfaceName = nullptr;
    FakeNet_GetTextFunc m_pfnGetLastQueryName = nullptr;
    FakeNet_GetSentCountFunc m_pfnGetSentCount = nullptr;
    FakeNet_PopSentFunc m_pfnPopSent = nullptr;
    FakeNet_DeliverFunc m_pfnDeliver = nullptr;
    FakeNet_WaitDeliveredFunc m_pfnWaitDelivered = nullptr;
    FakeNet_LoadScriptFunc m_pfnLoadScript = nullptr;
    FakeNet_GetServerStateFunc m_pfnGetServerState = nullptr;
    FakeNet_GetServerCommandCountFunc m_pfnGetServerCommandCount = nullptr;
    FakeNet_SetLogFileFunc m_pfnSetLogFile = nullptr;
};
