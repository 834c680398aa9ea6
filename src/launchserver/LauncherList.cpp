/*
 * Keeps two bounded lists of launcher names: those that sent a command, each with the time of its
 * latest one, and those reported as connected. Remember refreshes a known name or adds it,
 * evicting the one with the oldest command when the list is full; SetConnected evicts the
 * earliest-added name instead. ListHeardSince prunes the command list by time and then merges in
 * the connected names, so a connected launcher is listed however long it has been silent.
 */
#include "launchserver/LauncherList.h"

#include <algorithm>

namespace quillmoor::launchserver
{
void CLauncherList::Remember(const std::string& strName, TTimePoint now)
{
    // A name already listed only gets its time updated, so no name appears twice.
    for (tagLauncher& launcher : m_Launchers)
        if (launcher.strName == strName)
        {
            launcher.LastCommandTime = now;
            return;
        }
    // With kMaxLaunchers at 32, a 33rd distinct name evicts the entry with the smallest
    // LastCommandTime; on a tie min_element picks the first such entry in the vector.
    if (m_Launchers.size() >= kMaxLaunchers)
        m_Launchers.erase(std::min_element(m_Launchers.begin(), m_Launchers.end(),
                                           [](const tagLauncher& a, const tagLauncher& b) {
                                               return a.LastCommandTime < b.LastCommandTime;
                                           }));
    m_Launchers.push_back({strName, now});
}

void CLauncherList::Forget(const std::string& strName)
{
    m_Launchers.erase(
        std::remove_if(m_Launchers.begin(), m_Launchers.end(),
                       [&](const tagLauncher& launcher) { return launcher.strName == strName; }),
        m_Launchers.end());
    // Forgetting also drops the name from the connected list, so it disappears from ListHeardSince
    // entirely.
    SetConnected(strName, false);
}

void CLauncherList::SetConnected(const std::string& strName, bool bConnected)
{
    const auto it = std::find(m_Connected.begin(), m_Connected.end(), strName);
    if (!bConnected && it != m_Connected.end())
        m_Connected.erase(it);
    else if (bConnected && it == m_Connected.end())
    {
        // When full, the front entry goes, which is the earliest-added name still connected.
        if (m_Connected.size() >= kMaxLaunchers)
            m_Connected.erase(m_Connected.begin());
        m_Connected.push_back(strName);
    }
}

bool CLauncherList::IsConnected(const std::string& strName) const
{
    return std::find(m_Connected.begin(), m_Connected.end(), strName) != m_Connected.end();
}

std::vector<std::string> CLauncherList::ListHeardSince(TTimePoint oldest)
{
    m_Launchers.erase(std::remove_if(m_Launchers.begin(), m_Launchers.end(),
                                     [&](const tagLauncher& launcher) {
                                         // Only times strictly before oldest are removed; a
                                         // launcher heard exactly at oldest stays.
                                         return launcher.LastCommandTime < oldest;
                                     }),
                      m_Launchers.end());
    std::vector<std::string> names;
    for (const tagLauncher& launcher : m_Launchers)
        names.push_back(launcher.strName);
    // Command senders come first in their stored order, then connected names not already listed.
    for (const std::string& strName : m_Connected)
        if (std::find(names.begin(), names.end(), strName) == names.end())
            names.push_back(strName);
    return names;
}
} // namespace quillmoor::launchserver
