// The 2-byte header at the front of every launch-control message, both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#pragma pack(push, 1)
struct tagPacketHeader
{
    uint8_t MainType;
    uint8_t SubType;
};
#pragma pack(pop)

inline constexpr std::size_t kPacketHeaderSize = 2;
static_assert(sizeof(tagPacketHeader) == kPacketHeaderSize);

inline constexpr uint8_t kLaunchMainType = 1;
inline constexpr uint8_t kLaunchSubType = 1;

// A payload too short for a header never passes: its missing bytes are not 1.
inline bool IsLaunchPacketHeader(const unsigned char* data, std::size_t count)
{
    return count >= kPacketHeaderSize && data[0] == kLaunchMainType && data[1] == kLaunchSubType;
}

inline bool IsLaunchPacketHeader(const std::string& data)
{
    return IsLaunchPacketHeader(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}
