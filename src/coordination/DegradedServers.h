// Which servers no longer run while the stage is StartOK. The stage machine
// stays at StartOK whatever the servers report then, so the launcher follows
// them beside it: a server that ran at StartOK and then reports another state,
// or whose launch server's link stays gone, is marked until a StartOK report
// comes from it again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct tagDegradedMark
{
    uint32_t nKind = 0; // EProgressDegraded; NONE: not marked
    int32_t nState = 0; // the state it reported (StartOK for a lost link)
    int64_t nSince = 0; // when it was marked

    bool IsSet() const { return nKind != 0; }
};

enum class EDegradedChange
{
    Marked,          // not marked before
    Changed,         // still marked, for another state or cause; the time stays
    RunsAgain,       // a StartOK report cleared it
    NoLongerWatched, // the stage left StartOK with the mark on it
};

struct tagDegradedChange
{
    EDegradedChange eChange = EDegradedChange::Marked;
    std::string strServerName;
    tagDegradedMark Now;
    tagDegradedMark Before;
};

class CDegradedServers
{
public:
    // True while the link to the server's launch server is gone.
    using FLinkGone = std::function<bool(const std::string& strServerName)>;

    // The stage has been set. States: every server once with its state now.
    // At StartOK the servers that report StartOK are followed from then on.
    std::vector<tagDegradedChange>
    SetStage(int32_t nStage, const std::map<std::string, int32_t>& States, int64_t nNow);
    // A report from the server has been stored.
    std::vector<tagDegradedChange> OnReport(const std::string& strServerName, int32_t nState,
                                            int64_t nNow);
    // At StartOK: a server whose last report said StartOK and whose link has been
    // seen gone for longer than nTimeoutMs (from the first look that saw it gone).
    std::vector<tagDegradedChange> CheckLinks(const FLinkGone& fnLinkGone, int64_t nTimeoutMs,
                                              int64_t nNow);

    // Null when the server is not marked.
    const tagDegradedMark* FindMark(const std::string& strServerName) const;
    // At StartOK: reports and links may mark servers.
    bool IsWatching() const;

private:
    struct tagServer
    {
        int32_t nState = 0;
        bool bRan = false; // reported StartOK while the stage was StartOK
        int64_t nLinkGoneSince = -1;
        tagDegradedMark Mark;
    };

    void SetMark(const std::string& strServerName, tagServer& Server, tagDegradedMark Mark,
                 std::vector<tagDegradedChange>& Changes);
    void ClearMark(const std::string& strServerName, tagServer& Server, EDegradedChange eChange,
                   std::vector<tagDegradedChange>& Changes);

    bool m_bStageKnown = false;
    int32_t m_nStage = 0;
    std::map<std::string, tagServer> m_Servers;
};
