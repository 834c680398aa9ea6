// A stand-in server for the launch server's tests: it listens, ignores
// SIGTERM, forks, crashes or exits as its options say.
//   --listen PORT           accept (and close) connections on 127.0.0.1:PORT
//   --listen-after MS       wait before listening
//   --opened-file FILE      write the steady-clock time in ns at listen() to FILE
//   --ignore-term           ignore SIGTERM
//   --term-delay MS         on SIGTERM, exit 0 after MS
//   --fork-child PIDFILE    fork a child that sleeps, and write its pid to PIDFILE
//   --child-ignores-term    the forked child ignores SIGTERM
//   --crash-after MS        abort() after MS
//   --exit-after MS         exit after MS, with --exit-code (default 0)
//   --say TEXT              print TEXT on standard output at start
//   --count-runs FILE       add one to the number in FILE (missing: 0) at start
//   --fail-first N          with --count-runs: the first N runs exit at once, with --exit-code
//   --notify-status TEXT    send STATUS=TEXT to NOTIFY_SOCKET at start
//   --notify-ready-after MS send READY=1 and STATUS=ready after MS (the time goes to --opened-file)
//   --notify-ready-when FILE  the same once FILE exists
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
volatile std::sig_atomic_t g_bTermReceived = 0;

void OnTerm(int)
{
    g_bTermReceived = 1;
}

long long SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool WriteFileAtomically(const std::string& strPath, const std::string& strText)
{
    const std::string strTemporary = strPath + ".tmp";
    std::FILE* pFile = std::fopen(strTemporary.c_str(), "w");
    if (pFile == nullptr)
        return false;
    std::fputs(strText.c_str(), pFile);
    std::fclose(pFile);
    return std::rename(strTemporary.c_str(), strPath.c_str()) == 0;
}

// The time goes to strOpenedFile; it is taken just before listen() so that it
// can never be later than the moment a connection is first accepted.
int Listen(int nPort, const std::string& strOpenedFile)
{
    const int hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nOne = 1;
    ::setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bOk = ::bind(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const long long nOpenedTime = SteadyNanoseconds();
    bOk = bOk && ::listen(hSocket, 16) == 0;
    if (!bOk)
    {
        std::fprintf(stderr, "target: cannot listen on port %d: %s\n", nPort, std::strerror(errno));
        std::exit(7);
    }
    if (!strOpenedFile.empty())
        WriteFileAtomically(strOpenedFile, std::to_string(nOpenedTime));
    return hSocket;
}
// What sd_notify does: one datagram to the socket NOTIFY_SOCKET names ("@": abstract).
void Notify(const std::string& strText)
{
    const char* szSocket = std::getenv("NOTIFY_SOCKET");
    if (szSocket == nullptr || szSocket[0] == '\0')
    {
        std::fprintf(stderr, "target: no NOTIFY_SOCKET\n");
        std::exit(8);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t nLength = std::min(std::strlen(szSocket), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path, szSocket, nLength);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const int hSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::sendto(hSocket, strText.data(), strText.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nLength)) < 0)
        std::fprintf(stderr, "target: cannot notify: %s\n", std::strerror(errno));
    ::close(hSocket);
}
} // namespace

int main(int argc, char** argv)
{
    int nPort = 0;
    int nListenAfter = 0;
    int nTermDelay = -1;
    int nCrashAfter = -1;
    int nExitAfter = -1;
    int nExitCode = 0;
    bool bIgnoreTerm = false;
    bool bChildIgnoresTerm = false;
    std::string strOpenedFile;
    std::string strChildPidFile;
    std::string strRunsFile;
    int nFailFirst = 0;
    int nNotifyReadyAfter = -1;
    std::string strNotifyReadyWhen;
    bool bNotifiedReady = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string strOption = argv[i];
        const char* szValue = i + 1 < argc ? argv[i + 1] : "";
        if (strOption == "--ignore-term")
            bIgnoreTerm = true;
        else if (strOption == "--child-ignores-term")
            bChildIgnoresTerm = true;
        else if (strOption == "--listen")
            nPort = std::atoi(szValue), ++i;
        else if (strOption == "--listen-after")
            nListenAfter = std::atoi(szValue), ++i;
        else if (strOption == "--opened-file")
            strOpenedFile = szValue, ++i;
        else if (strOption == "--term-delay")
            nTermDelay = std::atoi(szValue), ++i;
        else if (strOption == "--fork-child")
            strChildPidFile = szValue, ++i;
        else if (strOption == "--crash-after")
            nCrashAfter = std::atoi(szValue), ++i;
        else if (strOption == "--exit-after")
            nExitAfter = std::atoi(szValue), ++i;
        else if (strOption == "--exit-code")
            nExitCode = std::atoi(szValue), ++i;
        else if (strOption == "--count-runs")
            strRunsFile = szValue, ++i;
        else if (strOption == "--fail-first")
            nFailFirst = std::atoi(szValue), ++i;
        else if (strOption == "--notify-status")
            Notify(std::string("STATUS=") + szValue), ++i;
        else if (strOption == "--notify-ready-after")
            nNotifyReadyAfter = std::atoi(szValue), ++i;
        else if (strOption == "--notify-ready-when")
            strNotifyReadyWhen = szValue, ++i;
        else if (strOption == "--say")
            std::printf("%s\n", szValue), std::fflush(stdout), ++i;
        else
        {
            std::fprintf(stderr, "target: unknown option %s\n", strOption.c_str());
            return 64;
        }
    }

    if (!strRunsFile.empty())
    {
        int nRun = 1;
        if (std::FILE* pFile = std::fopen(strRunsFile.c_str(), "r"))
        {
            if (std::fscanf(pFile, "%d", &nRun) == 1)
                ++nRun;
            std::fclose(pFile);
        }
        WriteFileAtomically(strRunsFile, std::to_string(nRun));
        if (nRun <= nFailFirst)
            return nExitCode;
    }
    if (!strChildPidFile.empty())
    {
        const pid_t nChild = ::fork();
        if (nChild == 0)
        {
            if (bChildIgnoresTerm)
                std::signal(SIGTERM, SIG_IGN);
            // Written only now, so a test that waits for it cannot signal the
            // child before its disposition is set.
            WriteFileAtomically(strChildPidFile, std::to_string(::getpid()));
            for (;;)
                ::pause();
        }
        if (nChild < 0)
            return 70;
    }
    if (bIgnoreTerm)
        std::signal(SIGTERM, SIG_IGN);
    else if (nTermDelay >= 0)
        std::signal(SIGTERM, OnTerm);

    const long long nStart = SteadyNanoseconds();
    auto elapsedMs = [&] { return (SteadyNanoseconds() - nStart) / 1000000; };
    int hListen = -1;
    for (;;)
    {
        if (nPort > 0 && hListen < 0 && elapsedMs() >= nListenAfter)
        {
            hListen = Listen(nPort, strOpenedFile);
        }
        if (!bNotifiedReady &&
            ((nNotifyReadyAfter >= 0 && elapsedMs() >= nNotifyReadyAfter) ||
             (!strNotifyReadyWhen.empty() && ::access(strNotifyReadyWhen.c_str(), F_OK) == 0)))
        {
            bNotifiedReady = true;
            const long long nReadyTime = SteadyNanoseconds();
            Notify("READY=1\nSTATUS=ready");
            if (!strOpenedFile.empty())
                WriteFileAtomically(strOpenedFile, std::to_string(nReadyTime));
        }
        if (nCrashAfter >= 0 && elapsedMs() >= nCrashAfter)
            std::abort();
        if (nExitAfter >= 0 && elapsedMs() >= nExitAfter)
            return nExitCode;
        if (g_bTermReceived)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(nTermDelay));
            return 0;
        }
        if (hListen >= 0)
        {
            pollfd item{hListen, POLLIN, 0};
            if (::poll(&item, 1, 2) > 0)
            {
                const int hClient = ::accept(hListen, nullptr, nullptr);
                if (hClient >= 0)
                    ::close(hClient);
            }
        }
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
