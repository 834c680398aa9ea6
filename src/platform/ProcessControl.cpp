/*
 * Small Linux process helpers: whether another process exists and where it works, read through
 * kill and /proc, a blocking run of a shell script, and an immediate exit. The functions share no
 * state.
 */
#include "platform/ProcessControl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/DebugOutput.h"

// The current environment, handed on unchanged to the spawned shell.
extern char** environ;

uint32_t GetCurrentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

namespace
{

// A zombie still answers kill(pid, 0) but will never serve anyone again.
bool IsZombie(uint32_t nProcessId)
{
    std::ifstream Stat("/proc/" + std::to_string(nProcessId) + "/stat");
    std::string strLine;
    if (!Stat || !std::getline(Stat, strLine))
        return false;
    // The command name in parentheses may itself hold blanks and ')'.
    const std::size_t nClose = strLine.rfind(')');
    // The state letter sits two bytes past the last ')': in "1234 (a) b) Z 1" that is 'Z'; an
    // unreadable or short line counts as not a zombie.
    if (nClose == std::string::npos || nClose + 2 >= strLine.size())
        return false;
    return strLine[nClose + 2] == 'Z';
}

} // namespace

bool IsProcessAlive(uint32_t nProcessId)
{
    // kill() with 0 or a negative id would address whole process groups.
    if (nProcessId == 0 || nProcessId > static_cast<uint32_t>(INT32_MAX))
        return false;
    const pid_t nPid = static_cast<pid_t>(nProcessId);
    // EPERM means the process exists but belongs to another user, so it still counts as alive.
    if (::kill(nPid, 0) != 0 && errno != EPERM)
        return false;
    return !IsZombie(nProcessId);
}

std::string GetProcessWorkingDirectory(uint32_t nProcessId)
{
    if (nProcessId == 0 || nProcessId > static_cast<uint32_t>(INT32_MAX))
        return {};
    std::error_code Error;
    const std::filesystem::path Folder =
        std::filesystem::read_symlink("/proc/" + std::to_string(nProcessId) + "/cwd", Error);
    // Empty when the link cannot be read, as for a process that has gone or that this user may not
    // inspect.
    return Error ? std::string() : Folder.string();
}

bool RunShellScript(const std::string& strScriptName)
{
    std::string strShell = "/bin/sh";
    std::string strScript = strScriptName;
    // posix_spawn takes non-const char pointers, hence the local copies.
    char* Argv[] = {strShell.data(), strScript.data(), nullptr};
    pid_t nChild = 0;
    const int nError = ::posix_spawn(&nChild, "/bin/sh", nullptr, nullptr, Argv, environ);
    if (nError != 0)
    {
        OutputDebugLine("quillmoor: error: cannot run /bin/sh " + strScriptName + ": " +
                        std::strerror(nError));
        return false;
    }
    int nStatus = 0;
    while (::waitpid(nChild, &nStatus, 0) < 0)
    {
        if (errno != EINTR)
            break;
    }
    // True once the shell was started and waited for, whatever its exit status.
    return true;
}

// _exit skips atexit handlers, static destructors and the flushing of stdio buffers.
void TerminateCurrentProcess(int nExitCode)
{
    ::_exit(nExitCode);
}
