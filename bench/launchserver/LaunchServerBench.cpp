// How quickly the launch server notices things, measured with real processes:
//   port: from the moment a server's port opens to the StartOK report (Check=tcp);
//   notify: from the moment a server sends READY=1 to the StartOK report (Check=notify);
//   close: from the close command to the Closed report, for a server that exits at once.
// Two ways: "loop" runs the launch server's machine and event loop in this
// process (the daemon's own code path from the queue on); "network" runs the
// quillmoor-launchserver binary and plays the launcher over libquillmoor-netblock.so.
//   bench_launchserver [--runs N] [--network-runs N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "launchserver/LaunchServerProcess.h"
#include "launchserver/LauncherPeer.h"
#include "support/launchserver/RecordingReportSink.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;
using TClock = std::chrono::steady_clock;

namespace
{
struct tagSamples
{
    std::vector<double> PortToStartOk;   // ms
    std::vector<double> NotifyToStartOk; // ms
    std::vector<double> CloseToClosed;   // ms
};

double Milliseconds(TClock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The target writes the file just after listen(), so a StartOK may come first.
TClock::time_point ReadOpenedTime(const std::string& strPath)
{
    WaitFor([&] { return !ReadWholeFile(strPath).empty(); }, std::chrono::seconds(5));
    const std::string strText = ReadWholeFile(strPath);
    return TClock::time_point(std::chrono::nanoseconds(std::atoll(strText.c_str())));
}

void PrintFigures(const char* szName, std::vector<double> samples)
{
    if (samples.empty())
    {
        std::printf("%-34s no samples\n", szName);
        return;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double fQuantile) {
        const std::size_t nIndex =
            std::min(samples.size() - 1,
                     static_cast<std::size_t>(fQuantile * static_cast<double>(samples.size())));
        return samples[nIndex];
    };
    std::printf("%-34s runs %4zu  median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", szName,
                samples.size(), at(0.5), at(0.99), samples.back());
}

// The port opens at a moment unrelated to the 10 ms probe interval.
int RandomListenDelay(int nRun)
{
    return 20 + (nRun * 7919) % 37;
}

// The server gets ready (opens its port, or says READY=1) at a random moment
// and writes down when; the loop reports StartOK.
bool RunLoopOnce(int nRun, EReadyCheck nCheck, tagSamples& samples)
{
    CTempDir tempDir;
    const int nPort = FreeLoopbackPort();
    const std::string strOpened = tempDir.File("opened");
    tagLaunchServerConfig config;
    config.strFullName = "Bench@Zone1";
    const std::string strDelay = std::to_string(RandomListenDelay(nRun));
    if (nCheck == EReadyCheck::Notify)
        config.Arguments = {GetTargetProgram(), "--notify-ready-after", strDelay, "--opened-file",
                            strOpened};
    else
        config.Arguments = {GetTargetProgram(), "--listen", std::to_string(nPort),
                            "--listen-after",   strDelay,   "--opened-file",
                            strOpened};
    config.strCommand = config.Arguments[0];
    config.nReadyCheck = nCheck;
    config.nReadyPort = nPort;
    config.nStopTimeout = 5000;
    CRecordingReportSink sink;
    CInboundPacketQueue queue;
    CLaunchServerMachine machine(config, &sink);
    CLaunchServerLoop loop(machine, queue);
    auto runUntil = [&](int32_t nState) {
        const auto deadline = TClock::now() + std::chrono::seconds(10);
        while (!sink.HasSent("Launcher", nState) && TClock::now() < deadline)
            loop.RunOnce(std::chrono::milliseconds(50));
        return sink.HasSent("Launcher", nState);
    };
    const tagLaunchCommand start = BuildLaunchCommand(LAUNCH_COMMAND_START);
    queue.Push("Launcher", reinterpret_cast<const unsigned char*>(&start), 3);
    if (!runUntil(ServerState::StartOK))
        return false;
    (nCheck == EReadyCheck::Notify ? samples.NotifyToStartOk : samples.PortToStartOk)
        .push_back(Milliseconds(sink.GetReports().back().SendTime - ReadOpenedTime(strOpened)));

    const tagLaunchCommand close = BuildLaunchCommand(LAUNCH_COMMAND_CLOSE);
    const auto closeTime = TClock::now();
    queue.Push("Launcher", reinterpret_cast<const unsigned char*>(&close), 3);
    if (!runUntil(ServerState::Closed))
        return false;
    samples.CloseToClosed.push_back(Milliseconds(sink.GetReports().back().SendTime - closeTime));
    return true;
}

bool RunNetworkOnce(int nRun, tagSamples& samples)
{
    static const char* const kName = "Bench@Zone1";
    CTempDir tempDir;
    if (!WriteNetBlockSetup(tempDir.Path(), kName))
        return false;
    ::setenv("QUILLMOOR_NETBLOCK_CONFIG", tempDir.File("NetBlock.ini").c_str(), 1);
    const int nPort = FreeLoopbackPort();
    const std::string strOpened = tempDir.File("opened");
    WriteWholeFile(
        tempDir.File("LaunchServer.ini"),
        "[Network]\nBlockDllName=" + GetNetBlockLibrary() +
            "\nBlockConfig=NetBlock.ini\nServerName=Bench\nGroupName=Zone1\n[Server]\nCommand=" +
            GetTargetProgram() + " --listen " + std::to_string(nPort) + " --listen-after " +
            std::to_string(RandomListenDelay(nRun)) + " --opened-file " + strOpened +
            "\n[Ready]\nCheck=tcp\nPort=" + std::to_string(nPort) + "\n");
    CLaunchServerProcess launchServer;
    if (!launchServer.Start(tempDir.File("LaunchServer.ini"), tempDir.File("launchserver.log")))
        return false;
    bool bOk = false;
    {
        CTestLauncher launcher;
        std::string strError;
        if (WaitFor(
                [&] {
                    return ReadWholeFile(tempDir.File("launchserver.log"))
                               .find("ready for commands") != std::string::npos;
                },
                std::chrono::seconds(15)) &&
            launcher.Open(GetNetBlockLibrary(), "Launcher", strError) &&
            WaitFor(
                [&] {
                    launcher.Send(kName, LAUNCH_COMMAND_QUERY_STATE);
                    return WaitFor([&] { return !launcher.GetStatesFrom(kName).empty(); },
                                   std::chrono::milliseconds(200));
                },
                std::chrono::seconds(15)))
        {
            launcher.Send(kName, LAUNCH_COMMAND_START);
            if (launcher.WaitForState(kName, ServerState::StartOK, std::chrono::seconds(10)))
            {
                samples.PortToStartOk.push_back(
                    Milliseconds(launcher.GetTimesFrom(kName).back() - ReadOpenedTime(strOpened)));
                const auto closeTime = TClock::now();
                launcher.Send(kName, LAUNCH_COMMAND_CLOSE);
                if (launcher.WaitForState(kName, ServerState::Closed, std::chrono::seconds(10)))
                {
                    samples.CloseToClosed.push_back(
                        Milliseconds(launcher.GetTimesFrom(kName).back() - closeTime));
                    launcher.Send(kName, LAUNCH_COMMAND_EXIT);
                    bOk = launchServer.Wait(std::chrono::seconds(10)) == 0;
                }
            }
        }
        if (!bOk)
            std::fprintf(stderr, "run %d failed: %s\n%s", nRun, strError.c_str(),
                         ReadWholeFile(tempDir.File("launchserver.log")).c_str());
    }
    launchServer.Stop();
    return bOk;
}
} // namespace

int main(int argc, char** argv)
{
    int nRuns = 200;
    int nNetworkRuns = 40;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string strOption = argv[i];
        if (strOption == "--runs")
            nRuns = std::atoi(argv[i + 1]);
        else if (strOption == "--network-runs")
            nNetworkRuns = std::atoi(argv[i + 1]);
    }
    // The programs it runs sit beside it unless told otherwise.
    if (std::getenv("QUILLMOOR_BIN_DIR") == nullptr)
    {
        char szPath[4096];
        const ssize_t nLength = ::readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
        if (nLength > 0)
        {
            std::string strPath(szPath, static_cast<std::size_t>(nLength));
            ::setenv("QUILLMOOR_BIN_DIR", strPath.substr(0, strPath.rfind('/')).c_str(), 1);
        }
    }
    // The figures, not the launch server's chatter.
    SetLogThreshold(ELogLevel::Error);
    BecomeChildSubreaper();

    tagSamples loopSamples;
    // Taken in turns, so that a busy moment of the machine weighs on both alike.
    for (int nRun = 0; nRun < nRuns; ++nRun)
        for (EReadyCheck nCheck : {EReadyCheck::TcpPort, EReadyCheck::Notify})
            if (!RunLoopOnce(nRun, nCheck, loopSamples))
                std::fprintf(stderr, "loop run %d failed\n", nRun);
    tagSamples networkSamples;
    for (int nRun = 0; nRun < nNetworkRuns; ++nRun)
        RunNetworkOnce(nRun, networkSamples);

    std::printf("launch server, TCP readiness probed every 10 ms, or READY=1 (notify):\n");
    PrintFigures("loop: port open -> StartOK", loopSamples.PortToStartOk);
    PrintFigures("loop: READY=1 sent -> StartOK", loopSamples.NotifyToStartOk);
    PrintFigures("loop: close -> Closed", loopSamples.CloseToClosed);
    PrintFigures("network: port open -> StartOK", networkSamples.PortToStartOk);
    PrintFigures("network: close -> Closed", networkSamples.CloseToClosed);
    return 0;
}
