// The launchers that hear of every change of state unasked: each one that
// sent a command within NotifyTimeout, and each one connected now (told by a
// network library that says who connects).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillmoor::launchserver
{
class CLauncherList
{
public:
    using TTimePoint = std::chrono::steady_clock::time_point;

    // Enough for every launcher of one group; the oldest is forgotten first.
    static constexpr std::size_t kMaxLaunchers = 32;

    void Remember(const std::string& strName, TTimePoint now);
    // It turned out to be the control tool, or its connection ended: no longer told.
    void Forget(const std::string& strName);
    void SetConnected(const std::string& strName, bool bConnected);
    bool IsConnected(const std::string& strName) const;
    // Forgets those silent since before oldest; the names of the others and of
    // every connected one.
    std::vector<std::string> ListHeardSince(TTimePoint oldest);

private:
    struct tagLauncher
    {
        std::string strName;
        TTimePoint LastCommandTime;
    };
    std::vector<tagLauncher> m_Launchers;
    std::vector<std::string> m_Connected;
};
} // namespace quillmoor::launchserver
