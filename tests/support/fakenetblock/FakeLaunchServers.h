// Launch servers simulated inside the fake library, read from a script: each
// answers commands with state reports and reports its own state changes.
// Not locked: the fake's state object calls it under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct tagFakeServerScript
{
    std::string strName;       // full name, the section name
    int32_t nInitialState = 1; // WaitToStart
    int32_t nStartDelayMs = 200;
    int32_t nCloseDelayMs = 200;
    bool bSilent = false;
};

// False with a message naming the file, line, section or key on bad input.
bool LoadFakeLaunchScript(const std::string& strPath, std::vector<tagFakeServerScript>& servers,
                          std::string& strError);

struct tagFakeReport
{
    std::string strSender;
    std::string Data;
};

class CFakeLaunchServers
{
public:
    using Clock = std::chrono::steady_clock;

    void Assign(const std::vector<tagFakeServerScript>& servers);
    void Clear() { m_Servers.clear(); }
    bool IsEmpty() const { return m_Servers.empty(); }

    // A command sent to strPeer; answers are appended to reports.
    void OnCommand(const std::string& strPeer, const unsigned char* pData, int32_t nCount,
                   Clock::time_point now, std::vector<tagFakeReport>& reports);
    // State changes whose delay has run out, reported unasked.
    void FireDue(Clock::time_point now, std::vector<tagFakeReport>& reports);
    std::optional<Clock::time_point> NextDeadline() const;

    bool GetState(const std::string& strName, int32_t& nState) const;
    int32_t GetCommandCount(const std::string& strName, int32_t nCommand) const;

private:
    struct tagServer
    {
        tagFakeServerScript Script;
        int32_t nState = 0;
        bool bPending = false;
        int32_t nPendingState = 0;
        Clock::time_point Deadline;
        bool bExited = false;
        int32_t nCommandCounts[5] = {};
    };

    static void Report(const tagServer& server, std::vector<tagFakeReport>& reports);

    std::map<std::string, tagServer> m_Servers;
};
