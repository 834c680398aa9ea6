// A launch center whose stage and answers a test chooses, installed as the
// process's one center while it lives. It records what the window asks of it;
// flows and everything else are the real center's.
#pragma once

#include <cstdint>
#include <vector>

#include "coordination/LaunchCenter.h"

class CStagedLaunchCenter : public CLaunchCenter
{
public:
    CStagedLaunchCenter() : m_pPrevious(g_pLaunchCenter) { g_pLaunchCenter = this; }
    ~CStagedLaunchCenter() override { g_pLaunchCenter = m_pPrevious; }

    int32_t GetLaunchStage() override { return m_nStage; }
    bool IsInitialized() override { return m_bIsInitialized; }
    bool Initialize() override
    {
        ++m_nInitializeCalls;
        m_bIsInitialized = m_bInitializeResult;
        return m_bInitializeResult;
    }
    bool Uninitialize() override
    {
        ++m_nUninitializeCalls;
        m_bIsInitialized = false;
        return true;
    }
    bool StartServers() override
    {
        ++m_nStartCalls;
        return m_bStartResult;
    }
    bool CloseServers() override
    {
        m_AutoExitAtClose.push_back(m_bLastAutoExit);
        return m_bCloseResult;
    }
    void UpdateLaunchFlow() override { ++m_nUpdateCalls; }
    void ProcessRecvData() override { ++m_nProcessCalls; }
    void SetAutoExit(bool bAutoExit) override
    {
        m_AutoExitCalls.push_back(bAutoExit);
        m_bLastAutoExit = bAutoExit;
        CLaunchCenter::SetAutoExit(bAutoExit);
    }

    int GetCloseCalls() const { return static_cast<int>(m_AutoExitAtClose.size()); }

    int32_t m_nStage = 0;
    bool m_bIsInitialized = true;
    bool m_bInitializeResult = true;
    bool m_bStartResult = true;
    bool m_bCloseResult = true;

    int m_nInitializeCalls = 0;
    int m_nUninitializeCalls = 0;
    int m_nStartCalls = 0;
    int m_nUpdateCalls = 0;
    int m_nProcessCalls = 0;
    bool m_bLastAutoExit = false;
    std::vector<bool> m_AutoExitCalls;
    std::vector<bool> m_AutoExitAtClose; // the auto-exit flag at each CloseServers

private:
    CLaunchCenter* m_pPrevious;
};
