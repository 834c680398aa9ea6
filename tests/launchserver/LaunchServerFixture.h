// Small fixtures shared by the launch server's tests: looks at ports,
// processes and files.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quillmoor::launchserver::test
{
inline std::string GetBinDir()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return szDir != nullptr ? szDir : "bin";
}

inline std::string GetTargetProgram()
{
    return GetBinDir() + "/quillmoor-launchserver-target";
}

inline bool IsPortOpen(int nPort)
{
    const int hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bOpen =
        ::connect(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(hSocket);
    return bOpen;
}

inline bool ProcessExists(pid_t nPid)
{
    if (nPid <= 0)
        return false;
    if (::kill(nPid, 0) != 0)
        return errno != ESRCH;
    // A zombie is gone for every purpose but its parent's.
    std::ifstream stat("/proc/" + std::to_string(nPid) + "/stat");
    std::string strLine;
    std::getline(stat, strLine);
    const std::size_t nParen = strLine.rfind(')');
    return !(nParen != std::string::npos && nParen + 2 < strLine.size() &&
             strLine[nParen + 2] == 'Z');
}

inline std::string ReadWholeFile(const std::string& strPath)
{
    std::ifstream file(strPath);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void WriteWholeFile(const std::string& strPath, const std::string& strText)
{
    std::ofstream file(strPath, std::ios::trunc);
    file << strText;
}

// Qualified calls from the fixtures find the shared one.
using ::WaitFor;

// The text with the first strFrom in it replaced: a broken copy of a good file.
inline std::string Replace(std::string strText, const std::string& strFrom,
                           const std::string& strTo)
{
    const std::size_t nPos = strText.find(strFrom);
    if (nPos != std::string::npos)
        strText.replace(nPos, strFrom.size(), strTo);
    return strText;
}

// Kills processes a test saw forked on the side (not its own children, so
// not reaped here) and waits until each is gone.
inline void KillSideProcesses(const std::vector<pid_t>& pids)
{
    for (pid_t nPid : pids)
        if (nPid > 0 && ::kill(nPid, SIGKILL) == 0)
            WaitFor([&] { return !ProcessExists(nPid); }, std::chrono::seconds(2));
}

// A pid written by the target program into a file, or -1.
inline pid_t ReadPidFile(const std::string& strPath)
{
    const std::string strText = ReadWholeFile(strPath);
    return strText.empty() ? -1 : static_cast<pid_t>(std::atoi(strText.c_str()));
}
} // namespace quillmoor::launchserver::test
