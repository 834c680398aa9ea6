// Turns successive looks at the start-state block into the changes between
// them: the launcher appearing or ending, the stage, each server's state with
// how long it stood at the one before, and raw lines that were not there before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"
#include "status/ProgressDecoder.h"
#include "status/StartStateDecoder.h"

namespace quillmoor::status
{
enum class EStatusEvent
{
    Presence,   // ePresence
    Stage,      // nValue, previous
    Server,     // strServerName, nValue, previous
    ServerGone, // strServerName, previous: no longer in the block's text
    RawLine,    // nLine, strText
    Warning,    // strText
    // From the progress block only:
    Command,         // strServerName, nValue: the command, nCount
    Stall,           // Stall
    StallCleared,    // Stall: the mark that went; nValue: its server's state now, dSeconds
    FallBack,        // Stall: the fall-back mark
    FallBackCleared, // Stall: the mark that went; nValue: its server's state now, dSeconds
    Degraded,        // strServerName, nValue: the state it reports, nCount: EProgressDegraded
    DegradedCleared, // strServerName, nValue: its state now, dSeconds: how long it was marked
};

struct tagStatusEvent
{
    EStatusEvent eKind = EStatusEvent::Presence;
    double dElapsed = 0; // seconds since the tracker's start when the change was seen
    ESharedMemoryPresence ePresence = ESharedMemoryPresence::Missing;
    std::string strServerName;
    int32_t nValue = 0;
    bool bHasPrevious = false;
    int32_t nPrevious = 0;
    double dSeconds = 0;      // how long the previous value stood
    bool bLowerBound = false; // the previous value was already there at the first look
    uint32_t nLine = 0;       // 1-based
    std::string strText;
    uint32_t nCount = 0;
    tagProgressStall Stall;
};

class CStartStateTracker
{
public:
    // dNow: seconds on a steady clock; pState: null when there is nothing to read.
    std::vector<tagStatusEvent> Update(double dNow, ESharedMemoryPresence ePresence,
                                       const tagStartState* pState);
    // The stage of the last change told, if one was.
    std::optional<int32_t> GetToldStage() const
    {
        return m_bHasStage ? std::optional<int32_t>(m_Stage.nValue) : std::nullopt;
    }

private:
    struct tagSeenValue
    {
        int32_t nValue = 0;
        double dSince = 0;
        bool bFromFirstLook = false;
    };

    tagStatusEvent MakeChange(EStatusEvent eKind, double dNow, const tagSeenValue* pPrevious) const;

    bool m_bStarted = false;
    double m_dStart = 0;
    bool m_bHasPresence = false;
    ESharedMemoryPresence m_ePresence = ESharedMemoryPresence::Missing;
    bool m_bHasContent = false; // false until the first look that had a block to read
    bool m_bHasStage = false;
    tagSeenValue m_Stage;
    std::map<std::string, tagSeenValue> m_Servers;
    std::vector<std::string> m_RawLines;
    std::string m_strProblems;
};
} // namespace quillmoor::status
