// Runs a program for a test: output to files, a bounded wait, and a kill of
// its whole process group if it overstays.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launchserver/LaunchServerFixture.h"
#include "support/ChildProcesses.h"

extern char** environ;

namespace launchservertest
{
class CTestProcess
{
public:
    CTestProcess() = default;
    ~CTestProcess() { Kill(); }
    CTestProcess(const CTestProcess&) = delete;
    CTestProcess& operator=(const CTestProcess&) = delete;

    // Standard output and error go to the two files; extra "NAME=value" entries join the
    // environment.
    bool Start(const std::vector<std::string>& arguments, const std::string& strStdout,
               const std::string& strStderr, const std::vector<std::string>& extraEnvironment = {})
    {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, strStdout.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_addopen(&actions, 2, strStderr.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> argv;
        for (const std::string& strArgument : arguments)
            argv.push_back(const_cast<char*>(strArgument.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** pp = environ; *pp != nullptr; ++pp)
            environment.push_back(*pp);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (const std::string& strEntry : environment)
            envp.push_back(const_cast<char*>(strEntry.c_str()));
        envp.push_back(nullptr);
        const int nError =
            ::posix_spawn(&m_nPid, argv[0], &actions, &attributes, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        if (nError != 0)
            m_nPid = -1;
        return nError == 0;
    }

    pid_t GetPid() const { return m_nPid; }

    // The exit code once it has ended within the limit; -1 when it had not.
    int Wait(std::chrono::milliseconds nLimit)
    {
        if (m_nPid <= 0)
            return m_nExitCode;
        const std::optional<int> nStatus = ReapWithin(m_nPid, nLimit);
        if (!nStatus)
            return -1;
        m_nExitCode = ExitCodeOf(*nStatus);
        m_nGroup = m_nPid;
        m_nPid = -1;
        return m_nExitCode;
    }

    void Signal(int nSignal)
    {
        if (m_nPid > 0)
            ::kill(m_nPid, nSignal);
    }

    // Ends the process and anything left in its group.
    void Kill()
    {
        const pid_t nGroup = m_nPid > 0 ? m_nPid : m_nGroup;
        if (nGroup > 0)
            ::kill(-nGroup, SIGKILL);
        if (m_nPid > 0)
        {
            int nStatus = 0;
            ::waitpid(m_nPid, &nStatus, 0);
            m_nPid = -1;
        }
        m_nGroup = -1;
    }

private:
    pid_t m_nPid = -1;
    pid_t m_nGroup = -1;
    int m_nExitCode = -1;
};
} // namespace launchservertest
