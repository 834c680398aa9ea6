/*
 * Maps a server state code to its name by array index; any code outside 0 to Closed gives empty
 * text.
 */
#include "flows/ServerState.h"

std::string GetServerStateName(int32_t nState)
{
    static const char* const kNames[] = {"None",    "WaitToStart", "Starting",
                                         "StartOK", "Closing",     "Closed"};
    if (nState < 0 || nState > ServerState::Closed)
        return std::string();
    return kNames[nState];
}
