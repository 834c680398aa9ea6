// The extra C entry points through which tests steer the fake network library.
// Shared by the library and by CFakeNetworkControl so both agree on them.
#pragma once

#include <cstdint>

enum EFakeNetFailMode : int32_t
{
    FAKENET_FAIL_NONE = 0,
    FAKENET_FAIL_INITIALIZE = 1,   // Initialize returns false
    FAKENET_FAIL_NO_GENERATOR = 2, // QueryInterface returns nothing
    FAKENET_FAIL_NO_INTERFACE = 3, // CreateNetworkInterface returns null
};

enum EFakeNetCounter : int32_t
{
    FAKENET_COUNT_INITIALIZE = 0,
    FAKENET_COUNT_DEINITIALIZE,
    FAKENET_COUNT_QUERY_INTERFACE,
    FAKENET_COUNT_CREATE_INTERFACE,
    FAKENET_COUNT_RELEASE_INTERFACE,
    FAKENET_COUNT_SET_RECV_CALLBACK,
    FAKENET_COUNT_SEND_DATA,
    FAKENET_COUNT_CALLBACK, // packets handed to the registered callback
    FAKENET_COUNT_DROPPED,  // packets dropped for want of a callback
    FAKENET_COUNTER_COUNT,
};

// Receives one text (not zero-terminated in general: use the length).
using FakeNetTextFunc = void (*)(const char* text, int32_t length, void* context);
// Receives one message: a peer or sender name and its bytes.
using FakeNetMessageFunc = void (*)(const char* name, const unsigned char* data, int32_t count,
                                    void* context);

extern "C"
{
    using FakeNet_ResetFunc = void (*)();
    using FakeNet_SetFailModeFunc = void (*)(int32_t mode);
    using FakeNet_GetCounterFunc = int32_t (*)(int32_t counter);
    using FakeNet_GetFlagFunc = bool (*)();
    using FakeNet_GetTextFunc = bool (*)(FakeNetTextFunc fn, void* context);
    using FakeNet_GetCallbackContextFunc = void* (*)();
    using FakeNet_GetSentCountFunc = int32_t (*)();
    using FakeNet_PopSentFunc = bool (*)(FakeNetMessageFunc fn, void* context);
    using FakeNet_DeliverFunc = uint64_t (*)(const char* sender, const unsigned char* data,
                                             int32_t count);
    using FakeNet_WaitDeliveredFunc = bool (*)(uint64_t ticket, int32_t timeoutMs);
    using FakeNet_LoadScriptFunc = bool (*)(const char* path, FakeNetTextFunc errorFn,
                                            void* context);
    using FakeNet_GetServerStateFunc = bool (*)(const char* name, int32_t* state);
    using FakeNet_GetServerCommandCountFunc = int32_t (*)(const char* name, int32_t command);
    using FakeNet_SetLogFileFunc = void (*)(const char* path);
}

// Environment read by the library's Initialize.
inline constexpr const char* kFakeNetScriptEnv = "QUILLMOOR_FAKE_NET_SCRIPT";
inline constexpr const char* kFakeNetLogEnv = "QUILLMOOR_FAKE_NET_LOG";
inline constexpr const char* kFakeNetFailEnv =
    "QUILLMOOR_FAKE_NET_FAIL"; // initialize | generator | interface

inline constexpr const char* kFakeNetLibraryName = "libquillmoor-fakenetblock.so";
inline constexpr const char* kFakeNetNoQueryLibraryName = "libquillmoor-fakenetblock-noquery.so";
