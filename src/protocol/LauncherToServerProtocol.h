// The 3-byte launch command, from the launcher to one launch server.
#pragma once

#include "protocol/PacketHeader.h"

enum ELaunchCommand : uint8_t
{
    LAUNCH_COMMAND_QUERY_STATE = 1,
    LAUNCH_COMMAND_START = 2,
    LAUNCH_COMMAND_CLOSE = 3,
    LAUNCH_COMMAND_EXIT = 4,
};

#pragma pack(push, 1)
struct tagLaunchCommand
{
    tagPacketHeader Header;
    uint8_t Command;
};
#pragma pack(pop)

inline constexpr std::size_t kLaunchCommandSize = 3;
static_assert(sizeof(tagLaunchCommand) == kLaunchCommandSize);

inline tagLaunchCommand BuildLaunchCommand(uint8_t code)
{
    tagLaunchCommand command;
    std::memset(&command, 0, sizeof(command));
    command.Header.MainType = kLaunchMainType;
    command.Header.SubType = kLaunchSubType;
    command.Command = code;
    return command;
}

// Reads a command from a received payload; false when it is too short or its
// header is not a launch header. Bytes after the third are ignored.
inline bool ReadLaunchCommand(const unsigned char* data, std::size_t count,
                              tagLaunchCommand& command)
{
    if (count < kLaunchCommandSize || !IsLaunchPacketHeader(data, count))
        return false;
    std::memcpy(&command, data, kLaunchCommandSize);
    return true;
}
