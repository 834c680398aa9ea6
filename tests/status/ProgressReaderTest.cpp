// Copies of the progress block taken without a lock: a copy counts only when
// the sequence number around it held still and even. Against scripted reads,
// and against garbage and torn blocks (the reader must always come back, after
// a bounded number of tries, and the decoder must take whatever it hands on).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/ProgressBlock.h"
#include "status/ProgressBytes.h"
#include "status/ProgressDecoder.h"
#include "status/ProgressReader.h"
#include "status/ScriptedBlock.h"

using namespace quillmoor::status;
namespace pb = progress_bytes;

namespace
{
constexpr int kTries = 20;

std::string Image(uint64_t nSequence, int32_t nStage = 2)
{
    pb::tagBlock Block;
    Block.nSequence = nSequence;
    Block.nStage = nStage;
    Block.Flows[0].Servers = {{"a@G", 3}};
    return pb::Make(Block);
}

tagStableRead ReadScript(CScriptedBlock& Script)
{
    return ReadProgressConsistent(Script.Reader(), kTries, std::chrono::microseconds(0));
}

TEST(ProgressReader, CopyCountsOnlyBetweenTwoWrites)
{
    // Each try reads the header, the whole block, then the sequence number again.
    const struct
    {
        const char* szCase;
        std::vector<std::string> Script;
        EStableRead eResult;
        int nTries;
        int32_t nStage; // of the copy handed on
    } kCases[] = {
        {"still", {Image(4)}, EStableRead::Stable, 1, 2},
        {"a write under way at the first look", {Image(5), Image(6, 3)}, EStableRead::Stable, 2, 3},
        {"a write between header and copy",
         {Image(4), Image(6, 3), Image(6, 3)},
         EStableRead::Stable,
         2,
         3},
        {"a write during the copy", {Image(4), Image(4), Image(6, 3)}, EStableRead::Stable, 2, 3},
        {"writing all the time", {Image(7)}, EStableRead::NeverStill, kTries, 0},
        {"a new write each time",
         {Image(4), Image(4), Image(6), Image(6), Image(6), Image(8)},
         EStableRead::Stable,
         3,
         2},
        {"cannot be read", {"!"}, EStableRead::Failed, 1, 0},
        {"gone during the copy", {Image(4), "!"}, EStableRead::Failed, 1, 0},
        {"too short for a header", {std::string(100, '\x01')}, EStableRead::Stable, 1, 0},
        {"not a progress block", {std::string(pb::kBlockSize, '\x01')}, EStableRead::Stable, 1, 0},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        CScriptedBlock Script(Case.Script, true);
        const tagStableRead Read = ReadScript(Script);
        EXPECT_EQ(Read.eResult, Case.eResult);
        EXPECT_EQ(Read.nReads, Case.nTries);
        if (Read.eResult != EStableRead::Stable)
            continue;
        const tagProgressView View = DecodeProgressBlock(Read.strBytes);
        if (View.bValid)
        {
            EXPECT_EQ(View.nStage, Case.nStage);
        }
    }
}

// Garbage of every size, headers that lie about the size, and blocks torn
// between two images at a random byte: the reader ends within its tries and
// the decoder takes every copy it hands on.
TEST(ProgressReader, GarbageAndTornBlocksNeverHangOrCrash)
{
    std::mt19937 Random(20240501);
    const std::string Good = Image(10);
    for (int nRound = 0; nRound < 2000; ++nRound)
    {
        std::vector<std::string> Script;
        const int nImages = 1 + static_cast<int>(Random() % 6);
        for (int i = 0; i < nImages; ++i)
        {
            std::string strImage;
            switch (Random() % 4)
            {
            case 0: // noise of any length
                strImage.resize(Random() % 1200);
                for (char& c : strImage)
                    c = static_cast<char>(Random());
                break;
            case 1: // a good header over noise, its size field a lie
            {
                strImage = Good.substr(0, 360);
                strImage.resize(360 + Random() % 4000);
                pb::Put<uint32_t>(strImage, 16, static_cast<uint32_t>(Random()));
                pb::Put<uint32_t>(strImage, 28, static_cast<uint32_t>(Random() % 3000));
                pb::Put<uint32_t>(strImage, 64, static_cast<uint32_t>(Random()));
                break;
            }
            case 2: // torn: the front of one write, the back of another
            {
                const std::string Other = Image(11 + 2 * (Random() % 3), 4);
                const std::size_t nCut = Random() % Good.size();
                strImage = Good.substr(0, nCut) + Other.substr(nCut);
                break;
            }
            default: // a block cut anywhere
                strImage = Good.substr(0, Random() % Good.size());
                break;
            }
            Script.push_back(std::move(strImage));
        }
        CScriptedBlock Block(Script, true);
        const tagStableRead Read = ReadScript(Block);
        ASSERT_LE(Read.nReads, kTries);
        ASSERT_LE(Block.m_nReads, 3u * kTries);
        const tagProgressView View = DecodeProgressBlock(Read.strBytes);
        for (const tagProgressFlow& Flow : View.Flows)
            ASSERT_LE(Flow.Servers.size(), Read.strBytes.size() / pb::kRecordSize);
    }
}
} // namespace
