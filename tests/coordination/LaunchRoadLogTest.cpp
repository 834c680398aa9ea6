// The road's lines in the launcher's log: one per command, a repeated run
// given once with its count, one per state change that names the server.
#include "coordination/LaunchRoadLog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordination/LaunchCenterObservers.h"
#include "protocol/LaunchStage.h"
#include "protocol/LauncherToServerProtocol.h"

namespace
{
// One event the center tells its observer; Flush ends the road.
struct tagEvent
{
    // The four things a case can feed the log, in the order the case lists them.
    enum EKind
    {
        Command,
        State,
        Stage,
        Flush,
    } eKind;
    std::string strServer;
    // The command, state or stage number; unused for a flush.
    int32_t nValue = 0;
};

tagEvent Sent(const std::string& strServer, uint8_t nCommand)
{
    return {tagEvent::Command, strServer, nCommand};
}
tagEvent Stored(const std::string& strServer, int32_t nState)
{
    return {tagEvent::State, strServer, nState};
}
tagEvent Stage(int32_t nStage)
{
    return {tagEvent::Stage, "", nStage};
}
// Ends every open run, so a run's count line comes out at that point in the lines.
const tagEvent kFlush{tagEvent::Flush, "", 0};

struct tagRoadCase
{
    const char* szName;
    std::vector<tagEvent> Events;
    // Every line the log must give for the case, in that order.
    std::vector<std::string> Lines;
};

// Plays one event into the observer and then ends the pass, so each event stands as a pass of its
// own; a flush goes to the log itself.
void Replay(ILaunchCenterObserver& Observer, CLaunchRoadLog& Log, const tagEvent& Event)
{
    switch (Event.eKind)
    {
    case tagEvent::Command:
        Observer.OnLaunchCommandSent(Event.strServer, static_cast<uint8_t>(Event.nValue));
        break;
    case tagEvent::State:
    {
        // A server in both flows has two entries and the center passes both;
        // one only in the close flow comes without a start entry.
        tagServerFlowStateInfo Start{0, Event.nValue, Event.strServer};
        tagServerFlowStateInfo Close{1, Event.nValue, Event.strServer};
        // A name starting with "Only@" stands for a server only in the close flow; rfind at 0 is a
        // prefix test.
        const bool bCloseOnly = Event.strServer.rfind("Only@", 0) == 0;
        Observer.OnServerStateStored(bCloseOnly ? nullptr : &Start, &Close);
        break;
    }
    case tagEvent::Stage:
        Observer.OnLaunchStageSet(Event.nValue);
        break;
    case tagEvent::Flush:
        Log.Flush();
        break;
    }
    // Sent after each event, so the log's lines cannot depend on more than one event per pass.
    Observer.OnLaunchPassDone();
}

TEST(LaunchRoadLogTest, LinesForCommandsRunsAndStateChanges)
{
    using namespace ServerState;
    const uint8_t kQuery = LAUNCH_COMMAND_QUERY_STATE;
    const uint8_t kStart = LAUNCH_COMMAND_START;
    const uint8_t kClose = LAUNCH_COMMAND_CLOSE;
    const uint8_t kExit = LAUNCH_COMMAND_EXIT;
    // The expected lines show that a run of one command gives its first line when it starts and
    // its count line only when the server's state changes, another command is sent, or a flush
    // comes; a repeated state ends no run.
    const std::vector<tagRoadCase> cases = {
        {"a start as it goes",
         {Stored("Store@Zone1", WaitToStart), Stage(LaunchStage::WaitToStart),
          Stage(LaunchStage::Starting), Sent("Store@Zone1", kStart),
          Stored("Store@Zone1", Starting), Stored("Store@Zone1", StartOK),
          Stage(LaunchStage::StartOK)},
         {"Store@Zone1: None -> WaitToStart", "stage: NotYetReady -> WaitToStart",
          "stage: WaitToStart -> Starting", "start -> Store@Zone1",
          "Store@Zone1: WaitToStart -> Starting", "Store@Zone1: Starting -> StartOK",
          "stage: Starting -> StartOK"}},
        {"a run gives its first line, then its count when the state changes",
         {Sent("Gate@Zone1", kQuery), Sent("Gate@Zone1", kQuery), Sent("Gate@Zone1", kQuery),
          Stored("Gate@Zone1", WaitToStart)},
         {"query -> Gate@Zone1", "query -> Gate@Zone1: sent 3 times in a row",
          "Gate@Zone1: None -> WaitToStart"}},
        {"another command ends the run",
         {Sent("Gate@Zone1", kClose), Sent("Gate@Zone1", kClose), Sent("Gate@Zone1", kExit)},
         {"close -> Gate@Zone1", "close -> Gate@Zone1: sent 2 times in a row",
          "exit -> Gate@Zone1"}},
        {"runs to other servers interleave without ending each other",
         {Sent("A@Z", kQuery), Sent("B@Z", kQuery), Sent("A@Z", kQuery), Sent("B@Z", kQuery),
          Stored("B@Z", WaitToStart), kFlush},
         {"query -> A@Z", "query -> B@Z", "query -> B@Z: sent 2 times in a row",
          "B@Z: None -> WaitToStart", "query -> A@Z: sent 2 times in a row"}},
        {"a single command has no count, at a change or at the end",
         {Sent("A@Z", kStart), Stored("A@Z", Starting), Sent("B@Z", kStart), kFlush},
         {"start -> A@Z", "A@Z: None -> Starting", "start -> B@Z"}},
        {"the same state again is no change and does not end a run",
         {Stored("A@Z", WaitToStart), Sent("A@Z", kStart), Stored("A@Z", WaitToStart),
          Sent("A@Z", kStart), Stored("A@Z", Starting)},
         {"A@Z: None -> WaitToStart", "start -> A@Z", "start -> A@Z: sent 2 times in a row",
          "A@Z: WaitToStart -> Starting"}},
        {"a flush ends each run once",
         {Sent("A@Z", kQuery), Sent("A@Z", kQuery), kFlush, kFlush, Sent("A@Z", kQuery)},
         {"query -> A@Z", "query -> A@Z: sent 2 times in a row", "query -> A@Z"}},
        {"a state without a name, a server only in the close flow",
         {Stored("Only@Close", 7), Stored("Only@Close", Closed), Stored("Only@Close", 7)},
         {"Only@Close: None -> state 7", "Only@Close: state 7 -> Closed",
          "Only@Close: Closed -> state 7"}},
    };
    // A new log and fan-out for each case, so no open run carries over from the case before.
    for (const tagRoadCase& Case : cases)
    {
        std::vector<std::string> Lines;
        CLaunchRoadLog Log([&Lines](const std::string& strLine) { Lines.push_back(strLine); });
        // Through the fan-out, as the launcher wires it: every event reaches the log once.
        CLaunchCenterObservers Observers;
        Observers.Add(&Log);
        // A null entry sits beside the log; the case's lines hold only if the fan-out skips it and
        // passes each event to the log once.
        Observers.Add(nullptr);
        for (const tagEvent& Event : Case.Events)
            Replay(Observers, Log, Event);
        EXPECT_EQ(Lines, Case.Lines) << Case.szName;
    }
}

TEST(LaunchRoadLogTest, AnOpenRunGetsItsCountWhenTheLogEnds)
{
    std::vector<std::string> Lines;
    {
        // The log lives only in this block, so its destruction ends the open run.
        CLaunchRoadLog Log([&Lines](const std::string& strLine) { Lines.push_back(strLine); });
        // Four starts in a row: the first line comes at the first send, the count line only when
        // the log ends.
        for (int i = 0; i < 4; ++i)
            Log.OnLaunchCommandSent("Store@Zone1", LAUNCH_COMMAND_START);
    }
    EXPECT_EQ(Lines, (std::vector<std::string>{"start -> Store@Zone1",
                                               "start -> Store@Zone1: sent 4 times in a row"}));
}
} // namespace
