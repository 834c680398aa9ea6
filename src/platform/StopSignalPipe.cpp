/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a non-blocking pipe. OpenStopSignalPipe must run
 * first: it creates the pipe and installs the handler. The handler keeps the first signal's number
 * in a sig_atomic_t and writes each number as one byte. The owner of the read end calls
 * DrainStopSignalPipe once the pipe is readable.
 */
#include "platform/StopSignalPipe.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace
{
int g_nWriteEnd = -1;
int g_nReadEnd = -1;
volatile std::sig_atomic_t g_nFirstSignal = 0;

extern "C" void OnStopSignal(int nSignal)
{
    // The write below may change errno under the interrupted code, so errno is restored
    // afterwards.
    const int nSavedErrno = errno;
    if (g_nFirstSignal == 0)
        g_nFirstSignal = nSignal;
    const unsigned char nByte = static_cast<unsigned char>(nSignal);
    // A full pipe already tells the reader that a signal came.
    [[maybe_unused]] const ssize_t nWritten = ::write(g_nWriteEnd, &nByte, 1);
    errno = nSavedErrno;
}
} // namespace

int OpenStopSignalPipe()
{
    // A later call returns the existing read end and installs nothing again.
    if (g_nReadEnd >= 0)
        return g_nReadEnd;
    int Ends[2];
    if (::pipe2(Ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    g_nReadEnd = Ends[0];
    g_nWriteEnd = Ends[1];
    struct sigaction Action = {};
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int nSignal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(nSignal, &Action, nullptr);
    return g_nReadEnd;
}

int GetStopSignal()
{
    return g_nFirstSignal;
}

int DrainStopSignalPipe(int nReadEnd)
{
    int nFirst = 0;
    unsigned char Bytes[16];
    for (;;)
    {
        const ssize_t nRead = ::read(nReadEnd, Bytes, sizeof(Bytes));
        if (nRead > 0)
        {
            if (nFirst == 0)
                nFirst = Bytes[0];
            continue;
        }
        // Reading ends on EAGAIN (empty) or 0 (closed), and returns the first byte seen.
        if (nRead < 0 && errno == EINTR)
            continue;
        return nFirst;
    }
}

const char* GetStopSignalName(int nSignal)
{
    switch (nSignal)
    {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "another signal";
    }
}
