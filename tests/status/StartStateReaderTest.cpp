/*
 * Runs ReadUntilStable over CScriptedBlock scripts, where each read returns the next copy and "!"
 * a failed read. Each case checks the result, the bytes handed on and how many reads were made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "status/ScriptedBlock.h"
#include "status/StartStateReader.h"

using namespace quillmoor::status;

namespace
{
TEST(ReadUntilStable, HandsOnOnlyACopyThatTwoReadsAgreeOn)
{
    struct tagCase
    {
        const char* szName;
        std::vector<std::string> Copies;
        int nMaxReads;
        EStableRead eResult;
        std::string strBytes;
        int nReads;
    };
    // Agreement means two reads in a row return the same bytes: "a", "b", "a", "b" never agrees,
    // and a cut copy like "ab" differs from "abcd" by its length.
    const tagCase kCases[] = {
        {"still block", {"abcd", "abcd"}, 10, EStableRead::Stable, "abcd", 2},
        {"half-written first copy", {"ab\0\0", "abcd", "abcd"}, 10, EStableRead::Stable, "abcd", 3},
        {"a write between every read",
         {"a", "b", "c", "d", "e", "f"},
         6,
         EStableRead::NeverStill,
         "",
         6},
        {"back and forth is no agreement", {"a", "b", "a", "b"}, 4, EStableRead::NeverStill, "", 4},
        {"agreement at the last allowed read",
         {"a", "b", "c", "c"},
         4,
         EStableRead::Stable,
         "c",
         4},
        {"a shorter copy differs", {"abcd", "ab", "ab"}, 10, EStableRead::Stable, "ab", 3},
        {"empty object reads as empty", {"", ""}, 10, EStableRead::Stable, "", 2},
        {"cannot open", {"!"}, 10, EStableRead::Failed, "", 1},
        {"gone between reads", {"abcd", "!"}, 10, EStableRead::Failed, "", 2},
        {"copies longer than asked for are cut",
         {"abcdefgh", "abcdxxxx"},
         10,
         EStableRead::Stable,
         "abcd",
         2},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE(Case.szName);
        CScriptedBlock Block(Case.Copies);
        // A size of 4 cuts longer copies, and a zero pause keeps the retries fast.
        const tagStableRead Read =
            ReadUntilStable(Block.Reader(), 4, Case.nMaxReads, std::chrono::microseconds(0));
        EXPECT_EQ(Read.eResult, Case.eResult);
        EXPECT_EQ(Read.strBytes, Case.strBytes);
        EXPECT_EQ(Read.nReads, Case.nReads);
        // The script's own count shows that no read was made beyond the one that settled the
        // result.
        EXPECT_EQ(Block.m_nReads, static_cast<std::size_t>(Case.nReads));
    }
}
} // namespace
