// The real quillmoor-launchserver when its server fails: the launcher sees
// only its own messages, and the cause is one detail request away, also from
// the fresh launch server that replaces the one the exit command ended.
#include "launchserver/LaunchServerNetworkFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using namespace std::chrono_literals;
using quillmoor::protocol::FindDetail;

namespace
{
TEST_F(LaunchServerNetworkTest, CauseOfAFailureOutlivesTheLaunchServer)
{
    const std::string strPort = std::to_string(FreeLoopbackPort());
    StartLaunchServer("Command=" + GetTargetProgram() +
                          " --say 'cannot open the database' --exit-after 200 --exit-code 3\n"
                          "Output=" +
                          m_TempDir.File("server.log") + "\n",
                      "Check=tcp\nPort=" + strPort + "\n");
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
    ASSERT_TRUE(m_Launcher.WaitForState(kFullName, ServerState::Closed, 20s)) << LaunchServerLog();
    m_Launcher.Send(kFullName, LAUNCH_COMMAND_EXIT);
    ASSERT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();
    EXPECT_EQ(ReportsAfterFirstAnswer(),
              (std::vector<int32_t>{ServerState::WaitToStart, ServerState::Starting,
                                    ServerState::Closed, ServerState::Closed}));

    ASSERT_NO_FATAL_FAILURE(LaunchAndConnect("launchserver-2.log"));
    const std::size_t nReportsBefore = m_Launcher.GetStatesFrom(kFullName).size();
    const auto fields = m_Launcher.AskForDetail(kFullName, 10s);
    ASSERT_FALSE(fields.empty()) << LaunchServerLog();
    // Back after the failed start, with the same file: Closed until a retry.
    EXPECT_EQ(FindDetail(fields, "state"), "5");
    EXPECT_EQ(FindDetail(fields, "last_failure"), "exited with code 3");
    EXPECT_EQ(FindDetail(fields, "last_failure_exit"), "3");
    EXPECT_EQ(FindDetail(fields, "last_failure_check"),
              "nothing accepted on 127.0.0.1 port " + strPort);
    EXPECT_EQ(FindDetail(fields, "last_output"), "cannot open the database");
    // Answered with the reply alone: a state report would have come before it.
    EXPECT_EQ(m_Launcher.GetStatesFrom(kFullName).size(), nReportsBefore);
}

// A server that fails its first two runs: with two retries the launcher only
// ever sees it start; with one, Closed; the cause is in the detail reply.
TEST_F(LaunchServerNetworkTest, StartRetriesHideFailedTriesFromTheLauncher)
{
    const struct
    {
        int nRetries;
        std::vector<int32_t> Expected;
        const char* szTries;
    } kCases[] = {
        {2, {ServerState::WaitToStart, ServerState::Starting, ServerState::StartOK}, "3"},
        {1, {ServerState::WaitToStart, ServerState::Starting, ServerState::Closed}, "2"},
    };
    for (const auto& testCase : kCases)
    {
        const std::string strRuns = m_TempDir.File("runs-" + std::to_string(testCase.nRetries));
        const std::string strPort = std::to_string(FreeLoopbackPort());
        StartLaunchServer("Command=" + GetTargetProgram() + " --listen " + strPort +
                              " --count-runs " + strRuns + " --fail-first 2 --exit-code 3\n" +
                              "StartRetries=" + std::to_string(testCase.nRetries) +
                              "\nRetryDelay=50\n",
                          "Check=tcp\nPort=" + strPort + "\n");
        m_Launcher.Send(kFullName, LAUNCH_COMMAND_START);
        ASSERT_TRUE(m_Launcher.WaitForState(kFullName, testCase.Expected.back(), 20s))
            << LaunchServerLog();
        EXPECT_EQ(ReportsAfterFirstAnswer(), testCase.Expected) << LaunchServerLog();
        const auto fields = m_Launcher.AskForDetail(kFullName, 10s);
        EXPECT_EQ(FindDetail(fields, "start_tries"), testCase.szTries);
        // The second run failed in both; a later success does not make it unsaid.
        EXPECT_EQ(FindDetail(fields, "last_failure"), "exited with code 3");
        EXPECT_EQ(FindDetail(fields, "last_failure_try"), "2");
        m_Launcher.Send(kFullName, LAUNCH_COMMAND_EXIT);
        ASSERT_EQ(m_LaunchServer.Wait(10s), 0) << LaunchServerLog();
        ::unlink(m_TempDir.File("LaunchServer.failure").c_str());
    }
}
} // namespace
