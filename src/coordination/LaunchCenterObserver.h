// Told what the launch center has just done, on the center's own thread. An
// observer only looks: the center calls it after the fact, ignores it when
// there is none, and does the same with or without it.
#pragma once

#include <cstdint>
#include <string>

#include "flows/ServerState.h"

class ILaunchCenterObserver
{
public:
    // A report's state has been stored in the sender's entries (either may be
    // null: not in that flow); its pass has not run yet.
    virtual void OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                                     const tagServerFlowStateInfo* pCloseInfo) = 0;
    // A command has been handed to the network interface.
    virtual void OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand) = 0;
    // The stage has been set (and published, when it is a stage that is).
    virtual void OnLaunchStageSet(int32_t nStage) = 0;
    // A pass of the stage machine has ended; a walk may have moved without a command.
    virtual void OnLaunchPassDone() = 0;

protected:
    ~ILaunchCenterObserver() = default;
};
