/*
 * Reads the start-state block that a launcher publishes, either once or repeatedly. RunStatusOnce
 * samples and decodes the block, adds the progress block when a launcher holds the block, prints
 * one snapshot and maps what it saw to an exit code. RunStatusMonitor calls CStatusMonitor::Look
 * at a fixed interval until Look returns an exit code, a timeout passes or a stop signal arrives.
 * Look keeps what carries across looks: whether a launcher was seen holding the block, the last
 * stage and the warnings already given. While watching, Report feeds each look to
 * CStartStateTracker and CProgressTracker and prints the changes they return.
 */
#include "status/StatusMonitor.h"

#include <chrono>
#include <optional>
#include <thread>

#include "protocol/LaunchStage.h"
#include "protocol/ProgressBlock.h"
#include "status/ClockText.h"
#include "status/EventFormat.h"
#include "status/ExitCode.h"
#include "status/ProgressFormat.h"
#include "status/ProgressReader.h"
#include "status/ProgressTracker.h"
#include "status/StartStateDecoder.h"
#include "status/StartStateReader.h"
#include "status/StartStateTracker.h"
#include "status/StatusFormat.h"
#include "status/StatusLog.h"

namespace quillmoor::status
{
namespace
{
using TSteadyClock = std::chrono::steady_clock;

// Longest sleep between looks at the stop flag, whatever the interval.
constexpr std::chrono::milliseconds kStopCheckSlice{20};

std::string FormatWallClock(bool bJson)
{
    // UTC for JSON, so that lines from machines in other zones compare as they are.
    return FormatClockTime(WallClockMilliseconds(), bJson);
}

// Any stage from nTarget through ClosedOK counts, and a value past ClosedOK never does, whatever
// the target.
bool IsStageReached(int32_t nStage, int32_t nTarget)
{
    // Stages only move forward, and the start-state block never shows Starting
    // or Closing, so "at or past" is what a script waiting for a stage means.
    return nStage >= nTarget && nStage <= LaunchStage::ClosedOK;
}

bool IsStageReached(const tagStartState& State, int32_t nTarget)
{
    // An incomplete header carries no stage, so it never counts as reached.
    return State.bHeaderComplete && IsStageReached(State.nStage, nTarget);
}

// The launcher's live progress, when it holds a progress block that reads as one.
std::optional<tagLiveProgress> LookAtProgress(const tagStatusOptions& Options)
{
    // Nothing is read unless the options ask for progress.
    if (!Options.bProgress)
        return std::nullopt;
    const tagStartStateSample Sample =
        SampleProgress(Options.strProgressBlockName, Options.bOwnBeside);
    // A stall or a stage that another user could have written must not end a wait.
    if (Sample.ePresence != ESharedMemoryPresence::Held || Sample.eRead != EStableRead::Stable ||
        !Sample.IsTrusted())
        return std::nullopt;
    tagLiveProgress Live;
    // Decoded only after the checks above pass; an invalid decode also gives no live progress, so
    // callers fall back to the start-state block.
    Live.View = DecodeProgressBlock(Sample.strBytes);
    if (!Live.View.bValid)
        return std::nullopt;
    // The block read, which may be this user's own beside another user's name.
    Live.strBlock = Sample.strPosixName;
    // The wall-clock time of this read, kept with the view.
    Live.nNowMs = WallClockMilliseconds();
    return Live;
}

void PrintSnapshot(const tagStatusOptions& Options, std::ostream& Out,
                   const tagStartStateSample& Sample, const tagStartState* pState,
                   const tagLiveProgress* pLive = nullptr)
{
    // Quiet suppresses only the snapshot; log lines and exit codes are unaffected.
    if (Options.bQuiet)
        return;
    const tagSharedMemoryOwner* pOwner = Sample.bOwnerKnown ? &Sample.Owner : nullptr;
    // WriteJson adds no trailing newline, so each JSON snapshot gets one here, while the text form
    // already ends every line.
    if (Options.bJson)
        Out << FormatStartStateJson(Sample.strPosixName, Sample.ePresence, pState, pOwner, pLive)
            << "\n";
    else
        Out << FormatStartStateText(Sample.strPosixName, Sample.ePresence, pState, pOwner, pLive);
    Out.flush();
}

class CStatusMonitor
{
public:
    // m_Options is held by reference, so the options must outlive the monitor; m_Start is the zero
    // point for event times.
    CStatusMonitor(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err)
        : m_Options(Options), m_Out(Out), m_Err(Err), m_Start(TSteadyClock::now()),
          m_strBlock(Options.strPosixName)
    {
    }

    // An exit code once the loop is done, nothing while it should go on.
    std::optional<int> Look()
    {
        const tagStartStateSample Sample =
            SampleStartState(m_Options.strBlockName, m_Options.bOwnBeside);
        // The name can change between looks, so messages always use the latest one.
        m_strBlock = Sample.strPosixName;
        // An unreadable block ends even a wait at once, with Unreadable.
        if (Sample.ePresence == ESharedMemoryPresence::Unreadable)
        {
            LogLine(m_Err, "error", "cannot open " + m_strBlock + " as a start-state block");
            return ExitCode::Unreadable;
        }

        std::optional<tagStartState> State;
        // Only a stable read is decoded. A read that never settled warns once per run, and that
        // look counts as unreadable.
        if (Sample.eRead == EStableRead::Stable)
            State = DecodeStartState(Sample.strBytes);
        else if (Sample.eRead == EStableRead::NeverStill && !m_bWarnedRestless)
        {
            LogLine(m_Err, "warning", m_strBlock + " kept changing while read; trying again");
            m_bWarnedRestless = true;
        }
        // A block shorter than its header is one being created right now.
        const bool bReadable = State.has_value() && State->bHeaderComplete;
        // When the owner check fails, a wait ignores the look entirely, so nothing is reported and
        // no stage is taken. Without a wait, only the warning is given and the look goes on.
        if (bReadable && !Sample.IsTrusted())
        {
            // Anyone but this user or root may have written it: a forged stage
            // must not end a wait.
            WarnOnce(Sample, m_Options.bWait ? "; its stage does not count" : "");
            if (m_Options.bWait)
                return std::nullopt;
        }

        if (Sample.ePresence == ESharedMemoryPresence::Held)
        {
            // A held block that cannot yet be read, such as one still shorter than its header, is
            // waited out, and m_bSeenHeld is left as it was.
            if (!bReadable)
                return std::nullopt;
            // The "holds" line follows an earlier "waiting" line, and only the first held look
            // gives it.
            if (!m_bSeenHeld && m_bAnnouncedWaiting)
                LogLine(m_Err, "info", "a launcher holds " + m_strBlock);
            m_bSeenHeld = true;
            const std::optional<tagLiveProgress> Live = LookAtProgress(m_Options);
            const tagLiveProgress* pLive = Live ? &*Live : nullptr;
            Report(Sample.ePresence, &*State, pLive);
            // The live stage wins over the published one; this is the stage TimedOut and the
            // LauncherEnded message later report.
            m_nLastStage = Live ? Live->View.nStage : State->nStage;
            // Without a wait the loop goes on until the launcher ends, a signal arrives or a
            // timeout passes.
            if (!m_Options.bWait)
                return std::nullopt;
            if (IsStageReached(m_nLastStage, m_Options.nWaitStage))
            {
                // When watching, the events have already shown this state, so the snapshot is
                // printed only for a plain wait.
                if (!m_Options.bWatch)
                    PrintSnapshot(m_Options, m_Out, Sample, &*State, pLive);
                // Reaching the stage is not enough: any server the progress block marks degraded
                // turns the result into Degraded, with one error line per server.
                if (const std::vector<const tagProgressServer*> Degraded =
                        Live ? ListDegraded(Live->View) : std::vector<const tagProgressServer*>();
                    !Degraded.empty())
                {
                    for (const tagProgressServer* pServer : Degraded)
                        LogLine(m_Err, "error",
                                GetLaunchStageName(m_Options.nWaitStage) +
                                    " was reached, but a server no longer runs: " +
                                    DescribeDegraded(*pServer) + ", since " +
                                    FormatClockTime(pServer->nDegradedSince, false));
                    return ExitCode::Degraded;
                }
                return ExitCode::Ok;
            }
            // A fall-back is checked before a stall, so when both are marked the fall-back is the
            // one told; both end the wait with Stalled.
            if (Live && Live->View.FallBack)
            {
                if (!m_Options.bWatch)
                    PrintSnapshot(m_Options, m_Out, Sample, &*State, pLive);
                const tagProgressStall& FallBack = *Live->View.FallBack;
                LogLine(m_Err, "error",
                        DescribeFallBack(FallBack) + ", since " +
                            FormatClockTime(FallBack.nSince, false) + ": " +
                            GetLaunchStageName(m_Options.nWaitStage) + " will not be reached; " +
                            GetStallAdvice(PROGRESS_FLOW_START));
                return ExitCode::Stalled;
            }
            if (Live && Live->View.Stall)
            {
                if (!m_Options.bWatch)
                    PrintSnapshot(m_Options, m_Out, Sample, &*State, pLive);
                const tagProgressStall& Stall = *Live->View.Stall;
                LogLine(m_Err, "error",
                        DescribeStall(Stall) + ", since " + FormatClockTime(Stall.nSince, false) +
                            ": " + GetLaunchStageName(m_Options.nWaitStage) +
                            " will not be reached; " + GetStallAdvice(Stall.nFlow));
                return ExitCode::Stalled;
            }
            return std::nullopt;
        }

        // Here the block is abandoned or missing. m_bAnnouncedWaiting is set even when nothing was
        // printed, so a wait without watch still logs the later "holds" line.
        if (!m_bSeenHeld)
        {
            // A block left by an earlier launcher says nothing about the next one.
            if (m_Options.bWatch && !m_bAnnouncedWaiting)
                LogLine(m_Err, "info", "waiting for a launcher to hold " + m_strBlock);
            m_bAnnouncedWaiting = true;
            return std::nullopt;
        }

        // The launcher we watched has ended; what it left is its last word.
        Report(Sample.ePresence, bReadable ? &*State : nullptr);
        if (m_Options.bWait)
        {
            // Success needs the stage left in the block, and m_nLastStage serves only the message
            // when the block can no longer be read.
            if (bReadable && IsStageReached(*State, m_Options.nWaitStage))
            {
                if (!m_Options.bWatch)
                    PrintSnapshot(m_Options, m_Out, Sample, &*State);
                return ExitCode::Ok;
            }
            LogLine(m_Err, "error",
                    "the launcher ended before " + GetLaunchStageName(m_Options.nWaitStage) +
                        " was reached (last stage seen: " +
                        DescribeStage(bReadable ? State->nStage : m_nLastStage) + ")");
            return ExitCode::LauncherEnded;
        }
        // A watch without a wait ends with Ok once the watched launcher has ended.
        return ExitCode::Ok;
    }

    int TimedOut() const
    {
        // For example, a 30-second wait gives "timed out after 30.000 s waiting for <stage> (last
        // stage seen: ...)".
        std::string strText = "timed out after " + FormatSeconds(m_Options.dTimeoutSeconds) + " s";
        if (m_Options.bWait)
            strText += " waiting for " + GetLaunchStageName(m_Options.nWaitStage);
        // m_nLastStage means something only once a launcher was seen holding the block, hence the
        // other wording.
        strText += m_bSeenHeld ? " (last stage seen: " + DescribeStage(m_nLastStage) + ")"
                               : " (no launcher held " + m_strBlock + ")";
        LogLine(m_Err, "error", strText);
        return ExitCode::TimedOut;
    }

private:
    // Once for each block and owner, so a long wait says it once, not per look.
    void WarnOnce(const tagStartStateSample& Sample, const std::string& strConsequence)
    {
        const std::string strText =
            m_strBlock + ": " + DescribeOwnerDoubt(Sample.Owner) + strConsequence;
        // The whole text is compared, so a new block name, owner or consequence warns again.
        if (strText == m_strLastDoubt)
            return;
        m_strLastDoubt = strText;
        LogLine(m_Err, "warning", strText);
    }

    void Report(ESharedMemoryPresence ePresence, const tagStartState* pState,
                const tagLiveProgress* pLive = nullptr)
    {
        if (!m_Options.bWatch)
            return;
        // Seconds since the monitor was built, on the steady clock.
        const double dNow = std::chrono::duration<double>(TSteadyClock::now() - m_Start).count();
        // Once live, the stage and the servers come from the progress block
        // only; the start-state block still tells whether the launcher runs.
        if (pLive != nullptr && !m_bLive)
        {
            // The launcher makes its progress block a moment after its start-state
            // block: what the watch told from the one is not told again from the other.
            if (const std::optional<int32_t> nTold = m_Tracker.GetToldStage())
                m_ProgressTracker.SetToldStage(*nTold);
            // The switch is one-way: once live, later looks without progress still pass no state
            // to the start-state tracker.
            m_bLive = true;
        }
        // Once live, the start-state tracker gets a null state and so follows presence only.
        std::vector<tagStatusEvent> Events =
            m_Tracker.Update(dNow, ePresence, m_bLive ? nullptr : pState);
        if (pLive != nullptr)
            for (tagStatusEvent& Event : m_ProgressTracker.Update(dNow, pLive->View))
                Events.push_back(std::move(Event));
        if (Events.empty())
            return;
        // One wall-clock string is made per look and shared by all of its events, so they show the
        // same time.
        const std::string strClock = FormatWallClock(m_Options.bJson);
        for (const tagStatusEvent& Event : Events)
        {
            if (m_Options.bJson)
                m_Out << FormatStatusEventJson(Event, m_strBlock, strClock) << "\n";
            else
                m_Out << FormatStatusEventText(Event, m_strBlock, strClock) << "\n";
        }
        m_Out.flush();
    }

    const tagStatusOptions& m_Options;
    std::ostream& m_Out;
    std::ostream& m_Err;
    TSteadyClock::time_point m_Start;
    CStartStateTracker m_Tracker;
    CProgressTracker m_ProgressTracker;
    // Set on the first look with live progress and never cleared.
    bool m_bLive = false;
    // True after the first readable look of a held block; after that, a block that is no longer
    // held is the end of the watched launcher.
    bool m_bSeenHeld = false;
    bool m_bAnnouncedWaiting = false;
    bool m_bWarnedRestless = false;
    // The stage of the latest readable held look, live when available, and 0 until then.
    int32_t m_nLastStage = 0;
    std::string m_strBlock; // the block of the latest look
    std::string m_strLastDoubt;
};
} // namespace

int RunStatusOnce(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err)
{
    const tagStartStateSample Sample = SampleStartState(Options.strBlockName, Options.bOwnBeside);
    switch (Sample.ePresence)
    {
    // A missing block still gets a snapshot, so the output names the block and the launcher's
    // state.
    case ESharedMemoryPresence::Missing:
        PrintSnapshot(Options, Out, Sample, nullptr);
        return ExitCode::Missing;
    case ESharedMemoryPresence::Unreadable:
        PrintSnapshot(Options, Out, Sample, nullptr);
        LogLine(Err, "error", "cannot open " + Sample.strPosixName + " as a start-state block");
        return ExitCode::Unreadable;
    case ESharedMemoryPresence::Held:
    case ESharedMemoryPresence::Abandoned:
        break;
    }
    // Unlike the monitor, a single look does not retry a read that did not settle.
    if (Sample.eRead != EStableRead::Stable)
    {
        LogLine(Err, "error",
                Sample.strPosixName + (Sample.eRead == EStableRead::NeverStill
                                           ? " kept changing: no two reads in a row agreed"
                                           : " could not be read"));
        return ExitCode::Unreadable;
    }
    const tagStartState State = DecodeStartState(Sample.strBytes);
    std::optional<tagLiveProgress> Live;
    // The progress block is read only while a launcher holds the start-state block.
    if (Sample.ePresence == ESharedMemoryPresence::Held)
        Live = LookAtProgress(Options);
    PrintSnapshot(Options, Out, Sample, &State, Live ? &*Live : nullptr);
    // An abandoned block is shown in full but exits with Abandoned.
    if (Sample.ePresence != ESharedMemoryPresence::Held)
        return ExitCode::Abandoned;
    return Live && !ListDegraded(Live->View).empty() ? ExitCode::Degraded : ExitCode::Ok;
}

int RunStatusMonitor(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err,
                     const volatile std::sig_atomic_t& nStopSignal)
{
    CStatusMonitor Monitor(Options, Out, Err);
    const TSteadyClock::time_point Start = TSteadyClock::now();
    // The timeout, given in double seconds, is converted to the clock's own duration so it can be
    // compared with clock differences.
    const auto Timeout = std::chrono::duration_cast<TSteadyClock::duration>(
        std::chrono::duration<double>(Options.dTimeoutSeconds));
    const std::chrono::milliseconds Interval(Options.nIntervalMs);

    for (;;)
    {
        // Checked before each look; the exit code is SignalBase plus the signal number.
        if (nStopSignal != 0)
            return ExitCode::SignalBase + nStopSignal;
        const TSteadyClock::time_point LookedAt = TSteadyClock::now();
        if (const std::optional<int> nExit = Monitor.Look())
            return *nExit;
        // Checked after the look, so a look that ends the loop at the deadline wins over the
        // timeout.
        if (Options.bHasTimeout && TSteadyClock::now() - Start >= Timeout)
            return Monitor.TimedOut();

        // The next look is timed from the start of this one, so the time a look takes does not add
        // to the interval, and a look longer than the interval is followed at once.
        TSteadyClock::time_point Next = LookedAt + Interval;
        // Clamped so the deadline is checked on time and not up to an interval late.
        if (Options.bHasTimeout && Start + Timeout < Next)
            Next = Start + Timeout;
        // Sleeps in slices of at most 20 ms so a stop signal is seen soon; for example, 470 ms
        // left takes 24 slices.
        for (TSteadyClock::time_point Now = TSteadyClock::now(); Now < Next && nStopSignal == 0;
             Now = TSteadyClock::now())
            std::this_thread::sleep_for(
                std::min<TSteadyClock::duration>(Next - Now, kStopCheckSlice));
    }
}
} // namespace quillmoor::status
