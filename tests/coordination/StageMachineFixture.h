// The stage machine's fixture: steps that say what the window (or a launch
// server) does and everything that must follow, and a center that runs them
// against the fake library and the start-state block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "coordination/LaunchCenterFixture.h"
#include "flows/ServerState.h"
#include "protocol/LauncherToServerProtocol.h"

namespace coordinationtest
{
inline tagFakeSentData Q(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_QUERY_STATE)};
}
inline tagFakeSentData S(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_START)};
}
inline tagFakeSentData C(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_CLOSE)};
}
inline tagFakeSentData X(const std::string& strPeer)
{
    return {strPeer, CommandBytes(LAUNCH_COMMAND_EXIT)};
}

// Each value is cut to one char, keeping its low eight bits, so Bytes({1, 2}) is a two-byte
// string. ApplyBytes and Queue use this to hand the center reports built byte by byte, including
// ones ReportBytes would never make.
inline std::string Bytes(std::initializer_list<int> values)
{
    std::string data;
    for (int v : values)
        data += static_cast<char>(v);
    return data;
}

// Queue and Drain split Apply in two, so several messages can be delivered before one
// ProcessRecvData handles them together. Pass calls UpdateLaunchFlow alone. Start and Close expect
// the call's bool result to equal the step's bFlag. AutoExit passes bFlag to SetAutoExit.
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

// bStartFlow picks whether strName is looked up in the start flow control or the close flow
// control. RunStep fails the step at once when that flow has no entry of this name.
struct tagEntryCheck
{
    bool bStartFlow;
    std::string strName;
    int32_t nState;
};

// One thing the window (or a launch server) does, and everything it must cause.
struct tagStep
{
    // A default step is a Pass that checks no stage or block, and expects nothing to have been
    // sent.
    EAct eAct = EAct::Pass;
    std::string strName;
    std::string Data;
    bool bFlag = false; // the result of Start/Close, or the auto-exit flag
    // Sent is compared on every step, whether or not Sends was called, so a step built without
    // Sends requires that the action sent nothing.
    std::vector<tagFakeSentData> Sent;
    // Below zero means the launch stage is not checked; RunStep compares it only when it is 0 or
    // above.
    int32_t nStage = -1;
    // Set only by Block. The block is read and recorded on every step either way, but its stage
    // and text are compared only when this is true.
    bool bCheckBlock = false;
    int32_t nBlockStage = 0;
    std::string BlockText;
    std::vector<tagEntryCheck> States;

    // Each setter returns *this, so a step is written as one chained expression such as
    // Apply(strName, nState).Sends({S(strPeer)}).Stage(n).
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

// bFlag is used only by Start, Close and AutoExit, and strName and data only by Apply and Queue.
// The other acts leave them at their defaults.
inline tagStep MakeStep(EAct eAct, const std::string& strName = "", std::string data = "",
                        bool bFlag = false)
{
    tagStep step;
    step.eAct = eAct;
    step.strName = strName;
    step.Data = std::move(data);
    step.bFlag = bFlag;
    return step;
}

// Apply sends a well-formed report of nState through ReportBytes. ApplyBytes takes the raw bytes
// as given.
inline tagStep Apply(const std::string& strName, int32_t nState)
{
    return MakeStep(EAct::Apply, strName, ReportBytes(nState));
}
inline tagStep ApplyBytes(const std::string& strName, std::string data)
{
    return MakeStep(EAct::Apply, strName, std::move(data));
}
inline tagStep Queue(const std::string& strName, std::string data)
{
    return MakeStep(EAct::Queue, strName, std::move(data));
}
inline tagStep Drain()
{
    return MakeStep(EAct::Drain);
}
inline tagStep Pass()
{
    return MakeStep(EAct::Pass);
}
inline tagStep Start(bool bAccepted)
{
    return MakeStep(EAct::Start, "", "", bAccepted);
}
inline tagStep Close(bool bAccepted)
{
    return MakeStep(EAct::Close, "", "", bAccepted);
}
inline tagStep AutoExit(bool bOn)
{
    return MakeStep(EAct::AutoExit, "", "", bOn);
}

class CStageMachineTest : public CLaunchCenterTest
{
protected:
    // Initialize must succeed and must send nothing, so the first step of a test sees only what
    // that step itself caused. A failed ASSERT here only returns from this helper, because gtest
    // ASSERTs return from the current function.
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
        // SCOPED_TRACE tags every failure with the index of the step it came from. A failed ASSERT
        // inside RunStep only returns from RunStep, so HasFatalFailure is what keeps later steps
        // from running.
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
        // Every step must list everything its action sent, in order, because the whole taken list
        // is compared against Sent.
        EXPECT_EQ(TakeSent(), step.Sent);
        if (step.nStage >= 0)
        {
            EXPECT_EQ(m_pCenter->GetLaunchStage(), step.nStage);
        }
        for (const auto& check : step.States)
        {
            // ASSERT_NE ends this step at an unknown server, before the block is read. Run then
            // stops on the fatal failure.
            const tagServerFlowStateInfo* pInfo =
                check.bStartFlow ? m_pCenter->GetStartFlowControl()->FindServerInfo(check.strName)
                                 : m_pCenter->GetCloseFlowControl()->FindServerInfo(check.strName);
            ASSERT_NE(pInfo, nullptr) << check.strName;
            EXPECT_EQ(pInfo->nState, check.nState)
                << check.strName << (check.bStartFlow ? " start" : " close");
        }

        // The start-state block is read after every action. Its stage is appended only when it
        // differs from the last one recorded, so reads of 0, 0, 2, 2, 1 leave {0, 2, 1} in
        // m_BlockStages.
        tagStartStateImage image;
        ASSERT_TRUE(ReadStartStateHere(image));
        if (m_BlockStages.empty() || m_BlockStages.back() != image.nStage)
            m_BlockStages.push_back(image.nStage);
        if (step.bCheckBlock)
        {
            EXPECT_EQ(image.nStage, step.nBlockStage);
            EXPECT_EQ(image.GetText(), step.BlockText);
            // Every byte after the text must be zero. Leftover characters from an earlier, longer
            // text would fail this check.
            EXPECT_TRUE(image.IsZeroFrom(image.GetText().size()));
        }
        AfterStep();
    }

    // A subclass hook for extra checks. It runs after each step only when no ASSERT above returned
    // early.
    virtual void AfterStep() {}

    // Not cleared by Run, so it keeps growing across several Run calls in one test.
    std::vector<int32_t> m_BlockStages;
};
} // namespace coordinationtest
