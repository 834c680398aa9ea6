// quillmoor-status --plot run as a real process on a progress block the test
// holds: the picture written and read back as XML, and every way it can
// fail, each with its exit code and its one line on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "status/BlockHolder.h"
#include "status/ProgressBytes.h"
#include "status/StartStateBytes.h"
#include "status/StatusProgram.h"
#include "status/XmlTree.h"
#include "support/TempDir.h"
#include "support/TestProcess.h"

namespace pb = progress_bytes;

namespace
{
using namespace std::chrono_literals;

constexpr int64_t T = 1'700'000'000'000;
// A version 2 image is the header plus 2 × kCapacity records of the version 2 record size.
constexpr uint32_t kV2BlockSize = pb::kHeaderSizeV2 + 2 * pb::kCapacity * pb::kRecordSizeV2;

// Store started; Gate's start stalls at Closed.
pb::tagBlock StalledRoad()
{
    pb::tagBlock Block;
    Block.nVersion = 2;
    Block.nHeaderSize = pb::kHeaderSizeV2;
    Block.nRecordSize = pb::kRecordSizeV2;
    Block.nStage = 2;
    Block.Flows[0].nOrder = 1;
    pb::tagServer Store{"Store@Zone1", 3, T + 1'100};
    // Store's road has three times set and Gate's has two, the rest 0. The stall names Gate@Zone1,
    // which is the server the expected red mark names.
    Store.Road = {T, T + 300, T + 1'100, 0, 0};
    pb::tagServer Gate{"Gate@Zone1", 5, T + 1'700};
    Gate.Road = {T + 1'100, T + 1'400, 0, 0, 0};
    Block.Flows[0].Servers = {Store, Gate};
    // The second flow lists the servers the other way round; the expected rows follow the order of
    // Flows[0].
    Block.Flows[1].Servers = {Gate, Store};
    Block.Stall = pb::tagStall{1, 1, 5, 2, T + 1'700, "Gate@Zone1"};
    return Block;
}

std::string ReadFile(const std::string& strPath)
{
    std::ifstream File(strPath, std::ios::binary);
    std::ostringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

class StatusCliPlot : public ::testing::Test
{
protected:
    // Names the fixture's block unless strBlock is given. Returns -1 when the process does not end
    // within 20 s, so the caller's exit-code check fails as well.
    int Run(const std::vector<std::string>& Extra, std::string* pOut, std::string* pErr,
            const std::string& strBlock = "")
    {
        std::vector<std::string> Args = {StatusProgram(), "--progress-block",
                                         strBlock.empty() ? m_Name.Get() : strBlock};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        const std::optional<int> nExit = RunToEnd(Args, pOut, pErr, 20s);
        EXPECT_TRUE(nExit.has_value()) << "quillmoor-status did not end";
        return nExit.value_or(-1);
    }

    // The rows' servers and the red marks' servers of a picture.
    static void ExpectStalledRoad(const std::string& strSvg)
    {
        xml_tree::tagElement Root;
        // On a parse failure the first 300 characters are shown and this helper returns.
        ASSERT_NO_THROW(Root = xml_tree::Parse(strSvg)) << strSvg.substr(0, 300);
        std::vector<std::string> Rows, Marks;
        for (const auto* p :
             xml_tree::FindAll(Root, [](const auto& E) { return E.Attribute("class") == "row"; }))
            Rows.push_back(p->Attribute("data-server"));
        for (const auto* p :
             xml_tree::FindAll(Root, [](const auto& E) { return E.Attribute("class") == "mark"; }))
            Marks.push_back(p->strText);
        EXPECT_EQ(Rows, (std::vector<std::string>{"Store@Zone1", "Gate@Zone1"}));
        ASSERT_EQ(Marks.size(), 1u);
        EXPECT_EQ(Marks[0].find("stall: the start stands still at Gate@Zone1 (order 1), which "
                                "reports Closed (5) at Starting (2), since "),
                  0u)
            << Marks[0];
    }

    // m_Name gives the progress block's name; m_Dir is the directory the pictures are written to.
    CTestBlockName m_Name{"cli_plot"};
    CTempDir m_Dir{"plot"};
};

TEST_F(StatusCliPlot, DrawsTheRoadIntoTheFileOrOnStandardOutput)
{
    CHeldBlock Block(m_Name.Get(), kV2BlockSize);
    ASSERT_TRUE(Block.IsOpen());
    Block.Write(pb::Make(StalledRoad()));
    const std::string strFile = m_Dir.Path() + "/road.svg";
    std::string strOut, strErr;
    // Written to a file, the picture leaves nothing on standard output and one info line naming
    // the file and the 2 servers.
    EXPECT_EQ(Run({"--plot", strFile}, &strOut, &strErr), 0) << strErr;
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(strErr, "quillmoor-status: info: the road of 2 servers drawn in " + strFile + "\n");
    ExpectStalledRoad(ReadFile(strFile));

    // "-" sends the picture to standard output, and --quiet drops the info line.
    EXPECT_EQ(Run({"--plot", "-", "--quiet"}, &strOut, &strErr), 0) << strErr;
    EXPECT_EQ(strErr, "");
    ExpectStalledRoad(strOut);

    // A launcher that has ended leaves its road behind.
    Block.Release();
    // Once released, the block is still read, and the info line says so.
    EXPECT_EQ(Run({"--plot", strFile}, &strOut, &strErr), 0) << strErr;
    EXPECT_NE(strErr.find("(from the block its launcher left behind)"), std::string::npos)
        << strErr;
    ExpectStalledRoad(ReadFile(strFile));
}

// With --wait, the wait comes first and the picture is drawn only if the wait ends well.
TEST_F(StatusCliPlot, WaitsForTheStageThenDraws)
{
    const CTestBlockName StateName("cli_plot_state");
    CHeldBlock State(StateName.Get());
    CHeldBlock Block(m_Name.Get(), kV2BlockSize);
    ASSERT_TRUE(State.IsOpen() && Block.IsOpen());
    // The start-state block given with --block shows StartOK (3), so the wait ends at once and the
    // picture is drawn with both rows.
    State.Write(MakeStartStateBlock(3, "Gate@Zone1:3\r\nStore@Zone1:3\r\n"));
    pb::tagBlock Started = StalledRoad();
    Started.nStage = 3;
    Started.Stall.reset();
    Block.Write(pb::Make(Started));
    const std::string strFile = m_Dir.Path() + "/road.svg";
    std::string strOut, strErr;
    EXPECT_EQ(Run({"--block", StateName.Get(), "--wait", "StartOK", "--timeout", "10", "-q",
                   "--plot", strFile},
                  &strOut, &strErr),
              0)
        << strErr;
    xml_tree::tagElement Root;
    ASSERT_NO_THROW(Root = xml_tree::Parse(ReadFile(strFile)));
    EXPECT_EQ(
        xml_tree::FindAll(Root, [](const auto& E) { return E.Attribute("class") == "row"; }).size(),
        2u);

    // A wait that does not end well draws nothing.
    State.Write(MakeStartStateBlock(1, "Gate@Zone1:1\r\nStore@Zone1:1\r\n"));
    Started.nStage = 1;
    Block.Write(pb::Make(Started));
    const std::string strOther = m_Dir.Path() + "/other.svg";
    // At stage 1 the 0.2 s wait runs out, so the exit code is 6 and the file is never made.
    EXPECT_EQ(Run({"--block", StateName.Get(), "--wait", "StartOK", "--timeout", "0.2", "-q",
                   "--plot", strOther},
                  &strOut, &strErr),
              6);
    EXPECT_FALSE(std::ifstream(strOther).good());
}

TEST_F(StatusCliPlot, EachFailureHasItsCodeAndItsLine)
{
    // NoRoad empties every road; Version1 uses the older header and record sizes.
    pb::tagBlock NoRoad = StalledRoad();
    for (auto& Flow : NoRoad.Flows)
        for (auto& Server : Flow.Servers)
            Server.Road = {};
    pb::tagBlock Version1 = StalledRoad();
    Version1.nVersion = 1;
    Version1.nHeaderSize = pb::kHeaderSize;
    Version1.nRecordSize = pb::kRecordSize;

    const struct
    {
        const char* szCase;
        std::string strImage; // empty: no block at all
        std::string strFile;
        int nExit;
        std::string strError; // BLOCK stands for the block's name
    } kCases[] = {
        {"no road yet", pb::Make(NoRoad), "road.svg", 10,
         "quillmoor-status: error: --plot: no road yet: the launcher behind /BLOCK"
         " has sent no start or close command\n"},
        {"a launcher older than the road's times", pb::Make(Version1), "road.svg", 10,
         "quillmoor-status: error: --plot: /BLOCK"
         " is a version 1 progress block, whose records carry no road times (a launcher "
         "older than this quillmoor-status): no road to draw\n"},
        {"no block", "", "road.svg", 4,
         "quillmoor-status: error: --plot: there is no progress block /BLOCK"
         ": no launcher has been here\n"},
        {"a file that cannot be written", pb::Make(StalledRoad()), "missing/road.svg", 1,
         "quillmoor-status: error: --plot: cannot write " + m_Dir.Path() +
             "/missing/road.svg: No such file or directory\n"},
        {"not a progress block", std::string(kV2BlockSize, 'x'), "road.svg", 5,
         "quillmoor-status: error: --plot: /BLOCK"
         " cannot be read as a progress block: not a progress block (its first bytes are "
         "not QMPG)\n"},
    };
    // Exit codes differ by failure: 10 for no road, 4 for no block, 5 for an unreadable block, and
    // 1 for a file that cannot be written.
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        // A block held before stays behind when let go: a fresh name for each.
        const CTestBlockName Name("cli_plot");
        // Left empty for the case with no block, so the name then refers to nothing.
        std::optional<CHeldBlock> Block;
        if (!Case.strImage.empty())
        {
            // Sized to the image, so the unreadable case is exactly one version 2 block of "x".
            Block.emplace(Name.Get(), static_cast<uint32_t>(Case.strImage.size()));
            ASSERT_TRUE(Block->IsOpen());
            Block->Write(Case.strImage);
        }
        const std::string strFile = m_Dir.Path() + "/" + Case.strFile;
        std::string strOut, strErr;
        EXPECT_EQ(Run({"--plot", strFile}, &strOut, &strErr, Name.Get()), Case.nExit);
        std::string strError = Case.strError;
        // Only the first BLOCK is replaced; each message holds it once, after the "/" already in
        // the text.
        if (const std::size_t nAt = strError.find("BLOCK"); nAt != std::string::npos)
            strError.replace(nAt, 5, Name.Get());
        EXPECT_EQ(strErr, strError);
        EXPECT_EQ(strOut, "");
        EXPECT_FALSE(std::ifstream(strFile).good()) << "no file is left for a failure";
    }
}

TEST_F(StatusCliPlot, CommandLinesThatCannotPlot)
{
    const struct
    {
        std::vector<std::string> Args;
        const char* szError;
    } kCases[] = {
        {{"--plot", ""}, "--plot needs a value"},
        {{"--plot", "r.svg", "--watch"}, "--plot and --watch do not go together"},
        {{"--plot", "-", "--wait", "StartOK"}, "--plot - with --wait would print the start state"},
    };
    for (const auto& Case : kCases)
    {
        std::string strOut, strErr;
        // Command-line misuse ends with exit 2, and the message is looked for inside standard
        // error rather than matched whole.
        EXPECT_EQ(Run(Case.Args, &strOut, &strErr), 2) << Case.szError;
        EXPECT_NE(strErr.find(Case.szError), std::string::npos) << strErr;
    }
    // Another launcher's start-state block, and no progress block named beside it.
    std::string strOut, strErr;
    // Called through RunToEnd because Run always adds --progress-block, which this case must leave
    // out.
    const std::optional<int> nExit =
        RunToEnd({StatusProgram(), "--block", "other", "--plot", "r.svg"}, &strOut, &strErr, 20s);
    EXPECT_EQ(nExit, 2);
    EXPECT_NE(strErr.find("with --block, name it with --progress-block"), std::string::npos)
        << strErr;
}
} // namespace
