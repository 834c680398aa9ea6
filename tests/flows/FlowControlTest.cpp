// Both flows run the same cases: they differ only in the section they read.
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flows/CloseFlowControl.h"
#include "flows/StartFlowControl.h"
#include "support/TempDir.h"

namespace
{
// Maps each flow type to the section it reads and the one it must ignore, so that a single typed
// test body can write files for either flow.
template <typename TFlow> struct tagFlowSection;
template <> struct tagFlowSection<CStartFlowControl>
{
    static constexpr const char* kOwn = "StartFlow";
    static constexpr const char* kOther = "CloseFlow";
};
template <> struct tagFlowSection<CCloseFlowControl>
{
    static constexpr const char* kOwn = "CloseFlow";
    static constexpr const char* kOther = "StartFlow";
};

using tagEntry = std::pair<std::string, int32_t>; // full name, order number

// Walks positions 0 to count-1 through GetServerInfoAt, collecting full name and order number. A
// null inside the range is recorded as a failure and the walk goes on.
template <typename TFlow> std::vector<tagEntry> EntriesInListOrder(const TFlow& flow)
{
    std::vector<tagEntry> entries;
    for (int32_t i = 0; i < flow.GetServerCount(); ++i)
    {
        const tagServerFlowStateInfo* pInfo = flow.GetServerInfoAt(i);
        if (pInfo == nullptr)
            ADD_FAILURE() << "no entry at position " << i;
        else
            entries.emplace_back(pInfo->strServerName, pInfo->nOrder);
    }
    return entries;
}

template <typename TFlow> class FlowControlTest : public ::testing::Test
{
protected:
    using Section = tagFlowSection<TFlow>;

    // Every test writes into this folder, so an empty path stops the test before any file is
    // written.
    void SetUp() override { ASSERT_FALSE(m_Dir.Path().empty()); }

    // A configuration file whose own flow section holds strBody.
    std::string WriteIni(const std::string& strBody,
                         const std::string& strNetwork = "GroupName=G\n",
                         const std::string& strName = "Quillmoor.ini")
    {
        // [Network] always carries BlockDllName and ServerName. The caller supplies the group
        // line, and the flow's own section comes last so strBody ends the file.
        return m_Dir.Write(strName, "[Network]\nBlockDllName=./libx.so\nServerName=Launcher\n" +
                                        strNetwork + "[" + Section::kOwn + "]\n" + strBody);
    }

    // Loads b (order 0), a (order 1) and c (order 2) in group G.
    void LoadThree()
    {
        // List order is a@G, b@G, c@G, with order numbers 1, 0, 2.
        ASSERT_TRUE(m_Flow.LoadFlow(
            WriteIni("ServerCount=3\nServerName_0=b\nServerName_1=a\nServerName_2=c\n")));
    }

    CTempDir m_Dir{"flows"};
    TFlow m_Flow;
};

class FlowNames
{
public:
    // Names each typed instance by its section, such as StartFlow.
    template <typename T> static std::string GetName(int) { return tagFlowSection<T>::kOwn; }
};

using FlowTypes = ::testing::Types<CStartFlowControl, CCloseFlowControl>;
TYPED_TEST_SUITE(FlowControlTest, FlowTypes, FlowNames);
} // namespace

// Entries are listed by full name compared bytewise, not by order number. "Node1@G" precedes
// "Node@G" because '1' (0x31) sorts before '@' (0x40), and "A@G" precedes "a@G".
TYPED_TEST(FlowControlTest, LoadFlowFollowsTheConfiguration)
{
    struct tagCase
    {
        const char* szWhat;
        const char* szBody;
        bool bLoaded;
        std::vector<tagEntry> entries;
    };
    // In these cases, a count that is missing, 0, in words or fractional loads nothing and still
    // succeeds. A 0x or $ prefix reads as hex, and a negative count fails. A gap, an empty name or
    // a repeat fails but keeps the entries read before it. Key names ignore case, but "00" does
    // not match index 0.
    const std::vector<tagCase> cases = {
        {"count 0", "ServerCount=0\nServerName_0=a\n", true, {}},
        {"no count", "ServerName_0=a\n", true, {}},
        {"negative count", "ServerCount=-1\nServerName_0=a\n", false, {}},
        {"hex count 0x",
         "ServerCount=0x3\nServerName_0=a\nServerName_1=b\nServerName_2=c\n",
         true,
         {{"a@G", 0}, {"b@G", 1}, {"c@G", 2}}},
        {"hex count $",
         "ServerCount=$3\nServerName_0=a\nServerName_1=b\nServerName_2=c\n",
         true,
         {{"a@G", 0}, {"b@G", 1}, {"c@G", 2}}},
        {"count in words", "ServerCount=three\nServerName_0=a\n", true, {}},
        {"fractional count", "ServerCount=2.5\nServerName_0=a\nServerName_1=b\n", true, {}},
        {"gap at 1", "ServerCount=3\nServerName_0=a\nServerName_2=c\n", false, {{"a@G", 0}}},
        {"empty name at 1", "ServerCount=2\nServerName_0=a\nServerName_1=\n", false, {{"a@G", 0}}},
        {"names past the count are not read",
         "ServerCount=2\nServerName_0=a\nServerName_1=b\nServerName_2=c\nServerName_3="
         "d\nServerName_4=e\n",
         true,
         {{"a@G", 0}, {"b@G", 1}}},
        {"repeated name",
         "ServerCount=3\nServerName_0=x\nServerName_1=y\nServerName_2=x\n",
         false,
         {{"x@G", 0}, {"y@G", 1}}},
        {"list order differs from order number",
         "ServerCount=2\nServerName_0=b\nServerName_1=a\n",
         true,
         {{"a@G", 1}, {"b@G", 0}}},
        {"Node1 sorts before Node",
         "ServerCount=2\nServerName_0=Node\nServerName_1=Node1\n",
         true,
         {{"Node1@G", 1}, {"Node@G", 0}}},
        {"case tells names apart",
         "ServerCount=2\nServerName_0=a\nServerName_1=A\n",
         true,
         {{"A@G", 1}, {"a@G", 0}}},
        {"a name may hold @", "ServerCount=1\nServerName_0=x@y\n", true, {{"x@y@G", 0}}},
        {"key names ignore case", "servercount=1\nSERVERNAME_0=a\n", true, {{"a@G", 0}}},
        {"index without leading zeros", "ServerCount=1\nServerName_00=a\n", false, {}},
        {"first of two equal keys wins",
         "ServerCount=1\nServerName_0=a\nServerName_0=b\n",
         true,
         {{"a@G", 0}}},
    };
    // Each case uses a fresh flow and its own case.ini, so no case sees a copy kept from an
    // earlier load.
    for (const tagCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        TypeParam flow;
        EXPECT_EQ(flow.LoadFlow(this->WriteIni(c.szBody, "GroupName=G\n", "case.ini")), c.bLoaded);
        EXPECT_EQ(EntriesInListOrder(flow), c.entries);
        for (const tagEntry& entry : c.entries)
        {
            // Lookup by order number and lookup by full name must reach the same entry, and that
            // entry starts in state None.
            EXPECT_EQ(flow.GetServerInfoByOrder(entry.second), flow.FindServerInfo(entry.first));
            EXPECT_EQ(flow.FindServerInfo(entry.first)->nState, ServerState::None);
        }
    }
}

// The other flow's section and [Elsewhere] hold counts and names that must not appear in the
// result. [Network] still supplies Zone1 although it sits between sections.
TYPED_TEST(FlowControlTest, ReadsOnlyItsOwnSection)
{
    using Section = typename TestFixture::Section;
    const std::string strPath = this->m_Dir.Write(
        "Quillmoor.ini",
        std::string("[") + Section::kOther + "]\nServerCount=1\nServerName_0=other\n[Network]\n" +
            "GroupName=Zone1\n[" + Section::kOwn + "]\nServerCount=2\nServerName_0=Store\n" +
            "ServerName_1=Gate\n[Elsewhere]\nServerCount=9\nServerName_2=x\n");
    ASSERT_TRUE(this->m_Flow.LoadFlow(strPath));
    EXPECT_EQ(EntriesInListOrder(this->m_Flow),
              (std::vector<tagEntry>{{"Gate@Zone1", 1}, {"Store@Zone1", 0}}));
}

TYPED_TEST(FlowControlTest, GroupNameIsJoinedWithoutBeingTested)
{
    // An empty GroupName and a missing one both leave the full name ending in a bare "@", and the
    // load still succeeds.
    for (const char* szNetwork : {"GroupName=\n", "ServerName=Launcher\n"})
    {
        SCOPED_TRACE(szNetwork);
        TypeParam flow;
        ASSERT_TRUE(flow.LoadFlow(this->m_Dir.Write(
            "group.ini", std::string("[Network]\n") + szNetwork + "[" + TestFixture::Section::kOwn +
                             "]\nServerCount=1\nServerName_0=a\n")));
        EXPECT_EQ(EntriesInListOrder(flow), (std::vector<tagEntry>{{"a@", 0}}));
    }
}

// A missing file, a folder and an empty path each fail. None of them touches the three entries or
// the StartOK set on a@G.
TYPED_TEST(FlowControlTest, MissingFileChangesNothing)
{
    this->LoadThree();
    this->m_Flow.FindServerInfo("a@G")->nState = ServerState::StartOK;
    EXPECT_FALSE(this->m_Flow.LoadFlow(this->m_Dir.Path() + "/absent.ini"));
    EXPECT_FALSE(this->m_Flow.LoadFlow(this->m_Dir.Path())) << "a folder is not a file";
    EXPECT_FALSE(this->m_Flow.LoadFlow(""));
    EXPECT_EQ(this->m_Flow.GetServerCount(), 3);
    EXPECT_EQ(this->m_Flow.FindServerInfo("a@G")->nState, ServerState::StartOK);
}

// A load that failed because the file was absent keeps no copy, so a later call reads the file
// once it exists.
TYPED_TEST(FlowControlTest, FailedLoadWithoutFileReadsTheFileWhenItAppears)
{
    const std::string strPath = this->m_Dir.Path() + "/late.ini";
    EXPECT_FALSE(this->m_Flow.LoadFlow(strPath));
    this->m_Dir.Write("late.ini", std::string("[Network]\nGroupName=G\n[") +
                                      TestFixture::Section::kOwn +
                                      "]\nServerCount=1\nServerName_0=a\n");
    EXPECT_TRUE(this->m_Flow.LoadFlow(strPath));
    EXPECT_NE(this->m_Flow.FindServerInfo("a@G"), nullptr);
}

// Once a load has succeeded, every later call rebuilds the entries from the copy read then. Both
// the changed file and a different path are ignored, and the entries come back in state None.
TYPED_TEST(FlowControlTest, LaterLoadsReadTheFirstInMemoryCopy)
{
    this->LoadThree();
    this->m_Flow.FindServerInfo("a@G")->nState = ServerState::Closed;
    const std::vector<tagEntry> first = EntriesInListOrder(this->m_Flow);

    // The file changes on disk, and another existing file is passed: neither is read.
    this->WriteIni("ServerCount=1\nServerName_0=z\n");
    const std::string strOther =
        this->WriteIni("ServerCount=1\nServerName_0=y\n", "GroupName=H\n", "other.ini");
    for (const std::string& strPath : {this->m_Dir.Path() + "/Quillmoor.ini", strOther})
    {
        SCOPED_TRACE(strPath);
        EXPECT_TRUE(this->m_Flow.LoadFlow(strPath));
        EXPECT_EQ(EntriesInListOrder(this->m_Flow), first);
        EXPECT_EQ(this->m_Flow.FindServerInfo("a@G")->nState, ServerState::None)
            << "entries are made anew";
    }
}

// The copy holding -1 is kept, so the rewritten file is never read and the flow stays empty.
TYPED_TEST(FlowControlTest, NegativeCountKeepsTheConfigurationCopy)
{
    const std::string strPath = this->WriteIni("ServerCount=-1\n");
    EXPECT_FALSE(this->m_Flow.LoadFlow(strPath));
    this->WriteIni("ServerCount=1\nServerName_0=a\n");
    EXPECT_FALSE(this->m_Flow.LoadFlow(strPath)) << "the copy read by the first load still says -1";
    EXPECT_EQ(this->m_Flow.GetServerCount(), 0);
}

// LoadFlow leaves the current order as it was, and SetCurrentOrder takes a negative value as
// given.
TYPED_TEST(FlowControlTest, LoadFlowLeavesTheCurrentOrder)
{
    EXPECT_EQ(this->m_Flow.GetCurrentOrder(), 0);
    this->m_Flow.SetCurrentOrder(5);
    this->LoadThree();
    EXPECT_EQ(this->m_Flow.GetCurrentOrder(), 5);
    this->m_Flow.SetCurrentOrder(-7);
    EXPECT_EQ(this->m_Flow.GetCurrentOrder(), -7) << "not checked";
}

// GetServerInfoAt counts positions in the list, while GetServerInfoByOrder takes order numbers.
// Position 0 is a@G, but order 0 is b@G. FindServerInfo matches the exact full name only: case and
// spaces matter, and a short name is not enough.
TYPED_TEST(FlowControlTest, LookupsOutsideTheFlowGiveNull)
{
    this->LoadThree();
    auto& flow = this->m_Flow;
    for (int32_t nIndex : {-1, 3, INT32_MIN, INT32_MAX})
    {
        EXPECT_EQ(flow.GetServerInfoAt(nIndex), nullptr) << nIndex;
        EXPECT_EQ(flow.GetServerInfoByOrder(nIndex), nullptr) << nIndex;
    }
    EXPECT_EQ(flow.GetServerInfoAt(0)->strServerName, "a@G");
    EXPECT_EQ(flow.GetServerInfoByOrder(0)->strServerName, "b@G");
    EXPECT_EQ(flow.FindServerInfo("a@g"), nullptr);
    EXPECT_EQ(flow.FindServerInfo("a"), nullptr);
    EXPECT_EQ(flow.FindServerInfo("a@G "), nullptr);
    EXPECT_EQ(flow.FindServerInfo("a@G")->nOrder, 1);
}

// An empty flow agrees with any state. Three entries agree only once the last one is set, and a
// state of 256 breaks the match again.
TYPED_TEST(FlowControlTest, IsAllInStateComparesEveryEntry)
{
    TypeParam empty;
    for (int32_t nState : {INT32_MIN, -1, 0, 1, 3, 5, 7})
        EXPECT_TRUE(empty.IsAllInState(nState)) << nState;

    this->LoadThree();
    auto& flow = this->m_Flow;
    EXPECT_TRUE(flow.IsAllInState(ServerState::None));
    EXPECT_FALSE(flow.IsAllInState(ServerState::WaitToStart));
    for (int32_t nOrder = 0; nOrder < 3; ++nOrder)
    {
        flow.GetServerInfoByOrder(nOrder)->nState = ServerState::WaitToStart;
        EXPECT_EQ(flow.IsAllInState(ServerState::WaitToStart), nOrder == 2) << nOrder;
        EXPECT_FALSE(flow.IsAllInState(ServerState::None));
    }
    flow.FindServerInfo("c@G")->nState = 256;
    EXPECT_FALSE(flow.IsAllInState(ServerState::WaitToStart));
}

// Each entry is written as "full name:code" followed by CRLF, in list order. The name text is
// empty for codes that have no name: 7, -1 and 256 here, against 3 StartOK and 5 Closed.
TYPED_TEST(FlowControlTest, StateTextsListEveryEntryInListOrder)
{
    TypeParam empty;
    EXPECT_EQ(empty.GetStateCodeText(), "");
    EXPECT_EQ(empty.GetStateNameText(), "");

    this->LoadThree();
    auto& flow = this->m_Flow;
    EXPECT_EQ(flow.GetStateCodeText(), "a@G:0\r\nb@G:0\r\nc@G:0\r\n");
    flow.FindServerInfo("a@G")->nState = ServerState::StartOK;
    flow.FindServerInfo("b@G")->nState = 7;
    flow.FindServerInfo("c@G")->nState = -1;
    EXPECT_EQ(flow.GetStateCodeText(), "a@G:3\r\nb@G:7\r\nc@G:-1\r\n");
    EXPECT_EQ(flow.GetStateNameText(), "a@G:StartOK\r\nb@G:\r\nc@G:\r\n");
    flow.FindServerInfo("b@G")->nState = 256;
    flow.FindServerInfo("c@G")->nState = ServerState::Closed;
    EXPECT_EQ(flow.GetStateCodeText(), "a@G:3\r\nb@G:256\r\nc@G:5\r\n");
    EXPECT_EQ(flow.GetStateNameText(), "a@G:StartOK\r\nb@G:\r\nc@G:Closed\r\n");
}
