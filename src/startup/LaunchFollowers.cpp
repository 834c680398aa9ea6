#include "startup/LaunchFollowers.h"

#include "coordination/LaunchCenter.h"
#include "startup/LaunchProgress.h"
#include "startup/LauncherLog.h"

CLaunchFollowers::CLaunchFollowers(CLaunchCenter& Center, const std::string& strBlockName)
    : m_Center(Center), m_pProgressWriter(StartLaunchProgress(Center, strBlockName)),
      m_RoadLog([](const std::string& strLine) { LogInfo(strLine); })
{
    // The block first, so a line never tells of what a reader cannot see yet.
    m_Observers.Add(m_pProgressWriter.get());
    m_Observers.Add(&m_RoadLog);
    m_Center.SetObserver(&m_Observers);
}

CLaunchFollowers::~CLaunchFollowers()
{
    if (m_Center.GetObserver() == &m_Observers)
        m_Center.SetObserver(nullptr);
}
