// One quillmoor process started by a test: its own working directory, its
// output in a file, optionally run as another user. Killed and reaped when
// the object goes, so no test leaves one behind.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ChildProcesses.h"
#include "support/WaitFor.h"

extern char** environ;

class CQuillmoorProcess
{
public:
    CQuillmoorProcess() = default;
    ~CQuillmoorProcess() { Kill(); }
    CQuillmoorProcess(const CQuillmoorProcess&) = delete;
    CQuillmoorProcess& operator=(const CQuillmoorProcess&) = delete;

    // nUserId < 0: run as ourselves.
    bool Start(const std::filesystem::path& Program, const std::vector<std::string>& Arguments,
               const std::filesystem::path& WorkDir, const std::filesystem::path& LogFile,
               const std::vector<std::string>& ExtraEnvironment, int nUserId = -1)
    {
        m_LogFile = LogFile;
        // Everything the child needs is built before fork: after it, only
        // async-signal-safe calls.
        std::vector<std::string> Args{Program.string()};
        Args.insert(Args.end(), Arguments.begin(), Arguments.end());
        std::vector<std::string> Environment;
        for (char** pp = environ; *pp != nullptr; ++pp)
            Environment.emplace_back(*pp);
        Environment.insert(Environment.end(), ExtraEnvironment.begin(), ExtraEnvironment.end());
        std::vector<char*> Argv;
        for (std::string& strArg : Args)
            Argv.push_back(strArg.data());
        Argv.push_back(nullptr);
        std::vector<char*> Envp;
        for (std::string& strVar : Environment)
            Envp.push_back(strVar.data());
        Envp.push_back(nullptr);
        const std::string strWorkDir = WorkDir.string();
        const std::string strLog = LogFile.string();
        const std::string strProgram = Program.string();

        m_nPid = ::fork();
        m_nStartedPid = m_nPid;
        if (m_nPid < 0)
            return false;
        if (m_nPid == 0)
        {
            const int hLog =
                ::open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (hLog < 0 || ::dup2(hLog, 1) < 0 || ::dup2(hLog, 2) < 0 ||
                ::chdir(strWorkDir.c_str()) != 0)
                ::_exit(120);
            if (nUserId >= 0 && (::setgid(static_cast<gid_t>(nUserId)) != 0 ||
                                 ::setuid(static_cast<uid_t>(nUserId)) != 0))
                ::_exit(121);
            ::execve(strProgram.c_str(), Argv.data(), Envp.data());
            ::_exit(122);
        }
        return true;
    }

    // Still the same number after the process has been reaped.
    pid_t Pid() const { return m_nStartedPid; }
    uint32_t ProcessId() const { return static_cast<uint32_t>(m_nStartedPid); }

    // The exit code once the process has ended within the bound; nothing while
    // it runs. A process killed by a signal gives 128 + the signal.
    std::optional<int> WaitExit(std::chrono::milliseconds Bound)
    {
        if (m_nExitCode)
            return m_nExitCode;
        if (m_nPid <= 0)
            return std::nullopt;
        const std::optional<int> nStatus = ReapWithin(m_nPid, Bound, std::chrono::milliseconds(20));
        if (!nStatus)
            return std::nullopt;
        m_nExitCode = ExitCodeOf(*nStatus);
        m_nPid = -1;
        return m_nExitCode;
    }

    bool IsRunning() { return m_nPid > 0 && !WaitExit(std::chrono::milliseconds(0)); }

    void Kill()
    {
        if (m_nPid <= 0)
            return;
        KillAndReap(m_nPid);
        m_nExitCode = 128 + SIGKILL;
        m_nPid = -1;
    }

    std::string ReadLog() const
    {
        std::ifstream File(m_LogFile);
        std::stringstream Text;
        Text << File.rdbuf();
        return Text.str();
    }

    // Polls the log for a line piece; bounded.
    bool WaitForLog(const std::string& strPiece, std::chrono::milliseconds Bound) const
    {
        return WaitFor([&] { return ReadLog().find(strPiece) != std::string::npos; }, Bound,
                       std::chrono::milliseconds(25));
    }

private:
    pid_t m_nPid = -1;
    pid_t m_nStartedPid = -1;
    std::optional<int> m_nExitCode;
    std::filesystem::path m_LogFile;
};
