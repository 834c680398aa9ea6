// The 6-byte state report, from a launch server to the launcher.
#pragma once

#include "protocol/PacketHeader.h"

#pragma pack(push, 1)
struct tagServerStateNotify
{
    tagPacketHeader Header;
    int32_t State; // little-endian on the wire, no padding before it
};
#pragma pack(pop)

inline constexpr std::size_t kServerStateNotifySize = 6;
static_assert(sizeof(tagServerStateNotify) == kServerStateNotifySize);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire records are stored as the host lays them out");

inline tagServerStateNotify BuildServerStateNotify(int32_t state)
{
    tagServerStateNotify notify;
    notify.Header.MainType = kLaunchMainType;
    notify.Header.SubType = kLaunchSubType;
    notify.State = state;
    return notify;
}

// A payload that passed the header test but is shorter than a whole report is
// dropped rather than padded: a truncated state would be a guess. Bytes after
// the sixth are ignored.
inline bool ReadServerStateNotify(const unsigned char* data, std::size_t count,
                                  tagServerStateNotify& notify)
{
    notify = BuildServerStateNotify(0);
    if (count < kServerStateNotifySize)
        return false;
    std::memcpy(&notify, data, kServerStateNotifySize);
    return true;
}

inline bool ReadServerStateNotify(const std::string& data, tagServerStateNotify& notify)
{
    return ReadServerStateNotify(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                 notify);
}
