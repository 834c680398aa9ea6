// A network block library for tests: it keeps what the launcher sends, hands
// packets to the launcher's callback from a thread of its own, can fail each
// step of the opening on request, and can simulate launch servers from a script.
#include <string>

#include "FakeNetControlApi.h"
#include "FakeNetState.h"
#include "network/NetworkInterface.h"

namespace
{
// Each method forwards to the process-wide CFakeNetState, which holds all behaviour and records.
class CFakeNetworkInterface final : public INetworkInterface
{
public:
    bool SendData(const char* peerName, const unsigned char* data, int32_t length) override
    {
        return CFakeNetState::Get().OnSendData(peerName, data, length);
    }
    bool SetRecvCallback(NetworkRecvFunc callback, void* context) override
    {
        return CFakeNetState::Get().OnSetRecvCallback(callback, context);
    }
};

// Create and release both hand the state the address of m_Interface, the only interface object
// this generator has. Whether it is returned, or whether a release succeeds, is decided there.
class CFakeNetworkInterfaceGenerator final : public INetworkInterfaceGenerator
{
public:
    INetworkInterface* CreateNetworkInterface(const char* name) override
    {
        return CFakeNetState::Get().OnCreateNetworkInterface(name, &m_Interface);
    }
    bool ReleaseNetworkInterface(INetworkInterface* networkInterface) override
    {
        return CFakeNetState::Get().OnReleaseNetworkInterface(networkInterface, &m_Interface);
    }

private:
    CFakeNetworkInterface m_Interface;
};

// Unused in the variant built without QueryInterface.
[[maybe_unused]] CFakeNetworkInterfaceGenerator g_Generator;

// A null callback means the text is simply dropped. The length is passed explicitly as an int32_t.
void CopyText(FakeNetTextFunc pfnText, void* pContext, const std::string& strText)
{
    if (pfnText != nullptr)
        pfnText(strText.c_str(), static_cast<int32_t>(strText.size()), pContext);
}
} // namespace

// Entry points the launcher's proxy resolves from the library. Each one forwards to the same state
// object that the FakeNet_ control calls below read and change.
QUILLMOOR_BLOCK_EXPORT bool Initialize()
{
    return CFakeNetState::Get().OnInitialize();
}

QUILLMOOR_BLOCK_EXPORT void Deinitialize()
{
    CFakeNetState::Get().OnDeinitialize();
}

#ifndef QUILLMOOR_FAKENET_NO_QUERY_INTERFACE
// The state receives the generator's address and decides by the name whether to return it. The
// tests ask with kNetworkInterfaceGeneratorName.
QUILLMOOR_BLOCK_EXPORT void* QueryInterface(const char* name)
{
    return CFakeNetState::Get().OnQueryInterface(
        name, static_cast<INetworkInterfaceGenerator*>(&g_Generator));
}
#endif

QUILLMOOR_BLOCK_EXPORT void FakeNet_Reset()
{
    CFakeNetState::Get().Reset();
}

QUILLMOOR_BLOCK_EXPORT void FakeNet_SetFailMode(int32_t mode)
{
    CFakeNetState::Get().SetFailMode(mode);
}

QUILLMOOR_BLOCK_EXPORT int32_t FakeNet_GetCounter(int32_t counter)
{
    return CFakeNetState::Get().GetCounter(counter);
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_IsInitialized()
{
    return CFakeNetState::Get().IsInitialized();
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_IsDelivering()
{
    return CFakeNetState::Get().IsDelivering();
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_IsCallbackRegistered()
{
    return CFakeNetState::Get().IsCallbackRegistered();
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_IsInterfaceReleased()
{
    return CFakeNetState::Get().IsInterfaceReleased();
}

QUILLMOOR_BLOCK_EXPORT void* FakeNet_GetCallbackContext()
{
    return CFakeNetState::Get().GetCallbackContext();
}

// The name is passed to the callback whether or not an interface was created; the return value
// tells which.
QUILLMOOR_BLOCK_EXPORT bool FakeNet_GetInterfaceName(FakeNetTextFunc fn, void* context)
{
    std::string strName;
    const bool bCreated = CFakeNetState::Get().GetInterfaceName(strName);
    CopyText(fn, context, strName);
    return bCreated;
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_GetLastQueryName(FakeNetTextFunc fn, void* context)
{
    std::string strName;
    const bool bQueried = CFakeNetState::Get().GetLastQueryName(strName);
    CopyText(fn, context, strName);
    return bQueried;
}

QUILLMOOR_BLOCK_EXPORT int32_t FakeNet_GetSentCount()
{
    return CFakeNetState::Get().GetSentCount();
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_PopSent(FakeNetMessageFunc fn, void* context)
{
    return CFakeNetState::Get().PopSent(fn, context);
}

// The returned ticket is what FakeNet_WaitDelivered waits for. The tests expect 0 when nothing can
// be delivered, as before Initialize.
QUILLMOOR_BLOCK_EXPORT uint64_t FakeNet_Deliver(const char* sender, const unsigned char* data,
                                                int32_t count)
{
    return CFakeNetState::Get().Deliver(sender, data, count);
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_WaitDelivered(uint64_t ticket, int32_t timeoutMs)
{
    return CFakeNetState::Get().WaitDelivered(ticket, timeoutMs);
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_LoadScript(const char* path, FakeNetTextFunc errorFn,
                                               void* context)
{
    std::string strError;
    // A null path becomes an empty string. The error text reaches the callback only on failure.
    if (CFakeNetState::Get().LoadScript(path != nullptr ? path : "", strError))
        return true;
    CopyText(errorFn, context, strError);
    return false;
}

QUILLMOOR_BLOCK_EXPORT bool FakeNet_GetServerState(const char* name, int32_t* state)
{
    int32_t nState = 0;
    // A null name or an unknown server gives false. The state is written only when a server was
    // found and the out pointer is not null.
    if (name == nullptr || !CFakeNetState::Get().GetServerState(name, nState))
        return false;
    if (state != nullptr)
        *state = nState;
    return true;
}

QUILLMOOR_BLOCK_EXPORT int32_t FakeNet_GetServerCommandCount(const char* name, int32_t command)
{
    return name != nullptr ? CFakeNetState::Get().GetServerCommandCount(name, command) : 0;
}

QUILLMOOR_BLOCK_EXPORT void FakeNet_SetLogFile(const char* path)
{
    CFakeNetState::Get().SetLogFile(path != nullptr ? path : "");
}
