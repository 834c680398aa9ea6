#include "startup/RegisterInstance.h"

#include <atomic>
#include <bit>

#include "platform/SharedMemoryTrust.h"

namespace
{

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
              "the claim must work across processes");

// Never unmapped: the view keeps the block alive until the process ends.
uint32_t* g_pInstanceView = nullptr;

uint32_t ToLittleEndian(uint32_t nValue)
{
    if constexpr (std::endian::native == std::endian::little)
        return nValue;
    else
        return ((nValue & 0xFFu) << 24) | ((nValue & 0xFF00u) << 8) | ((nValue >> 8) & 0xFF00u) |
               (nValue >> 24);
}

uint32_t FromLittleEndian(uint32_t nValue)
{
    return ToLittleEndian(nValue);
}

// The compare-and-swap keeps two copies that claim at the same moment from
// both winning.
uint32_t CompareAndStore(uint32_t* pView, uint32_t nExpected, uint32_t nWindow)
{
    std::atomic_ref<uint32_t> Value(*pView);
    uint32_t nRaw = ToLittleEndian(nExpected);
    if (Value.compare_exchange_strong(nRaw, ToLittleEndian(nWindow)))
        return nWindow;
    return FromLittleEndian(nRaw);
}

} // namespace

uint32_t RegisterInstanceWindow(const std::string& strName, uint32_t nWindow,
                                HSHAREDMEMORY& hMapping)
{
    bool bAlreadyExisted = false;
    hMapping = CreateSharedMemory(strName, kInstanceBlockSize, bAlreadyExisted);
    if (hMapping == nullptr)
        return 0;
    auto* pView = static_cast<uint32_t*>(MapSharedMemoryView(hMapping, kInstanceBlockSize));
    if (pView == nullptr)
        return 0;
    g_pInstanceView = pView;

    // Ours is the block beside a fixed one this user may not write: a copy that
    // root (or this user) runs behind the fixed one is still the first copy.
    // Ours stays unclaimed unless nobody answers there.
    if (GetSharedMemoryPosixName(hMapping) != SharedMemoryPosixName(strName))
    {
        const uint32_t nFixed = PeekTrustedInstanceWindow(strName);
        if (nFixed != 0 && nFixed != nWindow)
            return nFixed;
    }

    std::atomic_ref<uint32_t> Value(*pView);
    if (!bAlreadyExisted)
    {
        // A new block is zero-filled; anything else was put there by a racing copy.
        return CompareAndStore(pView, 0, nWindow);
    }
    const uint32_t nHeld = FromLittleEndian(Value.load());
    if (nHeld == 0)
        return CompareAndStore(pView, 0, nWindow);
    return nHeld;
}

uint32_t ClaimInstanceWindow(uint32_t nStale, uint32_t nWindow)
{
    if (g_pInstanceView == nullptr)
        return 0;
    const uint32_t nNow = CompareAndStore(g_pInstanceView, nStale, nWindow);
    return nNow == 0 ? CompareAndStore(g_pInstanceView, 0, nWindow) : nNow;
}

uint32_t PeekInstanceWindow(const std::string& strName)
{
    unsigned char Bytes[kInstanceBlockSize] = {};
    if (ReadSharedMemory(strName, Bytes, kInstanceBlockSize) !=
        static_cast<int64_t>(kInstanceBlockSize))
        return 0;
    return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
           static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

uint32_t PeekTrustedInstanceWindow(const std::string& strName)
{
    tagSharedMemoryOwner Owner;
    if (!GetSharedMemoryOwner(strName, Owner) ||
        GetSharedMemoryTrust(Owner) != ESharedMemoryTrust::Trusted ||
        ProbeSharedMemory(strName) != ESharedMemoryPresence::Held)
        return 0;
    return PeekInstanceWindow(strName);
}
