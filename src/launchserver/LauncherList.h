// The launchers that hear of every change of state unasked: each one that
// sent a command within NotifyTimeout.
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
    // Forgets those silent since before oldest; the names of the others.
    std::vector<std::string> ListHeardSince(TTimePoint oldest);

private:
    struct tagLauncher
    {
        std::string strName;
        TTimePoint LastCommandTime;
    };
    std::vector<tagLauncher> m_Launchers;
};
} // namespace quillmoor::launchserver
