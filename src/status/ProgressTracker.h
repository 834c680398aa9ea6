// Turns successive looks at the progress block into the changes between them:
// the real stage, each server's state with exactly how long it stood at the
// one before (the block carries the times), each new command, and the stall
// mark coming and going. Changes that came and went between two looks are
// not seen; the block's change counter tells that there were some.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "status/ProgressDecoder.h"
#include "status/StartStateTracker.h"

namespace quillmoor::status
{
class CProgressTracker
{
public:
    // dNow: seconds on a steady clock. Only views that decoded as valid.
    std::vector<tagStatusEvent> Update(double dNow, const tagProgressView& View);
    // The stage already told from the start-state block before the progress
    // block could be read: the first look says it only when it differs.
    void SetToldStage(int32_t nStage)
    {
        m_bHasStage = true;
        m_nStage = nStage;
    }

private:
    tagStatusEvent MakeEvent(EStatusEvent eKind, double dNow) const;
    void TrackServers(double dNow, const tagProgressView& View,
                      std::vector<tagStatusEvent>& Events);
    void TrackStall(double dNow, const tagProgressView& View, std::vector<tagStatusEvent>& Events);
    void TrackFallBack(double dNow, const tagProgressView& View,
                       std::vector<tagStatusEvent>& Events);
    void TrackDegraded(double dNow, const tagProgressView& View,
                       std::vector<tagStatusEvent>& Events);

    bool m_bStarted = false;
    double m_dStart = 0;
    bool m_bHasStage = false;
    int32_t m_nStage = 0;
    int64_t m_nStageTime = 0;
    std::map<std::string, tagProgressServer> m_Servers; // as seen at the last look
    std::optional<tagProgressStall> m_Stall;
    std::optional<tagProgressStall> m_FallBack;
    std::map<std::string, tagProgressServer> m_Degraded; // marked at the last look
    std::string m_strProblems;
};
} // namespace quillmoor::status
