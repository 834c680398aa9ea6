// What follows the launch center once it is initialised: the live progress
// block and the road in the log, both as its observers.
#pragma once

#include <memory>
#include <string>

#include "coordination/LaunchCenterObservers.h"
#include "coordination/LaunchProgressWriter.h"
#include "coordination/LaunchRoadLog.h"
#include "protocol/ProgressBlock.h"

class CLaunchCenter;

class CLaunchFollowers
{
public:
    // Opens the progress block (the launcher goes on without it, after a
    // warning, when it cannot be had) and follows the center from then on.
    explicit CLaunchFollowers(CLaunchCenter& Center,
                              const std::string& strBlockName = kProgressBlockName);
    // The center is left without an observer; a run of repeated commands
    // still open gets its count.
    ~CLaunchFollowers();
    CLaunchFollowers(const CLaunchFollowers&) = delete;
    CLaunchFollowers& operator=(const CLaunchFollowers&) = delete;

    // For an end without destructors: the road's last counts.
    void FlushRoad() { m_RoadLog.Flush(); }
    bool HasProgressBlock() const { return m_pProgressWriter != nullptr; }

private:
    CLaunchCenter& m_Center;
    std::unique_ptr<CLaunchProgressWriter> m_pProgressWriter;
    CLaunchRoadLog m_RoadLog;
    CLaunchCenterObservers m_Observers;
};
