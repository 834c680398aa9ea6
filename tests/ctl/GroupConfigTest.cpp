// The launcher's Quillmoor.ini as quillmoor-ctl reads it: the servers of both
// flows in their orders, the names a command line may give, the order to close
// them in, and what keeps the file from being used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/GroupConfig.h"
#include "support/TempDir.h"

using namespace quillmoor::ctl;

namespace
{
// Holds every [Network] key that Load insists on. GroupName=Zone1 is why each full name in these
// tests ends in "@Zone1".
const char* const kNetwork = "[Network]\nBlockDllName=./libquillmoor-netblock.so\n"
                             "ServerName=Launcher\nGroupName=Zone1\n";

// Keeps the selection's order, so a test can compare a whole sequence of full names and not just a
// set of them.
std::vector<std::string> NamesOf(const std::vector<tagGroupServer>& Servers)
{
    std::vector<std::string> Names;
    for (const tagGroupServer& Server : Servers)
        Names.push_back(Server.strFullName);
    return Names;
}

class GroupConfig : public ::testing::Test
{
protected:
    // Start Store, Gate, Worker; close Worker, Store, Audit: Gate is only
    // started, Audit only closed.
    bool Load(const std::string& strFlows = "[StartFlow]\nServerCount=3\nServerName_0=Store\n"
                                            "ServerName_1=Gate\nServerName_2=Worker\n"
                                            "[CloseFlow]\nServerCount=3\nServerName_0=Worker\n"
                                            "ServerName_1=Store\nServerName_2=Audit\n",
              const std::string& strNetwork = kNetwork)
    {
        // Writes the [Network] text ahead of the flows into a fresh temporary folder. The path is
        // kept because each expected error and problem begins with it.
        m_strFile = m_Dir.Write("Quillmoor.ini", strNetwork + strFlows);
        // The result is false on a file that cannot be used, and m_strError then holds the reason.
        return m_Config.Load(m_strFile, m_strError);
    }

    CTempDir m_Dir{"ctl-config"};
    std::string m_strFile;
    CGroupConfig m_Config;
    std::string m_strError;
};

// Four servers, because Audit appears only in CloseFlow. It is appended after the three StartFlow
// entries, which keep their StartFlow order. Each order is the index within its own flow, with -1
// when the flow does not name the server, so Store gets start 0 and close 1. Find accepts the
// short name or the full name, but a full name from another group gives null.
TEST_F(GroupConfig, ServersComeInStartOrderThenWhatOnlyTheCloseFlowHolds)
{
    ASSERT_TRUE(Load()) << m_strError;
    EXPECT_EQ(
        NamesOf(m_Config.GetServers()),
        (std::vector<std::string>{"Store@Zone1", "Gate@Zone1", "Worker@Zone1", "Audit@Zone1"}));
    const tagGroupServer* pStore = m_Config.Find("Store");
    ASSERT_NE(pStore, nullptr);
    EXPECT_EQ(pStore->nStartOrder, 0);
    EXPECT_EQ(pStore->nCloseOrder, 1);
    EXPECT_EQ(m_Config.Find("Gate@Zone1")->nCloseOrder, -1);
    EXPECT_EQ(m_Config.Find("Audit")->nStartOrder, -1);
    EXPECT_EQ(m_Config.Find("Ghost"), nullptr);
    EXPECT_EQ(m_Config.Find("Store@Zone2"), nullptr);
    EXPECT_EQ(m_Config.GetLauncherName(), "Launcher");
    EXPECT_EQ(m_Config.GetGroupName(), "Zone1");
    EXPECT_TRUE(m_Config.GetProblems().empty());
}

// The three CloseFlow entries come first in their listed order. Gate, named only by StartFlow,
// comes after them.
TEST_F(GroupConfig, ClosingFollowsTheCloseFlowThenTheLastStartedFirst)
{
    ASSERT_TRUE(Load()) << m_strError;
    const struct
    {
        bool bAll;
        std::vector<std::string> Names;
        std::vector<std::string> Expected;
    } kCases[] = {
        {true, {}, {"Worker@Zone1", "Store@Zone1", "Audit@Zone1", "Gate@Zone1"}},
        {false, {"Gate", "Audit@Zone1", "Worker"}, {"Worker@Zone1", "Audit@Zone1", "Gate@Zone1"}},
        {false, {"Store", "Store@Zone1"}, {"Store@Zone1"}},
    };
    // Given names come out in close order whatever order they were given in. Store and Store@Zone1
    // name one server and yield it once.
    for (const auto& Case : kCases)
    {
        std::vector<tagGroupServer> Selected;
        ASSERT_TRUE(m_Config.SelectInCloseOrder(Case.bAll, Case.Names, Selected, m_strError))
            << m_strError;
        EXPECT_EQ(NamesOf(Selected), Case.Expected);
    }
    std::vector<tagGroupServer> Selected;
    // One unknown name fails the whole selection, and the error quotes that name exactly as it was
    // given.
    EXPECT_FALSE(m_Config.SelectInCloseOrder(false, {"Store", "Ghost"}, Selected, m_strError));
    EXPECT_EQ(m_strError, "'Ghost' is not a server of " + m_strFile + "'s flows");
}

// status NAME...: the servers named, shown in the order of the whole table.
TEST_F(GroupConfig, StatusNamesKeepTheGroupsOrder)
{
    ASSERT_TRUE(Load()) << m_strError;
    const struct
    {
        std::vector<std::string> Names;
        std::vector<std::string> Expected;
    } kCases[] = {
        {{}, {"Store@Zone1", "Gate@Zone1", "Worker@Zone1", "Audit@Zone1"}},
        {{"Audit", "Gate@Zone1", "Gate"}, {"Gate@Zone1", "Audit@Zone1"}},
    };
    // An empty list selects the whole table. Repeats collapse, and Gate is listed before Audit
    // because that is its place in the table.
    for (const auto& Case : kCases)
    {
        std::vector<tagGroupServer> Selected;
        ASSERT_TRUE(m_Config.SelectInGroupOrder(Case.Names, Selected, m_strError)) << m_strError;
        EXPECT_EQ(NamesOf(Selected), Case.Expected);
    }
    std::vector<tagGroupServer> Selected;
    // A full name from another group counts as unknown even though its short name matches Store.
    EXPECT_FALSE(m_Config.SelectInGroupOrder({"Gate", "Store@Zone2"}, Selected, m_strError));
    EXPECT_EQ(m_strError, "'Store@Zone2' is not a server of " + m_strFile + "'s flows");
}

// With no CloseFlow section at all, closing runs the StartFlow list backwards: A, B, C start in
// that order and close as C, B, A.
TEST_F(GroupConfig, ServersThatOnlyTheStartFlowHoldsCloseLastStartedFirst)
{
    ASSERT_TRUE(Load("[StartFlow]\nServerCount=3\nServerName_0=A\nServerName_1=B\n"
                     "ServerName_2=C\n"))
        << m_strError;
    std::vector<tagGroupServer> Selected;
    ASSERT_TRUE(m_Config.SelectInCloseOrder(true, {}, Selected, m_strError));
    EXPECT_EQ(NamesOf(Selected), (std::vector<std::string>{"C@Zone1", "B@Zone1", "A@Zone1"}));
}

// Both lacks leave Load returning true, and each becomes a problem line that begins with the path.
// The [Network] problem comes before the [StartFlow] one.
TEST_F(GroupConfig, WhatKeepsTheLauncherFromStartingIsAProblemNotAFailure)
{
    ASSERT_TRUE(Load("[CloseFlow]\nServerCount=1\nServerName_0=Store\n",
                     "[Network]\nBlockDllName=./x.so\nGroupName=Zone1\n"))
        << m_strError;
    ASSERT_EQ(m_Config.GetProblems().size(), 2u);
    EXPECT_EQ(m_Config.GetProblems()[0],
              m_strFile + ": [Network] ServerName is missing or empty: the launcher has no node "
                          "name and will not start");
    EXPECT_EQ(m_Config.GetProblems()[1],
              m_strFile + ": [StartFlow] holds no server (ServerCount is 0 or missing): the "
                          "launcher can never reach WaitToStart");
}

// Each case stops Load, and its error names the file plus the section and key at fault. Examples
// are a missing ServerName_1 under ServerCount=2, a negative count, and a name that repeats within
// one flow.
TEST_F(GroupConfig, AFileThatCannotSayWhatToAskFailsWithFileAndKey)
{
    const struct
    {
        std::string strNetwork;
        std::string strFlows;
        std::string strError; // after the file's name
    } kCases[] = {
        {"[Network]\nServerName=L\nGroupName=Zone1\n", "",
         ": [Network] BlockDllName is missing or empty; the launcher would not start either"},
        {"[Network]\nBlockDllName=./x.so\nServerName=L\n", "",
         ": [Network] GroupName is missing or empty; the launcher would not start either"},
        {kNetwork, "[StartFlow]\nServerCount=2\nServerName_0=A\n",
         ": [StartFlow] ServerName_1 is missing or empty"},
        {kNetwork, "[CloseFlow]\nServerCount=-1\n", ": [CloseFlow] ServerCount is negative"},
        {kNetwork, "[StartFlow]\nServerCount=2\nServerName_0=A\nServerName_1=A\n",
         ": [StartFlow] ServerName_1 repeats A@Zone1"},
    };
    for (const auto& Case : kCases)
    {
        EXPECT_FALSE(Load(Case.strFlows, Case.strNetwork));
        EXPECT_EQ(m_strError, m_strFile + Case.strError);
    }
    // A missing file names its path and points to --config.
    EXPECT_FALSE(m_Config.Load(m_Dir.File("Missing.ini"), m_strError));
    EXPECT_EQ(m_strError, m_Dir.File("Missing.ini") +
                              ": no such file (run in the launcher's folder, or give --config)");
}

// A name holding a slash but not starting with one is joined onto the ini file's folder. An
// absolute path is kept. A bare file name is also left alone, and so is the case where the ini
// path has no folder.
TEST(ResolveBlockDllName, ARelativePathCountsFromTheFilesFolder)
{
    const struct
    {
        const char* szName;
        const char* szFile;
        const char* szExpected;
    } kCases[] = {
        {"./libx.so", "Quillmoor.ini", "./libx.so"},
        {"./libx.so", "/etc/q/Quillmoor.ini", "/etc/q/./libx.so"},
        {"lib/libx.so", "conf/Quillmoor.ini", "conf/lib/libx.so"},
        {"/usr/lib/libx.so", "/etc/q/Quillmoor.ini", "/usr/lib/libx.so"},
        {"libx.so", "/etc/q/Quillmoor.ini", "libx.so"}, // the loader's search
    };
    for (const auto& Case : kCases)
        EXPECT_EQ(ResolveBlockDllName(Case.szName, Case.szFile), Case.szExpected);
}
} // namespace
