// quillmoor-ctl run as a real process against the fake network library's
// scripted launch servers: the verdicts of check, the order and the waits of
// close, status without a detail reply, the set-up failures, and the watch's
// end. The fake offers no link diagnostics, so these runs also show what the
// tool says without them. The real library and launch servers: tests/ctl/*.py.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "support/TestProcess.h"
#include "support/fakenetblock/FakeNetworkControl.h"

namespace
{
using namespace std::chrono_literals;

// Upper bound for any one run of the tool. A run that does not end in time gets exit code -1
// instead of blocking the test.
constexpr auto kRunLimit = 20s;

// QUILLMOOR_BIN_DIR names the folder of built programs. When it is unset, the relative folder
// "bin" is used.
std::string CtlPath()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return std::string(szDir != nullptr ? szDir : "bin") + "/quillmoor-ctl";
}

struct tagRun
{
    // Stays -1 when the process could not be started or did not end within kRunLimit.
    int nExitCode = -1;
    std::string strOut;
    std::string strErr;
};

// One group of three servers behind the fake library: start Store, Gate,
// Worker; close Gate, Store (Worker is only started).
class CtlProgram : public ::testing::Test
{
protected:
    // Each test writes its files into its own temporary folder. Quillmoor.ini loads the fake
    // library. NetBlock.ini gives each server of group Zone1 an endpoint, and the silent-server
    // case expects Gate's endpoint from here in its message.
    void SetUp() override
    {
        WriteLauncherIni(CFakeNetworkControl::GetLibraryPath());
        m_Dir.Write("NetBlock.ini", "[NetBlock]\nSecurity = none\n[Endpoints]\n"
                                    "Store@Zone1 = tcp://127.0.0.1:7101\n"
                                    "Gate@Zone1 = tcp://127.0.0.1:7102\n"
                                    "Worker@Zone1 = tcp://127.0.0.1:7103\n");
    }

    // The launcher's own node name is Launcher, which the set-up failure test gives the tool as
    // its --name. The start flow Store, Gate, Worker and the close flow Gate, Store become the
    // startOrder and closeOrder values in the status JSON, so Gate has startOrder 1 and closeOrder
    // 0.
    void WriteLauncherIni(const std::string& strLibrary)
    {
        m_Dir.Write("Quillmoor.ini", "[Network]\nBlockDllName=" + strLibrary +
                                         "\nServerName=Launcher\nGroupName=Zone1\n"
                                         "[StartFlow]\nServerCount=3\nServerName_0=Store\n"
                                         "ServerName_1=Gate\nServerName_2=Worker\n"
                                         "[CloseFlow]\nServerCount=2\nServerName_0=Gate\n"
                                         "ServerName_1=Store\n");
    }

    // Each server's script lines, e.g. "InitialState=3\nCloseDelayMs=100".
    void Script(const std::string& strStore, const std::string& strGate,
                const std::string& strWorker)
    {
        // servers.ini is rewritten whole on each call, so each case runs against only its own
        // script.
        m_Dir.Write("servers.ini", "[Store@Zone1]\n" + strStore + "\n[Gate@Zone1]\n" + strGate +
                                       "\n[Worker@Zone1]\n" + strWorker + "\n");
    }

    tagRun Run(std::vector<std::string> Args, std::vector<std::string> Environment = {})
    {
        Args.insert(Args.begin(), CtlPath());
        // These point the tool at this test's NetBlock.ini, the fake's server script, and the file
        // where the fake writes its traffic log. They are added after any entries the caller gave.
        Environment.push_back("QUILLMOOR_NETBLOCK_CONFIG=" + m_Dir.File("NetBlock.ini"));
        Environment.push_back("QUILLMOOR_FAKE_NET_SCRIPT=" + m_Dir.File("servers.ini"));
        Environment.push_back("QUILLMOOR_FAKE_NET_LOG=" + m_Dir.File("net.log"));
        CTestProcess Process;
        tagRun Result;
        // When the process cannot be started, Result keeps exit code -1 and empty output.
        if (!Process.Start({.Arguments = Args,
                            .strWorkingDirectory = m_Dir.Path(),
                            .Environment = Environment}))
            return Result;
        // Wait gives no value when kRunLimit passes, and value_or turns that into -1.
        Result.nExitCode = Process.Wait(kRunLimit).value_or(-1);
        Result.strOut = Process.Out();
        Result.strErr = Process.Err();
        return Result;
    }

    // The fake's log without its times: "SEND Gate@Zone1 020303", ...
    std::vector<std::string> NetLog()
    {
        std::vector<std::string> Lines;
        std::ifstream File(m_Dir.File("net.log"));
        std::string strLine;
        while (std::getline(File, strLine))
            Lines.push_back(strLine.substr(strLine.find(' ') + 1));
        return Lines;
    }

    // Where a line first stands in the log; -1 when it does not.
    long IndexOf(const std::vector<std::string>& Log, const std::string& strLine)
    {
        // A log line matches only when the whole line is equal, and the first match is returned.
        for (std::size_t i = 0; i < Log.size(); ++i)
            if (Log[i] == strLine)
                return static_cast<long>(i);
        return -1;
    }

    CTempDir m_Dir{"ctl-program"};
};

// Exit codes in the cases: 0 when the servers are ready or all already run, 5 when their states
// are a problem, and 4 when a server does not answer. Each case only checks that every listed
// piece of text appears somewhere on stdout, and stderr must stay empty.
TEST_F(CtlProgram, CheckSaysWhatTheStatesMeanForALauncher)
{
    const struct
    {
        const char* szCase;
        const char* szStore;
        const char* szGate;
        const char* szWorker;
        int nExitCode;
        std::vector<std::string> Lines;
    } kCases[] = {
        {"all waiting",
         "InitialState=1",
         "InitialState=1",
         "InitialState=1",
         0,
         {"server: Store@Zone1 WaitToStart (1), round trip ",
          "verdict: ready to start: all 3 servers wait to be started\n"}},
        {"all running",
         "InitialState=3",
         "InitialState=3",
         "InitialState=3",
         0,
         {"verdict: already running: all 3 servers run; a launcher started now goes straight to "
          "StartOK\n"}},
        {"one running among waiting ones",
         "InitialState=3",
         "InitialState=1",
         "InitialState=1",
         5,
         {"problem: Store@Zone1: runs (StartOK) while others do not: close it first "
          "(quillmoor-ctl close --exit Store@Zone1)",
          "problem: these states would keep a launcher at NotYetReady for good: Store@Zone1 "
          "StartOK (3), Gate@Zone1 WaitToStart (1), Worker@Zone1 WaitToStart (1)\n",
          "verdict: not ready: the servers' states are mixed"}},
        {"one being started",
         "InitialState=2",
         "InitialState=1",
         "InitialState=1",
         5,
         {"problem: Store@Zone1: is being started (Starting)",
          "would keep a launcher at NotYetReady until they change"}},
        {"the close flow runs, a server only started does not",
         "InitialState=3",
         "InitialState=3",
         "InitialState=1",
         5,
         {"problem: these states would take a launcher straight to StartOK without starting "
          "anything"}},
        {"one closed",
         "InitialState=1",
         "InitialState=5",
         "InitialState=1",
         5,
         {"problem: Gate@Zone1: is Closed, which holds until its launch server starts again: "
          "quillmoor-ctl exit Gate@Zone1"}},
        {"a state no launcher knows",
         "InitialState=1",
         "InitialState=1",
         "InitialState=9",
         5,
         {"problem: Worker@Zone1: reports unknown (9), which no launcher walks past"}},
        {"one silent",
         "InitialState=1",
         "Silent=1",
         "InitialState=1",
         4,
         {"server: Gate@Zone1 no answer (no answer)\n",
          "problem: Gate@Zone1: no answer from tcp://127.0.0.1:7102 within 0.5 s: is its "
          "launch server running, and does it list Operator in [Allow] with Operator's public "
          "key? (the network library tells nothing about its links)\n",
          "verdict: not ready: 1 of 3 servers could not be asked or did not answer\n"}},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        Script(Case.szStore, Case.szGate, Case.szWorker);
        // The short timeout keeps the silent case from waiting longer than half a second for Gate.
        // The same 0.5 s appears in that case's expected message.
        const tagRun Result = Run({"check", "--timeout", "0.5"});
        EXPECT_EQ(Result.nExitCode, Case.nExitCode) << Result.strOut << Result.strErr;
        for (const std::string& strLine : Case.Lines)
            EXPECT_NE(Result.strOut.find(strLine), std::string::npos)
                << "missing: " << strLine << "\nin:\n"
                << Result.strOut;
        EXPECT_EQ(Result.strErr, "");
    }
}

TEST_F(CtlProgram, CloseGoesInCloseFlowOrderEachWaitingForClosed)
{
    // Store and Gate each take 150 ms to close once asked, and Worker only waits to be started.
    // With that delay, the log order shows whether the tool waits for Gate's Closed report before
    // it sends Store's close.
    Script("InitialState=3\nCloseDelayMs=150", "InitialState=3\nCloseDelayMs=150",
           "InitialState=1");
    const tagRun Result = Run({"close", "--all"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut << Result.strErr;
    const std::vector<std::string> Log = NetLog();
    const long nCloseGate = IndexOf(Log, "SEND Gate@Zone1 020303");
    const long nGateClosed = IndexOf(Log, "RECV Gate@Zone1 010105000000");
    const long nCloseStore = IndexOf(Log, "SEND Store@Zone1 020303");
    const long nStoreClosed = IndexOf(Log, "RECV Store@Zone1 010105000000");
    // Only Gate's close must be present. A later line that is missing gives -1, which then fails
    // the EXPECT_LT beside it; for example, nGateClosed of -1 fails EXPECT_LT(nCloseGate,
    // nGateClosed).
    ASSERT_GE(nCloseGate, 0) << Result.strOut;
    EXPECT_LT(nCloseGate, nGateClosed);
    EXPECT_LT(nGateClosed, nCloseStore) << "Store is closed only once Gate is Closed";
    EXPECT_LT(nCloseStore, nStoreClosed);
    // Worker never runs, so the log may hold no close sent to it.
    EXPECT_EQ(IndexOf(Log, "SEND Worker@Zone1 020303"), -1) << "Worker does not run";
    for (const char* szLine :
         {"close: Gate@Zone1 StartOK (3): sending close\n", "closed: Gate@Zone1 Closed (5) after ",
          "closed: Store@Zone1 Closed (5) after ",
          "skip: Worker@Zone1 WaitToStart (1): does not run\n",
          "verdict: done: 2 closed, 1 did not run\n"})
        EXPECT_NE(Result.strOut.find(szLine), std::string::npos) << szLine << "\n" << Result.strOut;
}

TEST_F(CtlProgram, CloseGivesEachServerTheTimeoutThenGoesOn)
{
    // Gate takes 60 s to close, far past the 0.3 s timeout. The tool reports Gate, still closes
    // Store after it, and ends with code 5. The timeout is printed with three decimals, as 0.300.
    Script("InitialState=3\nCloseDelayMs=0", "InitialState=3\nCloseDelayMs=60000",
           "InitialState=1");
    const tagRun Result = Run({"close", "--all", "--timeout", "0.3"});
    EXPECT_EQ(Result.nExitCode, 5) << Result.strOut << Result.strErr;
    EXPECT_NE(Result.strOut.find("problem: Gate@Zone1: did not reach Closed within 0.300 s (now "
                                 "Closing (4)): its launch server's log tells why\n"),
              std::string::npos)
        << Result.strOut;
    EXPECT_NE(Result.strOut.find("closed: Store@Zone1 Closed (5)"), std::string::npos)
        << Result.strOut;
}

TEST_F(CtlProgram, CloseTakesOnlyTheServersNamed)
{
    // Gate and Worker run too, but only Store is named, so only Store may be sent a close. The
    // name is given without its @Zone1 group.
    Script("InitialState=3\nCloseDelayMs=0", "InitialState=3", "InitialState=3");
    const tagRun Result = Run({"close", "Store"});
    EXPECT_EQ(Result.nExitCode, 0) << Result.strOut << Result.strErr;
    const std::vector<std::string> Log = NetLog();
    EXPECT_GE(IndexOf(Log, "SEND Store@Zone1 020303"), 0);
    EXPECT_EQ(IndexOf(Log, "SEND Gate@Zone1 020303"), -1);
    EXPECT_EQ(IndexOf(Log, "SEND Worker@Zone1 020303"), -1);

    // One name that is in neither flow makes the whole run fail with code 2 and one line on
    // stderr, even though Store is valid.
    const tagRun Unknown = Run({"close", "Store", "Ghost"});
    EXPECT_EQ(Unknown.nExitCode, 2);
    EXPECT_EQ(Unknown.strErr, "quillmoor-ctl: 'Ghost' is not a server of Quillmoor.ini's flows\n");
}

TEST_F(CtlProgram, StatusTellsAnOlderLaunchServerFromOneThatIsSilent)
{
    // Store runs, Gate is Closed and Worker never answers. Gate's JSON entry sits at index 1
    // because the servers are listed in start-flow order. Its detail is null because the fake
    // sends no detail reply.
    Script("InitialState=3", "InitialState=5", "Silent=1");
    const tagRun Text = Run({"status", "--timeout", "0.5"});
    EXPECT_EQ(Text.nExitCode, 4) << Text.strOut << Text.strErr;
    EXPECT_NE(Text.strOut.find("server: Store@Zone1 StartOK (3), round trip "), std::string::npos);
    EXPECT_NE(Text.strOut.find("  detail: none (its launch server does not tell more than its "
                               "state)\n"),
              std::string::npos)
        << Text.strOut;
    EXPECT_NE(Text.strOut.find("verdict: 1 of 3 servers could not be asked or did not answer\n"),
              std::string::npos);

    const tagRun Json = Run({"status", "--json", "--timeout", "0.5"});
    // With exceptions turned off, text that is not JSON parses to a discarded value. is_object
    // then fails the ASSERT instead of throwing.
    const nlohmann::json Document = nlohmann::json::parse(Json.strOut, nullptr, false);
    ASSERT_TRUE(Document.is_object()) << Json.strOut;
    EXPECT_EQ(Document["command"], "status");
    EXPECT_EQ(Document["verdict"], "noAnswer");
    ASSERT_EQ(Document["servers"].size(), 3u);
    const nlohmann::json& Gate = Document["servers"][1];
    EXPECT_EQ(Gate["name"], "Gate@Zone1");
    EXPECT_EQ(Gate["state"], 5);
    EXPECT_EQ(Gate["stateName"], "Closed");
    EXPECT_EQ(Gate["startOrder"], 1);
    EXPECT_EQ(Gate["closeOrder"], 0);
    EXPECT_TRUE(Gate["detail"].is_null());
    // A server that never answered keeps its entry, with a null state and answered false.
    EXPECT_TRUE(Document["servers"][2]["state"].is_null());
    EXPECT_FALSE(Document["servers"][2]["answered"].get<bool>());
}

TEST_F(CtlProgram, StatusAsksOnlyTheServersNamed)
{
    // Worker is silent: named or not, it decides the verdict.
    Script("InitialState=3", "InitialState=1", "Silent=1");
    // Gate is named first, yet the output lists Store before it, in the group's order. Short and
    // full names may be mixed.
    const tagRun Named = Run({"status", "Gate", "Store@Zone1", "--timeout", "0.5"});
    EXPECT_EQ(Named.nExitCode, 0) << Named.strOut << Named.strErr;
    const std::size_t nStore = Named.strOut.find("server: Store@Zone1 StartOK (3)");
    const std::size_t nGate = Named.strOut.find("server: Gate@Zone1 WaitToStart (1)");
    // When nStore is npos, this comparison fails as well, because npos is the largest size_t.
    EXPECT_LT(nStore, nGate) << "in the group's order: " << Named.strOut;
    EXPECT_NE(nGate, std::string::npos) << Named.strOut;
    EXPECT_EQ(Named.strOut.find("Worker@Zone1"), std::string::npos) << Named.strOut;
    EXPECT_EQ(IndexOf(NetLog(), "SEND Worker@Zone1 010101"), -1) << "Worker was asked";

    // Named on its own, the silent Worker decides the exit code, which is 4.
    EXPECT_EQ(Run({"status", "Worker", "--timeout", "0.5"}).nExitCode, 4);
    const tagRun Unknown = Run({"status", "Ghost"});
    EXPECT_EQ(Unknown.nExitCode, 2);
    EXPECT_EQ(Unknown.strErr, "quillmoor-ctl: 'Ghost' is not a server of Quillmoor.ini's flows\n");
}

TEST_F(CtlProgram, WhatKeepsItFromAskingAnyoneEndsWithThree)
{
    // Each of these failures comes before any server is asked. Each must end with code 3, print
    // nothing on stdout, and leave its message as the last text on stderr.
    Script("InitialState=1", "InitialState=1", "InitialState=1");
    const struct
    {
        const char* szCase;
        std::vector<std::string> Args;
        std::vector<std::string> Environment;
        std::string strError;
    } kCases[] = {
        {"no such Quillmoor.ini",
         {"check", "--config", "Missing.ini"},
         {},
         "quillmoor-ctl: Missing.ini: no such file (run in the launcher's folder, or give "
         "--config)\n"},
        {"the launcher's own name",
         {"check", "--name", "Launcher"},
         {},
         "quillmoor-ctl: Launcher is the launcher's own node name in Quillmoor.ini: give this "
         "tool a name of its own with --name\n"},
        {"a library that does not initialise",
         {"check"},
         {"QUILLMOOR_FAKE_NET_FAIL=initialize"},
         "quillmoor-ctl: the network library " + CFakeNetworkControl::GetLibraryPath() +
             " failed to initialise\n"},
        {"a library without a generator",
         {"status"},
         {"QUILLMOOR_FAKE_NET_FAIL=generator"},
         "quillmoor-ctl: the network library " + CFakeNetworkControl::GetLibraryPath() +
             " offers no INetworkInterfaceGenerator\n"},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        const tagRun Result = Run(Case.Args, Case.Environment);
        EXPECT_EQ(Result.nExitCode, 3);
        EXPECT_EQ(Result.strOut, "");
        // The library's own lines come first when it had any.
        EXPECT_EQ(Result.strErr.substr(Result.strErr.size() -
                                       std::min(Result.strErr.size(), Case.strError.size())),
                  Case.strError);
    }
}

// With no launcher of the instance running, the working directory's group is
// asked, and the tool says so; a variable that names no instance is refused.
TEST_F(CtlProgram, InstanceWithoutItsLauncherUsesTheWorkingDirectory)
{
    Script("InitialState=1", "InitialState=1", "InitialState=1");
    // The process id makes it unlikely that a launcher of this instance already runs on the
    // machine.
    const std::string strInstance = "ctl" + std::to_string(::getpid());
    const struct
    {
        std::vector<std::string> Args;
        std::string strVariable;
        int nExitCode;
        std::string strSays;
    } kCases[] = {
        {{"check"},
         strInstance,
         0,
         "quillmoor-ctl: no launcher of instance " + strInstance +
             " runs on this machine (/_Quillmoor-" + strInstance +
             " names none of this user or root); using Quillmoor.ini"},
        {{"check", "--instance", strInstance + "x"},
         "",
         0,
         "no launcher of instance " + strInstance + "x runs"},
        {{"check"}, "", 2, "quillmoor-ctl: QUILLMOOR_INSTANCE: '' is not an instance name"},
        {{"check", "--instance", "a b"}, strInstance, 2, "--instance: 'a b' is not an instance"},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.strSays);
        // QUILLMOOR_INSTANCE is set in every case, sometimes to an empty string. An empty value is
        // refused with code 2 unless --instance is given, and an --instance value that is not an
        // instance name is refused even when the variable is valid.
        const tagRun Result = Run(Case.Args, {"QUILLMOOR_INSTANCE=" + Case.strVariable});
        EXPECT_EQ(Result.nExitCode, Case.nExitCode) << Result.strErr;
        EXPECT_NE(Result.strErr.find(Case.strSays), std::string::npos) << Result.strErr;
    }
}

TEST_F(CtlProgram, AWatchEndsAtItsTimeoutOrOnASignal)
{
    Script("InitialState=1", "InitialState=1", "InitialState=1");
    // A watch given --timeout ends on its own when that time is up, with exit code 0.
    const tagRun Timed = Run({"status", "--watch", "--timeout", "0.3"});
    EXPECT_EQ(Timed.nExitCode, 0) << Timed.strOut << Timed.strErr;

    CTestProcess Watch;
    // This watch gets no --timeout, no fake log path, and no limit from Run. It is ended with
    // SIGTERM once its first verdict line appears.
    ASSERT_TRUE(
        Watch.Start({.Arguments = {CtlPath(), "status", "--watch"},
                     .strWorkingDirectory = m_Dir.Path(),
                     .Environment = {"QUILLMOOR_NETBLOCK_CONFIG=" + m_Dir.File("NetBlock.ini"),
                                     "QUILLMOOR_FAKE_NET_SCRIPT=" + m_Dir.File("servers.ini")}}));
    ASSERT_TRUE(Watch.WaitForOutput("verdict: every server answered\n", kRunLimit))
        << Watch.Out() << Watch.Err();
    Watch.Signal(SIGTERM);
    // The expected code is 128 plus the signal number, which is 143 where SIGTERM is 15. Wait
    // gives no value if the process outlives kRunLimit, and that also fails this check.
    EXPECT_EQ(Watch.Wait(kRunLimit), std::optional<int>(128 + SIGTERM));
}
} // namespace
