// More than one observer for a center that takes one: each event goes to every
// observer added, in the order they were added.
#pragma once

#include <vector>

#include "coordination/LaunchCenterObserver.h"

class CLaunchCenterObservers : public ILaunchCenterObserver
{
public:
    // Not owned; it must outlive this, or be removed first. Null is ignored.
    void Add(ILaunchCenterObserver* pObserver);

    void OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                             const tagServerFlowStateInfo* pCloseInfo) override;
    void OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand) override;
    void OnLaunchStageSet(int32_t nStage) override;
    void OnLaunchPassDone() override;

private:
    std::vector<ILaunchCenterObserver*> m_Observers;
};
