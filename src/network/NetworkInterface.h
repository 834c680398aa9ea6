// The contract between the launcher, the launch server and a network block
// library. The slot order is the library's ABI: change nothing here without
// rebuilding every library against it.
#pragma once

#include <cstdint>

using NetworkRecvFunc = void (*)(const char* senderName, const unsigned char* data, int32_t count,
                                 void* context);

class INetworkInterface
{
public:
    virtual bool SendData(const char* peerName, const unsigned char* data, int32_t length) = 0;
    virtual bool SetRecvCallback(NetworkRecvFunc callback, void* context) = 0;

protected:
    ~INetworkInterface() = default;
};

class INetworkInterfaceGenerator
{
public:
    virtual INetworkInterface* CreateNetworkInterface(const char* name) = 0;
    virtual bool ReleaseNetworkInterface(INetworkInterface* networkInterface) = 0;

protected:
    ~INetworkInterfaceGenerator() = default;
};

// The library's entry points, looked up by these names.
using BlockInitializeFunc = bool (*)();
using BlockDeinitializeFunc = void (*)();
using BlockQueryInterfaceFunc = void* (*)(const char* name);

inline constexpr const char* kBlockInitializeName = "Initialize";
inline constexpr const char* kBlockDeinitializeName = "Deinitialize";
inline constexpr const char* kBlockQueryInterfaceName = "QueryInterface";
inline constexpr const char* kNetworkInterfaceGeneratorName = "INetworkInterfaceGenerator";

// A library defines these with QUILLMOOR_BLOCK_EXPORT; everything else stays hidden.
#define QUILLMOOR_BLOCK_EXPORT extern "C" __attribute__((visibility("default")))
