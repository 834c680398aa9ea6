// The road in the launcher's log: a line for each command the center sends
// and for each state change it stores, each naming the server, so the order
// of a start or a close can be read from the log alone.
//
// The center sends the same command to the same server on every pass while
// it waits for that server (a query to a silent one, say). Such a run gives
// its first line only, and one more with the count once the run ends: another
// command goes to that server, its state changes, or Flush is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "coordination/LaunchCenterObserver.h"

class CLaunchRoadLog : public ILaunchCenterObserver
{
public:
    using FLine = std::function<void(const std::string& strLine)>;

    explicit CLaunchRoadLog(FLine fnLine);
    // Flushes.
    ~CLaunchRoadLog();
    CLaunchRoadLog(const CLaunchRoadLog&) = delete;
    CLaunchRoadLog& operator=(const CLaunchRoadLog&) = delete;

    // Ends every run of repeated commands, with its count where there was more than one.
    void Flush();

    void OnServerStateStored(const tagServerFlowStateInfo* pStartInfo,
                             const tagServerFlowStateInfo* pCloseInfo) override;
    void OnLaunchCommandSent(const std::string& strServerName, uint8_t nCommand) override;
    void OnLaunchStageSet(int32_t nStage) override;
    void OnLaunchPassDone() override {}

private:
    struct tagRun
    {
        uint8_t nCommand = 0;
        uint32_t nCount = 0;
    };

    void EndRun(const std::string& strServerName);

    FLine m_fnLine;
    std::map<std::string, tagRun> m_Runs; // by name: a flush ends them in a fixed order
    // What the center held before each report: every entry starts at None.
    std::unordered_map<std::string, int32_t> m_States;
    int32_t m_nStage = 0;
};
