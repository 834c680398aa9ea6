/*
 * Maps a launch command code to the short word that logs show; codes outside the four known ones
 * read "unknown".
 */
#include "protocol/LaunchCommandName.h"

#include "protocol/LauncherToServerProtocol.h"

const char* GetLaunchCommandName(uint32_t nCommand)
{
    switch (nCommand)
    {
    case LAUNCH_COMMAND_QUERY_STATE:
        return "query";
    case LAUNCH_COMMAND_START:
        return "start";
    case LAUNCH_COMMAND_CLOSE:
        return "close";
    case LAUNCH_COMMAND_EXIT:
        return "exit";
    default:
        return "unknown";
    }
}
