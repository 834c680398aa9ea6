/*
 * Fans each center event out to every observer added, in the order added. A null pointer is
 * dropped at Add, so the four loops call each pointer without a check.
 */
#include "coordination/LaunchCenterObservers.h"

void CLaunchCenterObservers::Add(ILaunchCenterObserver* pObserver)
{
    // There is no check for duplicates: adding the same observer twice makes it get every event
    // twice.
    if (pObserver != nullptr)
        m_Observers.push_back(pObserver);
}

void CLaunchCenterObservers::OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                                                 const tagServerFlowStateInfo* pCloseInfo)
{
    for (ILaunchCenterObserver* pObserver : m_Observers)
        pObserver->OnServerStateStored(pStartInfo, pCloseInfo);
}

void CLaunchCenterObservers::OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand)
{
    for (ILaunchCenterObserver* pObserver : m_Observers)
        pObserver->OnLaunchCommandSent(strServerName, nCommand);
}

void CLaunchCenterObservers::OnLaunchStageSet(int32_t nStage)
{
    for (ILaunchCenterObserver* pObserver : m_Observers)
        pObserver->OnLaunchStageSet(nStage);
}

void CLaunchCenterObservers::OnLaunchPassDone()
{
    for (ILaunchCenterObserver* pObserver : m_Observers)
        pObserver->OnLaunchPassDone();
}
