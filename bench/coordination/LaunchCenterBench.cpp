// How the launch center's work grows with the number of servers: the drain of
// state reports (with and without the progress block following the center),
// one pass of the stage machine, and the window's state text. Each case runs
// an initialised center against the fake network library, in a working
// directory of its own with a Quillmoor.ini of N servers in both flows.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coordination/LaunchCenter.h"
#include "coordination/LaunchProgressWriter.h"
#include "flows/ServerState.h"
#include "protocol/ServerToLauncherProtocol.h"
#include "support/TempDir.h"
#include "support/fakenetblock/FakeNetworkControl.h"

namespace
{
class CBenchCenter
{
public:
    // bProgress: the progress block follows the center, under a name of the bench's own.
    explicit CBenchCenter(int nServers, bool bProgress = false)
    {
        m_strPreviousDir = std::filesystem::current_path().string();
        std::filesystem::current_path(m_Dir.Path());

        // The start flow walks in name order, so its last server is also the last
        // that a scan reaches; the close flow walks backwards.
        for (int i = 0; i < nServers; ++i)
        {
            char szName[16];
            std::snprintf(szName, sizeof(szName), "s%04d", i);
            m_Names.push_back(szName);
        }
        std::ofstream ini(kLauncherIniFileName);
        ini << "[Network]\nBlockDllName=" << CFakeNetworkControl::GetLibraryPath()
            << "\nServerName=Launcher\nGroupName=G\n[StartFlow]\nServerCount=" << nServers << "\n";
        for (int i = 0; i < nServers; ++i)
            ini << "ServerName_" << i << "=" << m_Names[static_cast<std::size_t>(i)] << "\n";
        ini << "[CloseFlow]\nServerCount=" << nServers << "\n";
        for (int i = 0; i < nServers; ++i)
            ini << "ServerName_" << i << "=" << m_Names[static_cast<std::size_t>(nServers - 1 - i)]
                << "\n";
        ini.close();
        for (auto& strName : m_Names)
            strName += "@G";

        if (!m_Fake.IsLoaded())
            Abort(m_Fake.GetLoadError().c_str());
        m_Fake.Reset();
        m_pCenter = std::make_unique<CLaunchCenter>();
        if (!m_pCenter->Initialize())
            Abort("Initialize failed");
        if (bProgress)
        {
            m_pWriter = std::make_unique<CLaunchProgressWriter>(*m_pCenter, m_strProgressName);
            if (!m_pWriter->Open())
                Abort("the progress block cannot be opened");
        }
    }

    ~CBenchCenter()
    {
        m_pWriter.reset();
        ::shm_unlink(("/" + m_strProgressName).c_str());
        m_pCenter->Uninitialize();
        m_pCenter.reset();
        m_Fake.Reset();
        std::filesystem::current_path(m_strPreviousDir);
    }

    CLaunchCenter& Center() { return *m_pCenter; }
    const std::vector<std::string>& Names() const { return m_Names; }

    void Report(const std::string& strName, int32_t nState)
    {
        const tagServerStateNotify notify = BuildServerStateNotify(nState);
        m_pCenter->OnRecvData(strName.c_str(), reinterpret_cast<const unsigned char*>(&notify),
                              sizeof(notify));
    }
    void ReportAll(int32_t nState)
    {
        for (const auto& strName : m_Names)
            Report(strName, nState);
        m_pCenter->ProcessRecvData();
    }
    // What the setup sent; the fake keeps every message until taken.
    void ForgetSent() { m_Fake.TakeSent(); }

private:
    [[noreturn]] static void Abort(const char* szWhy)
    {
        std::fprintf(stderr, "bench_launchcenter: %s\n", szWhy);
        std::exit(2);
    }

    CTempDir m_Dir{"bench-center"}; // goes last, after the center has let go of it
    std::string m_strPreviousDir;
    std::vector<std::string> m_Names;
    CFakeNetworkControl m_Fake;
    std::unique_ptr<CLaunchCenter> m_pCenter;
    std::string m_strProgressName = "qm_bench_progress_" + std::to_string(::getpid());
    std::unique_ptr<CLaunchProgressWriter> m_pWriter;
};

// Hands the names round and round to the receiving end, kBatch per drain.
constexpr int kBatch = 256;
void DrainBatches(benchmark::State& state, CBenchCenter& bench, int32_t nState,
                  const std::vector<std::string>& names)
{
    const tagServerStateNotify notify = BuildServerStateNotify(nState);
    const auto* pBytes = reinterpret_cast<const unsigned char*>(&notify);
    std::size_t nNext = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            bench.Center().OnRecvData(names[nNext].c_str(), pBytes, sizeof(notify));
            if (++nNext == names.size())
                nNext = 0;
        }
        bench.Center().ProcessRecvData();
        bench.ForgetSent();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Reports through the receiving end and one drain, 256 at a time. Every report
// runs a pass at NotYetReady that finds nothing to send. Second argument: 1
// with the progress block.
void BM_DrainStateReports(benchmark::State& state)
{
    CBenchCenter bench(static_cast<int>(state.range(0)), state.range(1) != 0);
    bench.ReportAll(ServerState::Starting);
    bench.ForgetSent();
    DrainBatches(state, bench, ServerState::Starting, bench.Names());
    if (bench.Center().GetLaunchStage() != LaunchStage::NotYetReady)
        state.SkipWithError("the stage moved");
}
BENCHMARK(BM_DrainStateReports)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->ArgNames({"servers", "progress"});

// The same during the start: the first server is starting, and every report
// (from the others, which wait) runs a pass that asks it again, so each one
// also sends a command, which the progress block records.
void BM_DrainStateReportsWhileStarting(benchmark::State& state)
{
    CBenchCenter bench(static_cast<int>(state.range(0)), state.range(1) != 0);
    bench.ReportAll(ServerState::WaitToStart);
    if (!bench.Center().StartServers())
    {
        state.SkipWithError("start refused");
        return;
    }
    const std::string strFirst =
        bench.Center().GetStartFlowControl()->GetServerInfoByOrder(0)->strServerName;
    bench.Report(strFirst, ServerState::Starting);
    bench.Center().ProcessRecvData();
    std::vector<std::string> others;
    for (const auto& strName : bench.Names())
        if (strName != strFirst)
            others.push_back(strName);
    bench.ForgetSent();
    DrainBatches(state, bench, ServerState::WaitToStart, others);
    if (bench.Center().GetLaunchStage() != LaunchStage::Starting)
        state.SkipWithError("the stage moved");
}
BENCHMARK(BM_DrainStateReportsWhileStarting)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->ArgNames({"servers", "progress"});

// A check-timer pass while the states are still being learned: every server has
// answered, none is ready, so the pass scans both flows for unknown servers.
void BM_PassNotYetReady(benchmark::State& state)
{
    CBenchCenter bench(static_cast<int>(state.range(0)));
    bench.ReportAll(ServerState::Starting);
    bench.ForgetSent();
    for (auto _ : state)
        bench.Center().UpdateLaunchFlow();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassNotYetReady)->Arg(10)->Arg(100)->Arg(1000);

// A pass during the start with every server running but the last one, which
// reports a state that holds the walk: the completion test and the lookup by
// order number both scan the flow, and nothing is sent.
void BM_PassStartingAtLastServer(benchmark::State& state)
{
    CBenchCenter bench(static_cast<int>(state.range(0)));
    bench.ReportAll(ServerState::WaitToStart);
    if (!bench.Center().StartServers())
    {
        state.SkipWithError("start refused");
        return;
    }
    CStartFlowControl* pFlow = bench.Center().GetStartFlowControl();
    const int32_t nLast = pFlow->GetServerCount() - 1;
    for (int32_t n = 0; n < nLast; ++n)
        bench.Report(pFlow->GetServerInfoByOrder(n)->strServerName, ServerState::StartOK);
    bench.Report(pFlow->GetServerInfoByOrder(nLast)->strServerName, 7);
    bench.Center().ProcessRecvData();
    bench.ForgetSent();
    if (bench.Center().GetLaunchStage() != LaunchStage::Starting ||
        pFlow->GetCurrentOrder() != nLast)
    {
        state.SkipWithError("not at the last server");
        return;
    }
    for (auto _ : state)
        bench.Center().UpdateLaunchFlow();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassStartingAtLastServer)->Arg(10)->Arg(100)->Arg(1000);

// The text the window shows for a flow, built anew on every check-timer tick.
void BM_GetStateNameText(benchmark::State& state)
{
    CBenchCenter bench(static_cast<int>(state.range(0)));
    bench.ReportAll(ServerState::StartOK);
    bench.ForgetSent();
    const CStartFlowControl* pFlow = bench.Center().GetStartFlowControl();
    std::size_t nBytes = 0;
    for (auto _ : state)
    {
        std::string strText = pFlow->GetStateNameText();
        nBytes += strText.size();
        benchmark::DoNotOptimize(strText);
    }
    state.SetBytesProcessed(static_cast<int64_t>(nBytes));
}
BENCHMARK(BM_GetStateNameText)->Arg(10)->Arg(100)->Arg(1000);
} // namespace
