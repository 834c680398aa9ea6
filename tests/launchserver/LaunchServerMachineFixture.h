// Runs a CLaunchServerMachine with its real event loop and real child
// processes; commands go in through the same queue the network library feeds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "flows/ServerState.h"
#include "launchserver/ChildProcess.h"
#include "launchserver/InboundPacketQueue.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/LaunchServerFixture.h"
#include "launchserver/LaunchServerLoop.h"
#include "launchserver/LaunchServerMachine.h"
#include "launchserver/LogCapture.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerDetailProtocol.h"
#include "support/launchserver/RecordingReportSink.h"

namespace quillmoor::launchserver::test
{
using TStates = std::vector<int32_t>;

class LaunchServerMachineTest : public ::testing::Test
{
protected:
    static constexpr const char* kLauncher = "Launcher";

    static void SetUpTestSuite()
    {
        // Orphans of the test servers must come back to this process to be reaped.
        ASSERT_TRUE(BecomeChildSubreaper());
    }

    void SetUp() override
    {
        m_Config.strBlockDllName = "unused.so";
        m_Config.strServerName = "Store";
        m_Config.strGroupName = "Zone1";
        m_Config.strFullName = "Store@Zone1";
        m_Config.nStartTimeout = 10000;
        m_Config.nStopTimeout = 5000;
        m_Config.nReadyCheck = EReadyCheck::None;
        m_Config.strRunFile = m_TempDir.File("LaunchServer.run");
        UseTarget({});
    }

    void TearDown() override
    {
        m_pLoop.reset();
        m_pMachine.reset(); // kills and reaps whatever the test left running
        EXPECT_NE(::access(m_Config.strRunFile.c_str(), F_OK), 0)
            << "the run file outlived its server";
        KillSideProcesses(m_ExtraPids);
        ReapStrayChildren({});
    }

    void UseTarget(const std::vector<std::string>& arguments)
    {
        m_Config.Arguments = {GetTargetProgram()};
        m_Config.Arguments.insert(m_Config.Arguments.end(), arguments.begin(), arguments.end());
        m_Config.strCommand.clear();
        for (const std::string& strArgument : m_Config.Arguments)
            m_Config.strCommand += (m_Config.strCommand.empty() ? "" : " ") + strArgument;
    }

    // The target listens only after it has set up its signal handling, so
    // StartOK by its port means it is ready to be asked to stop.
    int UseListeningTarget(std::vector<std::string> arguments)
    {
        const int nPort = FreeLoopbackPort();
        arguments.insert(arguments.begin(), {"--listen", std::to_string(nPort)});
        UseTarget(arguments);
        m_Config.nReadyCheck = EReadyCheck::TcpPort;
        m_Config.nReadyPort = nPort;
        return nPort;
    }

    void Build()
    {
        m_pMachine =
            std::make_unique<CLaunchServerMachine>(m_Config, &m_Sink, *m_pProcessOperations);
        m_pLoop = std::make_unique<CLaunchServerLoop>(*m_pMachine, m_Queue);
    }

    void SendBytes(const std::string& strSender, const std::string& strBytes)
    {
        m_Queue.Push(strSender.c_str(), reinterpret_cast<const unsigned char*>(strBytes.data()),
                     static_cast<int32_t>(strBytes.size()));
    }

    void Send(uint8_t nCommand, const std::string& strSender = kLauncher)
    {
        const tagLaunchCommand command = BuildLaunchCommand(nCommand);
        SendBytes(strSender, std::string(reinterpret_cast<const char*>(&command), sizeof(command)));
    }

    // Runs the loop until the predicate holds; false when the time ran out.
    template <typename TPredicate>
    bool RunUntil(TPredicate predicate, std::chrono::milliseconds nLimit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + nLimit;
        while (!predicate())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_pLoop->RunOnce(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool RunUntilState(int32_t nState, std::chrono::milliseconds nLimit = std::chrono::seconds(10))
    {
        return RunUntil([&] { return m_pMachine->GetState() == nState; }, nLimit);
    }

    void RunFor(std::chrono::milliseconds nTime)
    {
        const auto deadline = std::chrono::steady_clock::now() + nTime;
        while (std::chrono::steady_clock::now() < deadline)
            m_pLoop->RunOnce(std::chrono::milliseconds(5));
    }

    // Sends a command and runs until the loop has taken it and answered.
    void SendAndSettle(uint8_t nCommand, const std::string& strSender = kLauncher)
    {
        const std::size_t nBefore = m_Sink.GetReports().size();
        Send(nCommand, strSender);
        RunUntil([&] { return m_Sink.GetReports().size() > nBefore; }, std::chrono::seconds(2));
    }

    // Asks for the detail reply as quillmoor-ctl does; no fields when none came.
    quillmoor::protocol::DetailFields RequestDetail(const std::string& strSender = "Operator")
    {
        const std::size_t nBefore = m_Sink.GetDetailReplies().size();
        SendBytes(strSender, quillmoor::protocol::BuildDetailRequest());
        if (!RunUntil([&] { return m_Sink.GetDetailReplies().size() > nBefore; },
                      std::chrono::seconds(2)))
            return {};
        return m_Sink.GetDetailReplies().back().Fields;
    }

    static std::string Detail(const quillmoor::protocol::DetailFields& fields,
                              const std::string& strKey)
    {
        return quillmoor::protocol::FindDetail(fields, strKey, "(none)");
    }

    bool LogContains(const std::string& strText) { return m_Log.Contains(strText); }
    std::string LogText() { return m_Log.Text(); }

    int32_t LastStateFor(const std::string& strPeer)
    {
        const std::vector<int32_t> states = m_Sink.GetStatesFor(strPeer);
        return states.empty() ? -1 : states.back();
    }

    // First, so that it still listens while the rest is torn down.
    CLaunchLogCapture m_Log;
    CTempDir m_TempDir;
    tagLaunchServerConfig m_Config;
    CRecordingReportSink m_Sink;
    CInboundPacketQueue m_Queue;
    // What the machine built next spawns, signals and reaps with.
    IProcessOperations* m_pProcessOperations = &GetSystemProcessOperations();
    std::unique_ptr<CLaunchServerMachine> m_pMachine;
    std::unique_ptr<CLaunchServerLoop> m_pLoop;
    std::vector<pid_t> m_ExtraPids; // forked helpers the test must see gone
};
} // namespace quillmoor::launchserver::test
