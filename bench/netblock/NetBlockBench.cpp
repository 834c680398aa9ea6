// Round-trip latency and one-way message rate between two nodes of the
// network block library on loopback, beside raw libzmq DEALER/ROUTER with the
// same security, in the same run. Each library node sits in its own copy of
// the library, as in two processes.
//   bench_netblock [ROUND_TRIPS [MESSAGES [ROUNDS [raw|lib]]]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zmq.hpp>

#include "netblock/CurveKeys.h"
#include "network/NetworkInterfaceProxy.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

using namespace quillmoor::netblock;

namespace
{
using Clock = std::chrono::steady_clock;
// The same two names serve as the raw DEALER's routing id and the library nodes' names, and main
// writes a CURVE key pair under each.
const std::string kLauncher = "Launcher";
const std::string kStore = "Store@Zone1";
// Built with an explicit length because the message holds zero bytes, which a constructor taking
// only a character pointer would stop at.
const std::string kPayload("\x01\x01\x03\x00\x00\x00", 6);

// Everything measured for one stack over all rounds.
struct tagResult
{
    // One entry per measured round trip, warm-up excluded, gathered across all rounds; the other
    // two vectors get one entry per round.
    std::vector<double> RoundTripsUs;
    std::vector<double> MessagesPerSecond;
    std::vector<double>
        CallbackRoundTripUs; // ping-pong driven from the callbacks, no caller thread
};

// Any read failure prints the library's message and ends the process with status 1, so a run never
// goes on without its key.
std::string ReadKey(const std::string& strFile, bool bSecret)
{
    std::string strKey, strError;
    if (!(bSecret ? ReadSecretKeyFile(strFile, strKey, strError)
                  : ReadPublicKeyFile(strFile, strKey, strError)))
    {
        std::fprintf(stderr, "bench_netblock: %s\n", strError.c_str());
        std::exit(1);
    }
    return strKey;
}

// Nearest rank by truncated index, clamped to the last sample; the copy is sorted so the caller's
// order stays. With 5000 samples, 99 gives index 4950; 100 gives 5000, clamped to 4999. Empty
// input gives 0.
double Percentile(std::vector<double> Samples, int nPercent)
{
    if (Samples.empty())
        return 0;
    std::sort(Samples.begin(), Samples.end());
    return Samples[std::min(Samples.size() - 1,
                            Samples.size() * static_cast<std::size_t>(nPercent) / 100)];
}

// Empty input gives 0 rather than dividing by zero.
double Mean(const std::vector<double>& Samples)
{
    double fSum = 0;
    for (const double f : Samples)
        fSum += f;
    return Samples.empty() ? 0 : fSum / static_cast<double>(Samples.size());
}

double Microseconds(Clock::duration Duration)
{
    return std::chrono::duration<double, std::micro>(Duration).count();
}

// Raw libzmq: a DEALER named Launcher and an echoing ROUTER, each on its own thread and context.
void RunRaw(bool bCurve, const std::string& strKeyDir, int nRoundTrips, int nMessages,
            tagResult& Result)
{
    const std::string strEndpoint = "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    // Two contexts give each side its own I/O threads, closer to the two processes the library
    // runs model.
    zmq::context_t ServerContext;
    zmq::context_t ClientContext;
    zmq::socket_t Router(ServerContext, zmq::socket_type::router);
    // Linger 0 lets the sockets close at the end of the function without waiting on unsent
    // messages.
    Router.set(zmq::sockopt::linger, 0);
    zmq::socket_t Dealer(ClientContext, zmq::socket_type::dealer);
    Dealer.set(zmq::sockopt::linger, 0);
    Dealer.set(zmq::sockopt::routing_id, kLauncher);
    if (bCurve)
    {
        // The ROUTER is the CURVE server with the store's secret key; the DEALER needs the store's
        // public key and its own pair, all read from the files main wrote.
        Router.set(zmq::sockopt::curve_server, 1);
        Router.set(zmq::sockopt::curve_secretkey,
                   zmq::buffer(ReadKey(SecretKeyFileName(strKeyDir, kStore), true)));
        Dealer.set(zmq::sockopt::curve_serverkey,
                   zmq::buffer(ReadKey(PublicKeyFileName(strKeyDir, kStore), false)));
        Dealer.set(zmq::sockopt::curve_publickey,
                   zmq::buffer(ReadKey(PublicKeyFileName(strKeyDir, kLauncher), false)));
        Dealer.set(zmq::sockopt::curve_secretkey,
                   zmq::buffer(ReadKey(SecretKeyFileName(strKeyDir, kLauncher), true)));
    }
    Router.bind(strEndpoint);
    Dealer.connect(strEndpoint);
    // Mode 0 echoes, mode 1 counts one-way messages; a message "stop" ends the thread.
    std::atomic<int> nMode{0};
    std::atomic<int> nCounted{0};
    // The ROUTER delivers each DEALER message as two frames, sender identity then payload, and
    // needs the identity first on any reply.
    std::thread Server([&] {
        for (;;)
        {
            zmq::message_t Id, Payload;
            (void)Router.recv(Id);
            (void)Router.recv(Payload);
            if (Payload.to_string_view() == "stop")
                return;
            if (nMode == 0)
            {
                (void)Router.send(Id, zmq::send_flags::sndmore);
                (void)Router.send(Payload, zmq::send_flags::none);
            }
            else
                ++nCounted;
        }
    });
    // At least 100 warm-up round trips, or a tenth of the count: 5000 round trips make 500 warm-up
    // plus 5000 recorded.
    const int nWarmUp = std::max(100, nRoundTrips / 10);
    for (int i = 0; i < nWarmUp + nRoundTrips; ++i)
    {
        const auto tStart = Clock::now();
        (void)Dealer.send(zmq::buffer(kPayload), zmq::send_flags::none);
        zmq::message_t Reply;
        (void)Dealer.recv(Reply);
        if (i >= nWarmUp)
            Result.RoundTripsUs.push_back(Microseconds(Clock::now() - tStart));
    }
    // Blocking sockets: the raw round trip is already driven by the sockets' owners.
    Result.CallbackRoundTripUs.push_back(
        Mean({Result.RoundTripsUs.end() - nRoundTrips, Result.RoundTripsUs.end()}));
    // Each round trip waited for its echo, so no echo is still pending when the server thread
    // starts counting instead.
    nMode = 1;
    const auto tStart = Clock::now();
    for (int i = 0; i < nMessages; ++i)
        (void)Dealer.send(zmq::buffer(kPayload), zmq::send_flags::none);
    // Timing ends only when the server has counted every message, so the rate covers delivery, not
    // just queuing on the DEALER.
    while (nCounted < nMessages)
        std::this_thread::yield();
    // Messages over elapsed seconds: 50000 messages in 0.5 s give 100000 per second.
    Result.MessagesPerSecond.push_back(
        nMessages / std::chrono::duration<double>(Clock::now() - tStart).count());
    (void)Dealer.send(zmq::str_buffer("stop"), zmq::send_flags::none);
    // The "stop" message ends the server loop, so join returns once it is read.
    Server.join();
}

// Counts and wakes: what the benchmark's receive callbacks share with it.
struct tagCounter
{
    // Guards nCount and nWakeAt, which the callback and the waiting thread both touch.
    std::mutex csLock;
    std::condition_variable cvChanged;
    int nCount = 0;
    INetworkInterface* pEcho = nullptr; // set on the echoing side
    std::atomic<int> nPingPongLeft{0};  // while above zero, a reply is answered from the callback
    int nWakeAt = 0; // the count that the waiting thread needs; no wake before it
};

// Runs on a library thread. fetch_sub returns the value before the decrement, so a count of N left
// gives exactly N echoes; the counter then goes on below zero and never echoes again. The wake is
// sent only once the count reaches the waiter's target, so a burst of messages does not notify on
// each one.
void CountingCallback(const char* szSender, const unsigned char* pData, int32_t nCount,
                      void* pContext)
{
    auto* pCounter = static_cast<tagCounter*>(pContext);
    if (pCounter->pEcho != nullptr && pCounter->nPingPongLeft.fetch_sub(1) > 0)
        pCounter->pEcho->SendData(szSender, pData, nCount);
    std::lock_guard<std::mutex> Guard(pCounter->csLock);
    if (++pCounter->nCount >= pCounter->nWakeAt)
        pCounter->cvChanged.notify_one();
}

// Copying the library to its own directory gives each node a separately loaded instance of it,
// with its own state, as in two processes.
class CLibraryCopy
{
public:
    CLibraryCopy(const std::string& strDir, const std::string& strLibrary,
                 const std::string& strSettings)
    {
        std::filesystem::create_directories(strDir);
        const std::string strCopy = strDir + "/libquillmoor-netblock.so";
        std::filesystem::copy_file(strLibrary, strCopy,
                                   std::filesystem::copy_options::overwrite_existing);
        ::setenv("QUILLMOOR_NETBLOCK_CONFIG", strSettings.c_str(), 1);
        m_pProxy = std::make_unique<CNetworkInterfaceProxy>(strCopy);
        if (!m_pProxy->Initialize())
        {
            std::fprintf(stderr, "bench_netblock: %s\n", m_pProxy->GetLastError().c_str());
            std::exit(1);
        }
        m_pGenerator = static_cast<INetworkInterfaceGenerator*>(
            m_pProxy->QueryInterface(kNetworkInterfaceGeneratorName));
    }
    // The interface came from this copy's generator, so it is released before the copy is
    // uninitialised.
    ~CLibraryCopy()
    {
        if (m_pInterface)
            m_pGenerator->ReleaseNetworkInterface(m_pInterface);
        m_pProxy->Uninitialize();
    }
    INetworkInterface* Open(const std::string& strName)
    {
        // A node that cannot be created ends the whole benchmark with status 1.
        m_pInterface = m_pGenerator->CreateNetworkInterface(strName.c_str());
        if (m_pInterface == nullptr)
            std::exit(1);
        return m_pInterface;
    }

private:
    std::unique_ptr<CNetworkInterfaceProxy> m_pProxy;
    INetworkInterfaceGenerator* m_pGenerator = nullptr;
    INetworkInterface* m_pInterface = nullptr;
};

// nWakeAt is set under the lock before waiting, so the callback cannot skip the one notify this
// wait needs. The predicate covers spurious wakes; after 30 seconds without reaching the count the
// result is false.
bool WaitForCount(tagCounter& Counter, int nCount)
{
    std::unique_lock<std::mutex> Guard(Counter.csLock);
    Counter.nWakeAt = nCount;
    return Counter.cvChanged.wait_for(Guard, std::chrono::seconds(30),
                                      [&] { return Counter.nCount >= nCount; });
}

void RunLibrary(bool bCurve, const std::string& strDir, const std::string& strLibrary,
                int nRoundTrips, int nMessages, tagResult& Result)
{
    // One settings file for both copies: only the store has an endpoint, and the Allow entry
    // admits the launcher to it. The large send queue limit keeps the one-way burst from being
    // refused more than the library must.
    const std::string strSettings = strDir + (bCurve ? "/curve.ini" : "/none.ini");
    std::ofstream(strSettings) << "[NetBlock]\nSecurity = " << (bCurve ? "curve" : "none")
                               << "\nKeyDir = keys\nSendQueueLimit = 100000\n[Endpoints]\n"
                               << kStore << " = tcp://127.0.0.1:" << FreeLoopbackPort()
                               << "\n[Allow]\n"
                               << kStore << " = " << kLauncher << "\n";
    // Declared outside the inner block so the callbacks' contexts outlive both library copies,
    // which the block's end destroys.
    tagCounter AtStore;
    tagCounter AtLauncher;
    {
        CLibraryCopy StoreSide(strDir + (bCurve ? "/c-store" : "/n-store"), strLibrary,
                               strSettings);
        CLibraryCopy LauncherSide(strDir + (bCurve ? "/c-launcher" : "/n-launcher"), strLibrary,
                                  strSettings);
        INetworkInterface* pStore = StoreSide.Open(kStore);
        INetworkInterface* pLauncher = LauncherSide.Open(kLauncher);
        AtStore.pEcho = pStore;
        // The store echoes everything it receives until the one-way phase sets this to zero.
        AtStore.nPingPongLeft = 1 << 30;
        pStore->SetRecvCallback(&CountingCallback, &AtStore);
        pLauncher->SetRecvCallback(&CountingCallback, &AtLauncher);
        auto SendOne = [&] {
            return pLauncher->SendData(kStore.c_str(),
                                       reinterpret_cast<const unsigned char*>(kPayload.data()),
                                       static_cast<int32_t>(kPayload.size()));
        };

        const int nWarmUp = std::max(100, nRoundTrips / 10);
        int nExpected = 0;
        for (int i = 0; i < nWarmUp + nRoundTrips; ++i)
        {
            const auto tStart = Clock::now();
            SendOne();
            // On a 30-second timeout the expected count is taken back and the same iteration tried
            // again.
            if (!WaitForCount(AtLauncher, ++nExpected))
            {
                // The first messages may meet a connection that is still being made.
                --nExpected;
                --i;
                continue;
            }
            if (i >= nWarmUp)
                Result.RoundTripsUs.push_back(Microseconds(Clock::now() - tStart));
        }

        // The launcher's own callback answers each reply: only the library's threads take part.
        AtLauncher.pEcho = pLauncher;
        // The main thread sends the first message itself, so N−1 echoes from the callback make N
        // round trips in all. With N = 5000 the callback answers 4999 replies and the 5000th reply
        // finds the counter at 0 and ends the chain.
        AtLauncher.nPingPongLeft = nRoundTrips - 1;
        const auto tPingPong = Clock::now();
        SendOne();
        WaitForCount(AtLauncher, nExpected + nRoundTrips);
        // Total ping-pong time divided by the number of round trips gives a mean per round trip.
        Result.CallbackRoundTripUs.push_back(Microseconds(Clock::now() - tPingPong) / nRoundTrips);
        nExpected += nRoundTrips;

        AtStore.nPingPongLeft = 0; // one-way from here
        AtLauncher.nPingPongLeft = 0;
        // The pause lets any message still in flight land before the store's base count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int nBase;
        {
            std::lock_guard<std::mutex> Guard(AtStore.csLock);
            // Read under the lock, since the callback thread updates the count.
            nBase = AtStore.nCount;
        }
        const auto tStart = Clock::now();
        for (int i = 0; i < nMessages; ++i)
            while (!SendOne())
                std::this_thread::yield(); // the send queue is full: wait for the I/O thread
        // A shortfall is only reported; the rate is still recorded.
        if (!WaitForCount(AtStore, nBase + nMessages))
            std::fprintf(stderr, "bench_netblock: only %d of %d messages arrived\n",
                         AtStore.nCount - nBase, nMessages);
        Result.MessagesPerSecond.push_back(
            nMessages / std::chrono::duration<double>(Clock::now() - tStart).count());
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))
    {
        std::printf(
            "usage: bench_netblock [ROUND_TRIPS [MESSAGES [ROUNDS [raw|lib]]]]\n"
            "Round trips (median, 99th percentile) and one-way messages per second between two\n"
            "network block nodes on loopback, beside raw libzmq DEALER/ROUTER, with CURVE on and "
            "off.\n");
        return 0;
    }
    // Each argument has a floor: round trips at least 100, messages 1000, rounds 1. A non-numeric
    // argument reads as 0 and so becomes the floor.
    const int nRoundTrips = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const int nMessages = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 50000;
    // Repeated in turns, so that raw and library runs meet the same machine load.
    const int nRounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const std::string strOnly =
        argc > 4 ? argv[4] : ""; // "raw" or "lib": one stack alone, for profiling
    // The library is looked for beside the executable.
    const std::string strBinDir =
        std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::string strLibrary = strBinDir + "/libquillmoor-netblock.so";

    std::unique_ptr<CTempDir> pDir;
    try
    {
        // Creating the directory can throw, so it is made in a try block and a failure ends main
        // with status 1.
        pDir = std::make_unique<CTempDir>("netblock-bench");
    }
    catch (const std::exception& Error)
    {
        std::fprintf(stderr, "bench_netblock: %s\n", Error.what());
        return 1;
    }
    const std::string& strDir = pDir->Path();
    std::filesystem::create_directories(strDir + "/keys");
    // Both key pairs are written even when only CURVE runs read them, because the same key
    // directory serves every run.
    for (const auto& strName : {kLauncher, kStore})
    {
        std::string strMessage;
        if (WriteCurveKeyPair(strDir + "/keys", strName, false, strMessage) !=
            EKeyWriteResult::Written)
        {
            std::fprintf(stderr, "bench_netblock: %s\n", strMessage.c_str());
            return 1;
        }
    }
    std::printf("%d rounds of %d round trips of a 6-byte message and %d one-way messages each;\n"
                "loopback, raw and library runs in turns; the two library nodes in two copies of "
                "the library\n",
                nRounds, nRoundTrips, nMessages);
    // Indexed by the bools converted to 0 and 1: first CURVE off/on, then raw/library.
    tagResult Results[2][2]; // [CURVE][library]
    // Within each round, raw and library runs take turns for each security setting.
    for (int nRound = 0; nRound < nRounds; ++nRound)
        for (const bool bCurve : {false, true})
        {
            if (strOnly != "lib")
                RunRaw(bCurve, strDir + "/keys", nRoundTrips, nMessages, Results[bCurve][0]);
            if (strOnly != "raw")
                RunLibrary(bCurve, strDir, strLibrary, nRoundTrips, nMessages, Results[bCurve][1]);
        }
    std::printf("\n%-5s %-9s %10s %10s %12s %14s %8s %8s\n", "CURVE", "stack", "median us",
                "p99 us", "msgs/s", "callback rt us", "median", "cb rt");
    std::printf("%-5s %-9s %10s %10s %12s %14s %8s %8s\n", "", "", "", "", "(median)", "(mean)",
                "vs raw", "vs raw");
    for (const bool bCurve : {false, true})
    {
        const tagResult& Raw = Results[bCurve][0];
        for (const bool bLibrary : {false, true})
        {
            const tagResult& R = Results[bCurve][bLibrary];
            // Rows for a stack left out by the raw-or-lib argument have no samples and are
            // skipped.
            if (R.RoundTripsUs.empty())
                continue;
            char szVsRaw[16] = "", szCbVsRaw[16] = "";
            // Ratios are printed only on the library row and only when raw figures exist to divide
            // by.
            if (bLibrary && !Raw.RoundTripsUs.empty())
            {
                std::snprintf(szVsRaw, sizeof szVsRaw, "%.2fx",
                              Percentile(R.RoundTripsUs, 50) / Percentile(Raw.RoundTripsUs, 50));
                std::snprintf(szCbVsRaw, sizeof szCbVsRaw, "%.2fx",
                              Mean(R.CallbackRoundTripUs) / Mean(Raw.CallbackRoundTripUs));
            }
            // Messages per second is the median over rounds; the callback round trip is the mean
            // of the per-round means.
            std::printf("%-5s %-9s %10.1f %10.1f %12.0f %14.1f %8s %8s\n", bCurve ? "on" : "off",
                        bLibrary ? "netblock" : "raw zmq", Percentile(R.RoundTripsUs, 50),
                        Percentile(R.RoundTripsUs, 99), Percentile(R.MessagesPerSecond, 50),
                        Mean(R.CallbackRoundTripUs), szVsRaw, szCbVsRaw);
        }
    }
    return 0;
}
