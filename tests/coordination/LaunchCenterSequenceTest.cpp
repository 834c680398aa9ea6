// The stage machine: which commands go out, in which order, and what readers of
// the start-state block see. Reports travel through the fake library's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "coordination/LaunchCenterFixture.h"
#include "coordination/LaunchProgressWriter.h"
#include "flows/ServerState.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ProgressBlock.h"
#include "support/TestBlockName.h"

namespace
{
tagFakeSentData Q(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_QUERY_STATE)};
}
tagFakeSentData S(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_START)};
}
tagFakeSentData C(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_CLOSE)};
}
tagFakeSentData X(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_EXIT)};
}

std::string Bytes(std::initializer_list<int> values)
{
    std::string data;
    for (int v : values)
        data += static_cast<char>(v);
    return data;
}

enum class EAct
{
    Apply, // deliver through the library, then drain
    Queue, // deliver through the library only
    Drain,
    Pass,
    Start,
    Close,
    AutoExit,
};

struct tagEntryCheck
{
    bool bStartFlow;
    std::string strName;
    int32_t nState;
};

// One thing the window (or a launch server) does, and everything it must cause.
struct tagStep
{
    EAct eAct = EAct::Pass;
    std::string strName;
    std::string Data;
    bool bFlag = false; // the result of Start/Close, or the auto-exit flag
    std::vector<tagFakeSentData> Sent;
    int32_t nStage = -1;
    bool bCheckBlock = false;
    int32_t nBlockStage = 0;
    std::string BlockText;
    std::vector<tagEntryCheck> States;

    tagStep& Sends(std::vector<tagFakeSentData> sent)
    {
        Sent = std::move(sent);
        return *this;
    }
    tagStep& Stage(int32_t n)
    {
        nStage = n;
        return *this;
    }
    tagStep& Block(int32_t n, std::string text)
    {
        bCheckBlock = true;
        nBlockStage = n;
        BlockText = std::move(text);
        return *this;
    }
    tagStep& Entries(std::vector<tagEntryCheck> states)
    {
        States = std::move(states);
        return *this;
    }
};

tagStep MakeStep(EAct eAct, const std::string& strName = "", std::string data = "",
                 bool bFlag = false)
{
    tagStep step;
    step.eAct = eAct;
    step.strName = strName;
    step.Data = std::move(data);
    step.bFlag = bFlag;
    return step;
}

tagStep Apply(const std::string& strName, int32_t nState)
{
    return MakeStep(EAct::Apply, strName, ReportBytes(nState));
}
tagStep ApplyBytes(const std::string& strName, std::string data)
{
    return MakeStep(EAct::Apply, strName, std::move(data));
}
tagStep Queue(const std::string& strName, std::string data)
{
    return MakeStep(EAct::Queue, strName, std::move(data));
}
tagStep Drain()
{
    return MakeStep(EAct::Drain);
}
tagStep Pass()
{
    return MakeStep(EAct::Pass);
}
tagStep Start(bool bAccepted)
{
    return MakeStep(EAct::Start, "", "", bAccepted);
}
tagStep Close(bool bAccepted)
{
    return MakeStep(EAct::Close, "", "", bAccepted);
}
tagStep AutoExit(bool bOn)
{
    return MakeStep(EAct::AutoExit, "", "", bOn);
}

struct tagMachineCase
{
    const char* szName;
    std::vector<std::string> StartNames;
    std::vector<std::string> CloseNames;
    std::vector<tagStep> Steps;
};

void PrintTo(const tagMachineCase& c, std::ostream* pStream)
{
    *pStream << c.szName;
}

class CStageMachineTest : public CLaunchCenterTest
{
protected:
    void InitializeWith(const std::string& strGroup, const std::vector<std::string>& start,
                        const std::vector<std::string>& close)
    {
        WriteIni(LauncherIni(strGroup, start, close));
        ASSERT_TRUE(m_pCenter->Initialize());
        ASSERT_TRUE(TakeSent().empty());
    }

    // Runs the steps; every block read is remembered in m_BlockStages when it changed.
    void Run(const std::vector<tagStep>& steps)
    {
        for (std::size_t i = 0; i < steps.size(); ++i)
        {
            SCOPED_TRACE("step " + std::to_string(i));
            RunStep(steps[i]);
            if (HasFatalFailure())
                return;
        }
    }

    void RunStep(const tagStep& step)
    {
        switch (step.eAct)
        {
        case EAct::Apply:
            Deliver(step.strName, step.Data);
            m_pCenter->ProcessRecvData();
            break;
        case EAct::Queue:
            Deliver(step.strName, step.Data);
            break;
        case EAct::Drain:
            m_pCenter->ProcessRecvData();
            break;
        case EAct::Pass:
            m_pCenter->UpdateLaunchFlow();
            break;
        case EAct::Start:
            EXPECT_EQ(m_pCenter->StartServers(), step.bFlag);
            break;
        case EAct::Close:
            EXPECT_EQ(m_pCenter->CloseServers(), step.bFlag);
            break;
        case EAct::AutoExit:
            m_pCenter->SetAutoExit(step.bFlag);
            break;
        }
        EXPECT_EQ(TakeSent(), step.Sent);
        if (step.nStage >= 0)
        {
            EXPECT_EQ(m_pCenter->GetLaunchStage(), step.nStage);
        }
        for (const auto& check : step.States)
        {
            const tagServerFlowStateInfo* pInfo =
                check.bStartFlow ? m_pCenter->GetStartFlowControl()->FindServerInfo(check.strName)
                                 : m_pCenter->GetCloseFlowControl()->FindServerInfo(check.strName);
            ASSERT_NE(pInfo, nullptr) << check.strName;
            EXPECT_EQ(pInfo->nState, check.nState)
                << check.strName << (check.bStartFlow ? " start" : " close");
        }

        tagStartStateImage image;
        ASSERT_TRUE(ReadStartStateHere(image));
        if (m_BlockStages.empty() || m_BlockStages.back() != image.nStage)
            m_BlockStages.push_back(image.nStage);
        if (step.bCheckBlock)
        {
            EXPECT_EQ(image.nStage, step.nBlockStage);
            EXPECT_EQ(image.GetText(), step.BlockText);
            EXPECT_TRUE(image.IsZeroFrom(image.GetText().size()));
        }
        AfterStep();
    }

    virtual void AfterStep() {}

    std::vector<int32_t> m_BlockStages;
};

// Start flow Store, Gate, Worker; close flow Worker, Gate, Store. In name order
// both are Gate, Store, Worker, which is neither walking order.
TEST_F(CStageMachineTest, OneStartAndOneCloseOverThreeServers)
{
    const std::string strGate = "Gate@Zone1", strStore = "Store@Zone1", strWorker = "Worker@Zone1";
    InitializeWith("Zone1", {"Store", "Gate", "Worker"}, {"Worker", "Gate", "Store"});
    const std::string strWaiting = "Gate@Zone1:1\r\nStore@Zone1:1\r\nWorker@Zone1:1\r\n";
    const std::string strRunning = "Gate@Zone1:3\r\nStore@Zone1:3\r\nWorker@Zone1:3\r\n";
    const std::string strClosed = "Gate@Zone1:5\r\nStore@Zone1:5\r\nWorker@Zone1:5\r\n";

    Run({
        AutoExit(true).Block(LaunchStage::NotYetReady, ""),
        // Both flows are asked, each in name order.
        Pass().Sends(
            {Q(strGate), Q(strStore), Q(strWorker), Q(strGate), Q(strStore), Q(strWorker)}),
        Apply(strWorker, ServerState::WaitToStart)
            .Sends({Q(strGate), Q(strStore), Q(strGate), Q(strStore)})
            .Stage(LaunchStage::NotYetReady),
        Apply(strStore, ServerState::WaitToStart).Sends({Q(strGate), Q(strGate)}),
        Apply(strGate, ServerState::WaitToStart)
            .Stage(LaunchStage::WaitToStart)
            .Block(LaunchStage::WaitToStart, strWaiting),
        Pass(),
        Start(true)
            .Sends({S(strStore)})
            .Stage(LaunchStage::Starting)
            .Block(LaunchStage::WaitToStart, strWaiting),
        Apply(strStore, ServerState::Starting).Sends({Q(strStore)}),
        Pass().Sends({Q(strStore)}),
        Apply(strStore, ServerState::StartOK).Sends({S(strGate)}),
        Apply(strGate, ServerState::Starting).Sends({Q(strGate)}),
        Apply(strGate, ServerState::StartOK).Sends({S(strWorker)}),
        Apply(strWorker, ServerState::Starting).Sends({Q(strWorker)}).Stage(LaunchStage::Starting),
        Apply(strWorker, ServerState::StartOK)
            .Stage(LaunchStage::StartOK)
            .Block(LaunchStage::StartOK, strRunning),
        Close(true).Stage(LaunchStage::Closing).Block(LaunchStage::StartOK, strRunning),
        Pass().Sends({C(strWorker)}),
        Apply(strWorker, ServerState::Closing).Sends({Q(strWorker)}),
        // The next close goes out before this server's exit.
        Apply(strWorker, ServerState::Closed).Sends({C(strGate), X(strWorker)}),
        Pass().Sends({C(strGate)}),
        Apply(strGate, ServerState::Closing).Sends({Q(strGate)}),
        Apply(strGate, ServerState::Closed).Sends({C(strStore), X(strGate)}),
        Apply(strStore, ServerState::Closing).Sends({Q(strStore)}).Stage(LaunchStage::Closing),
        Apply(strStore, ServerState::Closed)
            .Sends({X(strStore)})
            .Stage(LaunchStage::ClosedOK)
            .Block(LaunchStage::ClosedOK, strClosed),
        Pass().Stage(LaunchStage::ClosedOK),
        Start(false),
        Close(false).Stage(LaunchStage::ClosedOK).Block(LaunchStage::ClosedOK, strClosed),
    });
    EXPECT_EQ(m_BlockStages, (std::vector<int32_t>{0, 1, 3, 5}));
    // The completion test ends each walk, not the walk itself: it stays on the last entry.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetCurrentOrder(), 2);
    EXPECT_EQ(m_pCenter->GetCloseFlowControl()->GetCurrentOrder(), 2);
}

const std::string a = "a@G", b = "b@G", c = "c@G", d = "d@G";

const tagMachineCase kMachineCases[] = {
    {"BothFlowsEmpty",
     {},
     {},
     {
         Pass().Stage(LaunchStage::StartOK).Block(LaunchStage::StartOK, ""),
         Start(false),
         Close(true).Stage(LaunchStage::Closing),
         Pass().Stage(LaunchStage::ClosedOK).Block(LaunchStage::ClosedOK, ""),
         Pass().Stage(LaunchStage::ClosedOK),
     }},
    {"EmptyStartFlowWaitsForTheCloseFlow",
     {},
     {"a", "b"},
     {
         Pass().Sends({Q(a), Q(b)}),
         Apply(a, ServerState::StartOK).Sends({Q(b)}).Stage(LaunchStage::NotYetReady),
         Apply(b, ServerState::WaitToStart).Stage(LaunchStage::NotYetReady),
         Start(false),
         Apply(b, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
     }},
    {"EmptyCloseFlowMeansRunningBeforeAnyReport",
     {"a", "b"},
     {},
     {
         // Published with the close flow's text, which is empty.
         Pass().Stage(LaunchStage::StartOK).Block(LaunchStage::StartOK, ""),
         Pass(),
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::StartOK),
         Close(true),
         Pass().Stage(LaunchStage::ClosedOK).Block(LaunchStage::ClosedOK, ""),
     }},
    {"ReadyStartFlowWinsOverAnEmptyCloseFlow",
     {"a"},
     {},
     {
         Apply(a, ServerState::WaitToStart)
             .Stage(LaunchStage::WaitToStart)
             .Block(LaunchStage::WaitToStart, "a@G:1\r\n"),
     }},
    {"PartlyWaitingPartlyRunningSettlesNothing",
     {"a", "b"},
     {"a", "b"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::StartOK).Stage(LaunchStage::NotYetReady),
         Pass().Stage(LaunchStage::NotYetReady),
     }},
    {"StartIsRepeatedUntilTheServerReports",
     {"a", "b"},
     {"b", "a"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::WaitToStart)
             .Stage(LaunchStage::WaitToStart)
             .Block(LaunchStage::WaitToStart, "a@G:1\r\nb@G:1\r\n"),
         Start(true).Sends({S(a)}).Stage(LaunchStage::Starting),
         Start(false).Stage(LaunchStage::Starting),
         Pass().Sends({S(a)}),
         Apply(b, ServerState::WaitToStart).Sends({S(a)}),
         Apply(a, ServerState::Starting).Sends({Q(a)}),
         Apply(a, ServerState::StartOK).Sends({S(b)}),
     }},
    {"ThreeFinishedEntriesSkippedInOnePass",
     {"a", "b", "c", "d"},
     {"a"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(c), Q(d)}),
         Apply(b, ServerState::WaitToStart).Sends({Q(c), Q(d)}),
         Apply(c, ServerState::WaitToStart).Sends({Q(d)}),
         Apply(d, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
         Start(true).Sends({S(a)}),
         Apply(b, ServerState::StartOK).Sends({S(a)}),
         Apply(c, ServerState::StartOK).Sends({S(a)}),
         Apply(a, ServerState::StartOK).Sends({S(d)}).Stage(LaunchStage::Starting),
         Apply(d, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\nc@G:3\r\nd@G:3\r\n"),
     }},
    {"StateOutsideTheNamesStopsTheWalk",
     {"a", "b"},
     {"a", "b"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::WaitToStart),
         Start(true).Sends({S(a)}),
         Apply(a, 7).Entries({{true, a, 7}, {false, a, 7}}).Stage(LaunchStage::Starting),
         Pass(),
         ApplyBytes(a, Bytes({1, 1, 0, 1, 0, 0})).Entries({{true, a, 256}, {false, a, 256}}),
         Apply(a, -1).Entries({{true, a, -1}}),
         // None, Closing and Closed stop the walk too, and nobody asks.
         Apply(a, ServerState::None),
         Apply(a, ServerState::Closing),
         Apply(a, ServerState::Closed),
         Apply(a, ServerState::Starting).Sends({Q(a)}).Stage(LaunchStage::Starting),
     }},
    {"WalkPastTheEndWaitsUntilAllAreRunningAgain",
     {"a", "b"},
     {"a", "b"},
     {
         Apply(a, ServerState::WaitToStart).Sends({Q(b), Q(b)}),
         Apply(b, ServerState::WaitToStart),
         Start(true).Sends({S(a)}),
         Apply(a, ServerState::StartOK).Sends({S(b)}),
         Apply(a, ServerState::Closing).Sends({S(b)}),
         Apply(b, ServerState::StartOK).Stage(LaunchStage::Starting),
         Pass().Stage(LaunchStage::Starting),
         Apply(a, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
     }},
    {"ServerInBothFlowsUpdatesBothEntries",
     {"a", "b"},
     {"b", "c"},
     {
         Apply(b, ServerState::Starting)
             .Sends({Q(a), Q(c)})
             .Entries({{true, b, ServerState::Starting}, {false, b, ServerState::Starting}}),
         Apply(c, ServerState::Closed).Sends({Q(a)}).Entries({{false, c, ServerState::Closed}}),
     }},
    {"ExitOnClosedAtNotYetReadyOnlyWithTheFlag",
     {"a"},
     {"a", "b"},
     {
         AutoExit(true),
         Apply(a, ServerState::Closed).Sends({Q(b), X(a)}).Stage(LaunchStage::NotYetReady),
         AutoExit(false),
         Apply(b, ServerState::Closed),
         Apply(a, ServerState::Closed),
     }},
    {"ExitOnClosedAtWaitToStart",
     {"a"},
     {"b"},
     {
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
         AutoExit(true),
         Apply(b, ServerState::Closed).Sends({X(b)}).Stage(LaunchStage::WaitToStart),
         Apply(a, ServerState::Closed).Sends({X(a)}).Stage(LaunchStage::WaitToStart),
     }},
    {"RunningFoundAtStartUpThenClosedWithExits",
     {"a"},
     {"b", "a"},
     {
         AutoExit(true),
         Apply(a, ServerState::StartOK).Sends({Q(b)}),
         // The close flow's text goes with it, not the start flow's.
         Apply(b, ServerState::StartOK)
             .Stage(LaunchStage::StartOK)
             .Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
         Start(false),
         Close(true).Stage(LaunchStage::Closing).Block(LaunchStage::StartOK, "a@G:3\r\nb@G:3\r\n"),
         Close(false),
         Pass().Sends({C(b)}),
         Apply(b, ServerState::Closing).Sends({Q(b)}),
         Apply(b, ServerState::Closed).Sends({C(a), X(b)}),
         Apply(a, ServerState::Closing).Sends({Q(a)}),
         Apply(a, ServerState::Closed)
             .Sends({X(a)})
             .Stage(LaunchStage::ClosedOK)
             .Block(LaunchStage::ClosedOK, "a@G:5\r\nb@G:5\r\n"),
         Close(false),
         Start(false),
         Pass(),
     }},
    {"CloseWalkStopsUnlessTheEntryRunsOrCloses",
     {},
     {"a", "b"},
     {
         Apply(a, ServerState::StartOK).Sends({Q(b)}),
         Apply(b, ServerState::StartOK).Stage(LaunchStage::StartOK),
         Close(true),
         Apply(a, ServerState::Starting),
         Apply(a, ServerState::WaitToStart),
         Apply(a, ServerState::None),
         Apply(a, 9),
         Apply(a, ServerState::StartOK).Sends({C(a)}),
         Apply(a, ServerState::Closing).Sends({Q(a)}),
         Apply(a, ServerState::Closed).Sends({C(b)}).Stage(LaunchStage::Closing),
     }},
    {"BadHeadersAndShortReportsAreDropped",
     {"a", "b"},
     {"a", "b"},
     {
         // Any applied report would run a pass, and that pass would ask a and b.
         Queue(a, Bytes({1, 2, 3, 0, 0, 0})),
         Queue(a, Bytes({2, 1, 3, 0, 0, 0})),
         Queue(a, ""),
         Queue(a, Bytes({1})),
         Queue(a, Bytes({1, 1})),
         Queue(a, Bytes({1, 1, 3})),
         Queue(a, Bytes({1, 1, 3, 0, 0})),
         Drain().Entries({{true, a, ServerState::None}, {false, a, ServerState::None}}),
         // Bytes after the sixth are ignored.
         ApplyBytes(a, Bytes({1, 1, 2, 0, 0, 0, 0xff, 0xff}))
             .Sends({Q(b), Q(b)})
             .Entries({{true, a, ServerState::Starting}}),
     }},
    {"RefusedStartAndCloseChangeNothing",
     {"a"},
     {"a"},
     {
         Start(false).Stage(LaunchStage::NotYetReady),
         Close(false).Stage(LaunchStage::NotYetReady),
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
         Close(false).Stage(LaunchStage::WaitToStart),
         Start(true).Sends({S(a)}).Stage(LaunchStage::Starting),
         Start(false),
         Close(false).Stage(LaunchStage::Starting),
         Apply(a, ServerState::StartOK).Stage(LaunchStage::StartOK),
         Start(false).Stage(LaunchStage::StartOK),
         Close(true).Stage(LaunchStage::Closing),
         Close(false),
         Start(false).Stage(LaunchStage::Closing),
         Pass().Sends({C(a)}),
         Apply(a, ServerState::Closed).Stage(LaunchStage::ClosedOK),
         Close(false).Stage(LaunchStage::ClosedOK),
         Start(false).Stage(LaunchStage::ClosedOK),
     }},
    {"ReportFromAnUnknownSenderIsIgnored",
     {"a"},
     {"a"},
     {
         // A pass would ask a twice; none runs.
         Apply("z@G", ServerState::WaitToStart),
         Apply("A@G", ServerState::WaitToStart),
         Apply("a@g", ServerState::WaitToStart),
         Apply("a", ServerState::WaitToStart),
         Apply("a@G ", ServerState::WaitToStart).Entries({{true, a, ServerState::None}}),
         Apply(a, ServerState::WaitToStart).Stage(LaunchStage::WaitToStart),
     }},
};

class LaunchStageMachine : public CStageMachineTest,
                           public ::testing::WithParamInterface<tagMachineCase>
{
};

TEST_P(LaunchStageMachine, SendsExactlyTheseCommands)
{
    const tagMachineCase& mc = GetParam();
    InitializeWith("G", mc.StartNames, mc.CloseNames);
    Run(mc.Steps);
    // Readers never see the stages that only the window shows.
    for (int32_t nStage : m_BlockStages)
        EXPECT_TRUE(nStage != LaunchStage::Starting && nStage != LaunchStage::Closing) << nStage;
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchStageMachine, ::testing::ValuesIn(kMachineCases),
                         [](const auto& info) { return std::string(info.param.szName); });

// The same table with the progress writer following the center: every step
// must send, stage and publish exactly what it does without it, and after
// every step the progress block must show what the center holds.
class LaunchStageMachineWithProgress : public LaunchStageMachine
{
protected:
    void TearDown() override
    {
        m_pWriter.reset();
        LaunchStageMachine::TearDown();
    }

    void AfterStep() override
    {
        std::vector<unsigned char> Block(kProgressBlockSize);
        ASSERT_EQ(ReadSharedMemory(m_Block.Get(), Block.data(), kProgressBlockSize),
                  kProgressBlockSize);
        const unsigned char* p = Block.data();
        EXPECT_EQ(GetProgressField<uint64_t>(p, kProgressSequenceOffset) % 2, 0u);
        EXPECT_EQ(GetProgressField<int32_t>(p, kProgressStageOffset), m_pCenter->GetLaunchStage());
        CheckFlow(p, 0, *m_pCenter->GetStartFlowControl());
        CheckFlow(p, 1, *m_pCenter->GetCloseFlowControl());
    }

    template <typename TFlow>
    void CheckFlow(const unsigned char* p, uint32_t nFlow, const TFlow& Flow)
    {
        SCOPED_TRACE(nFlow == 0 ? "start flow" : "close flow");
        EXPECT_EQ(
            GetProgressField<int32_t>(p, ProgressFlowOffset(nFlow) + kProgressFlowOrderOffset),
            Flow.GetCurrentOrder());
        for (int32_t i = 0; i < Flow.GetServerCount(); ++i)
        {
            const tagServerFlowStateInfo* pInfo = Flow.GetServerInfoByOrder(i);
            const uint32_t nRecord = ProgressRecordOffset(nFlow, static_cast<uint32_t>(i));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + nRecord)),
                      pInfo->strServerName);
            EXPECT_EQ(GetProgressField<int32_t>(p, nRecord + kProgressRecordStateOffset),
                      pInfo->nState)
                << pInfo->strServerName;
        }
    }

    CTestBlockName m_Block{"sequence"};
    std::unique_ptr<CLaunchProgressWriter> m_pWriter;
};

TEST_P(LaunchStageMachineWithProgress, SendsExactlyTheSameCommands)
{
    const tagMachineCase& mc = GetParam();
    InitializeWith("G", mc.StartNames, mc.CloseNames);
    m_pWriter = std::make_unique<CLaunchProgressWriter>(*m_pCenter, m_Block.Get());
    ASSERT_TRUE(m_pWriter->Open());
    Run(mc.Steps);
    for (int32_t nStage : m_BlockStages)
        EXPECT_TRUE(nStage != LaunchStage::Starting && nStage != LaunchStage::Closing) << nStage;
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchStageMachineWithProgress, ::testing::ValuesIn(kMachineCases),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST_F(CStageMachineTest, TenPacketsBetweenTwoDrainsAreHandledByOneInOrder)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i)
        names.push_back("s" + std::to_string(i));
    InitializeWith("G", names, {"s0"});

    for (const auto& strName : names)
        Deliver(strName + "@G", ReportBytes(ServerState::Starting));
    // Queued, not applied yet.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("s0@G")->nState, ServerState::None);
    EXPECT_TRUE(TakeSent().empty());

    m_pCenter->ProcessRecvData();
    // Each report runs a pass that asks the servers still unknown, in name order.
    std::vector<tagFakeSentData> expected;
    for (int nReported = 1; nReported <= 10; ++nReported)
        for (int i = nReported; i < 10; ++i)
            expected.push_back(Q(names[static_cast<std::size_t>(i)] + "@G"));
    EXPECT_EQ(TakeSent(), expected);
    for (const auto& strName : names)
        EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo(strName + "@G")->nState,
                  ServerState::Starting);

    // The queue is empty afterwards: another drain changes nothing.
    m_pCenter->ProcessRecvData();
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(CStageMachineTest, CommandsWithoutAnInterfaceAreDroppedAndPassesGoOn)
{
    InitializeWith("G", {"a", "b"}, {"a", "b"});
    m_pCenter->Uninitialize();
    const std::string report = ReportBytes(ServerState::WaitToStart);
    // The library is gone; the packet reaches the center as a direct call.
    m_pCenter->OnRecvData("a@G", reinterpret_cast<const unsigned char*>(report.data()),
                          static_cast<int32_t>(report.size()));
    m_pCenter->ProcessRecvData();
    m_pCenter->UpdateLaunchFlow();
    // The passes ran (the state is stored) but their queries for b went nowhere.
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->FindServerInfo("a@G")->nState,
              ServerState::WaitToStart);
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_SEND_DATA), 0);
    EXPECT_EQ(m_pCenter->GetLaunchStage(), LaunchStage::NotYetReady);
}
} // namespace
