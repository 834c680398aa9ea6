// The quillmoor program as a whole, for the process tests: launchers started
// as real processes on the real block names in a working directory of the
// test's own, talking to simulated launch servers through the fake network
// library, with readers of their blocks and of the fake library's log.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/SharedMemory.h"
#include "protocol/ProgressBlock.h"
#include "startup/RegisterInstance.h"
#include "support/TempDir.h"
#include "window/QuillmoorProcess.h"

namespace windowtest
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStartStateName = "Global\\_Quillmoor_StartState";
constexpr auto kStageBound = 30s;    // a whole start or close at 1.5 s per tick
constexpr auto kHandOverBound = 15s; // a second copy ends within its hand-over bound

const char kStart[] = "010102";
const char kClose[] = "010103";
const char kExit[] = "010104";

inline fs::path BinDir()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return szDir != nullptr ? fs::path(szDir) : fs::current_path() / "bin";
}

struct tagStartState
{
    int32_t nStage = -1;
    std::string strText;
};

inline bool ReadStartState(tagStartState& State)
{
    unsigned char Bytes[1032] = {};
    if (ReadSharedMemory(kStartStateName, Bytes, sizeof(Bytes)) !=
        static_cast<int64_t>(sizeof(Bytes)))
        return false;
    uint32_t nLength = 0;
    std::memcpy(&State.nStage, Bytes, 4);
    std::memcpy(&nLength, Bytes + 4, 4);
    if (nLength > 1024)
        return false;
    State.strText.assign(reinterpret_cast<const char*>(Bytes + 8), nLength);
    return true;
}

// One line of the fake library's log: "<ms> <EVENT> [name] [hex]".
struct tagNetEvent
{
    long long nMs = 0;
    std::string strEvent;
    std::string strName;
    std::string strHex;
};

// Three servers in both flows of group Zone1, through the library named.
inline std::string LauncherIni(const std::string& strBlockDllName)
{
    return "[Network]\n"
           "BlockDllName=" +
           strBlockDllName +
           "\n"
           "ServerName=Launcher\n"
           "GroupName=Zone1\n"
           "[StartFlow]\n"
           "ServerCount=3\n"
           "ServerName_0=Store\n"
           "ServerName_1=Gate\n"
           "ServerName_2=Worker\n"
           "[CloseFlow]\n"
           "ServerCount=3\n"
           "ServerName_0=Worker\n"
           "ServerName_1=Gate\n"
           "ServerName_2=Store\n";
}

class ProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Leftovers of earlier runs must not pass for this run's results; a
        // launcher that really runs here would be disturbed by the tests.
        // This user's own blocks beside the fixed ones count as much.
        for (const std::string& strName :
             {std::string(kInstanceBlockName), std::string(kStartStateName),
              std::string(kProgressBlockName),
              PerUserSharedMemoryName(kInstanceBlockName, ::geteuid()),
              PerUserSharedMemoryName(kStartStateName, ::geteuid()),
              PerUserSharedMemoryName(kProgressBlockName, ::geteuid())})
        {
            const char* szName = strName.c_str();
            // Another test program on the same names may be finishing; give it a moment.
            ESharedMemoryPresence ePresence = ProbeSharedMemory(szName);
            for (int i = 0; i < 300 && ePresence == ESharedMemoryPresence::Held; ++i)
            {
                std::this_thread::sleep_for(100ms);
                ePresence = ProbeSharedMemory(szName);
            }
            ASSERT_NE(ePresence, ESharedMemoryPresence::Held)
                << SharedMemoryPosixName(szName)
                << " is held by a running process; stop it before these tests";
            if (ePresence != ESharedMemoryPresence::Missing)
                ::shm_unlink(SharedMemoryPosixName(szName).c_str());
        }
        ASSERT_FALSE(m_Dir.Path().empty());
        ::chmod(m_Dir.Path().c_str(), 0755);
        m_Dir.Write("Quillmoor.ini",
                    LauncherIni((BinDir() / "libquillmoor-fakenetblock.so").string()));
        m_RuntimeDir = m_Dir.File("runtime");
        fs::create_directory(m_RuntimeDir);
        fs::permissions(m_RuntimeDir, fs::perms::owner_all);
    }

    void TearDown() override
    {
        for (auto& pProcess : m_Processes)
        {
            if (HasFailure())
                std::cerr << "--- output of pid " << pProcess->GetPid() << ":\n"
                          << pProcess->ReadLog();
            pProcess->Kill();
        }
        if (HasFailure())
            std::cerr << "--- network log:\n" << ReadFile(m_Dir.File("net.log"));
        // Another user's copy holds a block of its own beside root's while it runs.
        for (const uint32_t nUserId : m_OtherUserIds)
            for (const char* szName : {kInstanceBlockName, kStartStateName, kProgressBlockName})
                ::shm_unlink(
                    SharedMemoryPosixName(PerUserSharedMemoryName(szName, nUserId)).c_str());
    }

    // Every server with the same settings.
    void WriteServers(const std::string& strSettings)
    {
        std::string strScript;
        for (const char* szName : {"Store", "Gate", "Worker"})
            strScript += std::string("[") + szName + "@Zone1]\n" + strSettings + "\n";
        m_Dir.Write("servers.ini", strScript);
    }

    // EnvChanges: env(1) options and assignments, to take variables out of the
    // launcher's environment; env runs the launcher in its own process.
    CQuillmoorProcess& Launch(const std::vector<std::string>& Arguments, int nUserId = -1,
                              const std::vector<std::string>& EnvChanges = {})
    {
        m_Processes.push_back(std::make_unique<CQuillmoorProcess>());
        CQuillmoorProcess& Process = *m_Processes.back();
        if (nUserId >= 0)
            m_OtherUserIds.push_back(static_cast<uint32_t>(nUserId));
        const fs::path Log = m_Dir.File("quillmoor-" + std::to_string(m_Processes.size()) + ".log");
        fs::path Program = BinDir() / "quillmoor";
        std::vector<std::string> ProgramArguments = Arguments;
        if (!EnvChanges.empty())
        {
            ProgramArguments = EnvChanges;
            ProgramArguments.push_back(Program.string());
            ProgramArguments.insert(ProgramArguments.end(), Arguments.begin(), Arguments.end());
            Program = "/usr/bin/env";
        }
        const bool bStarted = Process.Start(
            Program, ProgramArguments, m_Dir.Path(), Log,
            {"QT_QPA_PLATFORM=offscreen",
             "XDG_RUNTIME_DIR=" + (nUserId < 0 ? m_RuntimeDir.string() : m_Dir.Path()),
             "QUILLMOOR_FAKE_NET_SCRIPT=" + m_Dir.File("servers.ini"),
             "QUILLMOOR_FAKE_NET_LOG=" + m_Dir.File("net.log")},
            nUserId);
        EXPECT_TRUE(bStarted);
        return Process;
    }

    static std::string ReadFile(const fs::path& File)
    {
        std::ifstream Stream(File);
        std::stringstream Text;
        Text << Stream.rdbuf();
        return Text.str();
    }

    std::vector<tagNetEvent> NetEvents() const
    {
        std::vector<tagNetEvent> Events;
        std::istringstream Lines(ReadFile(m_Dir.File("net.log")));
        std::string strLine;
        while (std::getline(Lines, strLine))
        {
            std::istringstream Words(strLine);
            tagNetEvent Event;
            Words >> Event.nMs >> Event.strEvent >> Event.strName >> Event.strHex;
            Events.push_back(Event);
        }
        return Events;
    }

    // Peers that were sent one command, in the order of the first sending.
    std::vector<std::string> Receivers(const char* szCommand) const
    {
        std::vector<std::string> Names;
        for (const tagNetEvent& Event : NetEvents())
        {
            if (Event.strEvent == "SEND" && Event.strHex == szCommand &&
                std::find(Names.begin(), Names.end(), Event.strName) == Names.end())
                Names.push_back(Event.strName);
        }
        return Names;
    }

    int CountEvents(const std::string& strEvent, const std::string& strName = std::string()) const
    {
        int nCount = 0;
        for (const tagNetEvent& Event : NetEvents())
            nCount += Event.strEvent == strEvent && (strName.empty() || Event.strName == strName);
        return nCount;
    }

    bool WaitForStage(int32_t nStage, std::chrono::milliseconds Bound,
                      tagStartState* pState = nullptr)
    {
        tagStartState State;
        const bool bReached = WaitFor(
            [&] {
                State = tagStartState{};
                return ReadStartState(State) && State.nStage == nStage;
            },
            Bound, 50ms);
        if (bReached && pState != nullptr)
            *pState = State;
        return bReached;
    }

    bool WaitForNetEvent(const std::string& strEvent, const std::string& strName,
                         const std::string& strHex, std::chrono::milliseconds Bound,
                         tagNetEvent* pFound = nullptr)
    {
        return WaitFor(
            [&] {
                for (const tagNetEvent& Event : NetEvents())
                    if (Event.strEvent == strEvent && Event.strName == strName &&
                        Event.strHex == strHex)
                    {
                        if (pFound != nullptr)
                            *pFound = Event;
                        return true;
                    }
                return false;
            },
            Bound, 25ms);
    }

    static long long MonotonicMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    CTempDir m_Dir{"window"};
    fs::path m_RuntimeDir;
    std::vector<std::unique_ptr<CQuillmoorProcess>> m_Processes;
    std::vector<uint32_t> m_OtherUserIds;
};

} // namespace windowtest
