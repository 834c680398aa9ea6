#include "launchserver/LauncherList.h"

#include <algorithm>

namespace quillmoor::launchserver
{
void CLauncherList::Remember(const std::string& strName, TTimePoint now)
{
    for (tagLauncher& launcher : m_Launchers)
        if (launcher.strName == strName)
        {
            launcher.LastCommandTime = now;
            return;
        }
    if (m_Launchers.size() >= kMaxLaunchers)
        m_Launchers.erase(std::min_element(m_Launchers.begin(), m_Launchers.end(),
                                           [](const tagLauncher& a, const tagLauncher& b) {
                                               return a.LastCommandTime < b.LastCommandTime;
                                           }));
    m_Launchers.push_back({strName, now});
}

std::vector<std::string> CLauncherList::ListHeardSince(TTimePoint oldest)
{
    m_Launchers.erase(std::remove_if(m_Launchers.begin(), m_Launchers.end(),
                                     [&](const tagLauncher& launcher) {
                                         return launcher.LastCommandTime < oldest;
                                     }),
                      m_Launchers.end());
    std::vector<std::string> names;
    for (const tagLauncher& launcher : m_Launchers)
        names.push_back(launcher.strName);
    return names;
}
} // namespace quillmoor::launchserver
