/*
 * Checks DecodeStartState against hand-built block images. Each case in DecoderCases gives the
 * bytes together with every header field and line the decoder must report. One test compares those
 * fields. Another checks that the lines' raw text, with CR LF put back after each terminated line,
 * rebuilds the text area byte for byte. A last test feeds a null pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/StartStateBytes.h"
#include "status/StartStateDecoder.h"

using namespace quillmoor::status;

namespace
{
// Lines that are not well formed are expected with an empty name and a state of 0.
struct tagExpectedLine
{
    bool bWellFormed;
    std::string strServerName;
    int32_t nState;
    std::string strRaw;
    bool bTerminated;
};

// nTextLength is the length the header stores, nTextBytes is what was really taken from the text
// area, and bLengthClamped says the two differ.
struct tagDecoderCase
{
    const char* szName;
    std::string strBytes;
    bool bHeaderComplete;
    int32_t nStage;
    uint32_t nTextLength;
    uint32_t nTextBytes;
    bool bLengthClamped;
    std::vector<tagExpectedLine> Lines;
};

// Lets a case hold NUL and high bytes, which a string literal would end at or make hard to read;
// values above 127 are narrowed through char.
std::string Bytes(std::initializer_list<int> Values)
{
    std::string strOut;
    for (const int n : Values)
        strOut += static_cast<char>(n);
    return strOut;
}

// 1024 bytes of whole lines "S000@G:3\r\n" ... and a cut one at the end.
std::string FullText()
{
    std::string strText;
    // Each line is 10 bytes, so the loop stops at 110 lines (1100 bytes); MakeStartStateBlock
    // keeps the first 1024, which are 102 whole lines and the 4 bytes "S102".
    for (int i = 0; strText.size() < 1100; ++i)
    {
        char szLine[32];
        std::snprintf(szLine, sizeof(szLine), "S%03d@G:3\r\n", i);
        strText += szLine;
    }
    return strText;
}

std::vector<tagDecoderCase> DecoderCases()
{
    std::vector<tagDecoderCase> Cases;
    // 29 is 15 bytes for the Store line plus 14 for the Gate line, and 995 zeros fill the block to
    // 8 + 29 + 995 = 1032 bytes.
    Cases.push_back({"good block, byte for byte",
                     Bytes({3, 0, 0, 0, 29, 0, 0, 0}) + "Store@Zone1:3\r\nGate@Zone1:1\r\n" +
                         std::string(995, '\0'),
                     true,
                     3,
                     29,
                     29,
                     false,
                     {{true, "Store@Zone1", 3, "Store@Zone1:3", true},
                      {true, "Gate@Zone1", 1, "Gate@Zone1:1", true}}});
    // Bytes 0, 1, 0, 0 give 256 only when read little-endian.
    Cases.push_back({"little-endian fields",
                     Bytes({0, 1, 0, 0, 0, 0, 0, 0}) + std::string(1024, '\0'),
                     true,
                     256,
                     0,
                     0,
                     false,
                     {}});
    // An empty text area yields no lines at all, not one empty line.
    Cases.push_back(
        {"freshly created block is all zero", std::string(1032, '\0'), true, 0, 0, 0, false, {}});
    // The stage is kept as the signed value stored, whether or not it names a known stage.
    Cases.push_back(
        {"stage above the last one", MakeStartStateBlock(99, ""), true, 99, 0, 0, false, {}});
    Cases.push_back({"negative stage", MakeStartStateBlock(-1, ""), true, -1, 0, 0, false, {}});
    // 102 whole lines of 10 bytes, and the 103rd cut after 4.
    std::vector<tagExpectedLine> FullLines;
    for (int i = 0; i < 102; ++i)
    {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "S%03d@G", i);
        FullLines.push_back({true, szName, 3, std::string(szName) + ":3", true});
    }
    FullLines.push_back({false, "", 0, "S102", false});
    // The header claims 5000 bytes; only the 1024-byte text area is read, and bLengthClamped
    // records the difference.
    Cases.push_back({"length over 1024 is clamped", MakeStartStateBlock(5, FullText(), 5000), true,
                     5, 5000, 1024, true, FullLines});
    // After the 7 bytes of "a@G:5\r\n" the area holds 1017 zeros with no CR LF, which come back as
    // one unterminated raw line.
    Cases.push_back(
        {"largest length",
         MakeStartStateBlock(5, "a@G:5\r\n", 0xffffffffu),
         true,
         5,
         0xffffffffu,
         1024,
         true,
         {{true, "a@G", 5, "a@G:5", true}, {false, "", 0, std::string(1017, '\0'), false}}});
    // A length of 10 takes the first line's 7 bytes and 3 of the second, so "bb@" is cut short and
    // kept raw.
    Cases.push_back({"length shorter than the text cuts the last line",
                     MakeStartStateBlock(1, "a@G:1\r\nbb@G:1\r\n", 10),
                     true,
                     1,
                     10,
                     10,
                     false,
                     {{true, "a@G", 1, "a@G:1", true}, {false, "", 0, "bb@", false}}});
    // Only a line ended by CR LF can be well formed, even when its text would parse.
    Cases.push_back({"a line that looks whole but has no CR LF",
                     MakeStartStateBlock(1, "a@G:1"),
                     true,
                     1,
                     5,
                     5,
                     false,
                     {{false, "", 0, "a@G:1", false}}});
    Cases.push_back({"CR LF split by the cut",
                     MakeStartStateBlock(1, "a@G:1\r"),
                     true,
                     1,
                     6,
                     6,
                     false,
                     {{false, "", 0, "a@G:1\r", false}}});
    // 77 bytes of ten lines. A code must be plain digits with at most a leading minus and must fit
    // in 32 bits, and the name must not be empty. An empty line stays as an empty terminated raw
    // line.
    Cases.push_back(
        {"malformed lines are kept raw",
         MakeStartStateBlock(3, "nocolon\r\n:3\r\nx@G:\r\nx@G:abc\r\nx@G:+3\r\nx@G: 3\r\nx@G:3 \r\n"
                                "x@G:2147483648\r\nx@G:-\r\n\r\n"),
         true,
         3,
         77,
         77,
         false,
         {{false, "", 0, "nocolon", true},
          {false, "", 0, ":3", true},
          {false, "", 0, "x@G:", true},
          {false, "", 0, "x@G:abc", true},
          {false, "", 0, "x@G:+3", true},
          {false, "", 0, "x@G: 3", true},
          {false, "", 0, "x@G:3 ", true},
          {false, "", 0, "x@G:2147483648", true},
          {false, "", 0, "x@G:-", true},
          {false, "", 0, "", true}}});
    // The name ends at the last colon, so "d:e@G" keeps its colon, and leading zeros are accepted.
    // The minimum is written -2147483647 - 1 because the literal 2147483648 does not fit in int.
    Cases.push_back(
        {"codes at the edges of 32 bits, codes without a name, names with a colon",
         MakeStartStateBlock(2, "a@G:2147483647\r\nb@G:-2147483648\r\nc@G:9\r\nd:e@G:007\r\n"),
         true,
         2,
         51,
         51,
         false,
         {{true, "a@G", 2147483647, "a@G:2147483647", true},
          {true, "b@G", -2147483647 - 1, "b@G:-2147483648", true},
          {true, "c@G", 9, "c@G:9", true},
          {true, "d:e@G", 7, "d:e@G:007", true}}});
    // Each of these lines holds a NUL, a byte above 0x7e, a tab or a bare LF and comes back raw; a
    // bare LF does not split a line, so "A:3\nB:1" stays one line.
    Cases.push_back({"bytes that are not printable make a line raw",
                     MakeStartStateBlock(1, Bytes({'a', 0, ':', '1', '\r', '\n'}) +
                                                "St\xf6r@G:1\r\nx\ty:1\r\nA:3\nB:1\r\n"),
                     true,
                     1,
                     32,
                     32,
                     false,
                     {{false, "", 0, Bytes({'a', 0, ':', '1'}), true},
                      {false, "", 0, "St\xf6r@G:1", true},
                      {false, "", 0, "x\ty:1", true},
                      {false, "", 0, "A:3\nB:1", true}}});
    Cases.push_back(
        {"garbage throughout",
         MakeStartStateBlock(0x41414141, Bytes({0xff, 0xfe, '\r', '\n', 0x80, 0x01})),
         true,
         0x41414141,
         6,
         6,
         false,
         {{false, "", 0, Bytes({0xff, 0xfe}), true}, {false, "", 0, Bytes({0x80, 0x01}), false}}});
    // With fewer than the 8 header bytes there is no header, every field is 0 and there are no
    // lines.
    Cases.push_back(
        {"fewer bytes than a header", Bytes({3, 0, 0, 0, 5}), false, 0, 0, 0, false, {}});
    Cases.push_back({"nothing at all", std::string(), false, 0, 0, 0, false, {}});
    // The 20 bytes leave 12 of text while the header says 14, so nTextBytes stops at the block's
    // end and the second line loses its CR LF.
    Cases.push_back({"short block with a length past its end",
                     MakeStartStateBlock(3, "a@G:3\r\nb@G:3\r\n").substr(0, 20),
                     true,
                     3,
                     14,
                     12,
                     true,
                     {{true, "a@G", 3, "a@G:3", true}, {false, "", 0, "b@G:3", false}}});
    // Only the first 1032 bytes are decoded; the line after them is never seen.
    Cases.push_back({"bytes past one block are ignored",
                     MakeStartStateBlock(1, "a@G:1\r\n") + "zz@G:1\r\n",
                     true,
                     1,
                     7,
                     7,
                     false,
                     {{true, "a@G", 1, "a@G:1", true}}});
    return Cases;
}

TEST(StartStateDecoder, DecodesGoldenBlocks)
{
    for (const tagDecoderCase& Case : DecoderCases())
    {
        SCOPED_TRACE(Case.szName);
        const tagStartState State = DecodeStartState(Case.strBytes);
        // nBlockBytes is the input size capped at one 1032-byte block.
        EXPECT_EQ(State.nBlockBytes, std::min<std::size_t>(Case.strBytes.size(), 1032));
        EXPECT_EQ(State.bHeaderComplete, Case.bHeaderComplete);
        EXPECT_EQ(State.nStage, Case.nStage);
        EXPECT_EQ(State.nTextLength, Case.nTextLength);
        EXPECT_EQ(State.nTextBytes, Case.nTextBytes);
        EXPECT_EQ(State.bLengthClamped, Case.bLengthClamped);
        // ASSERT ends the whole test here, so a wrong line count also stops the later cases.
        ASSERT_EQ(State.Lines.size(), Case.Lines.size());
        for (std::size_t i = 0; i < Case.Lines.size(); ++i)
        {
            SCOPED_TRACE("line " + std::to_string(i + 1));
            EXPECT_EQ(State.Lines[i].bWellFormed, Case.Lines[i].bWellFormed);
            EXPECT_EQ(State.Lines[i].strServerName, Case.Lines[i].strServerName);
            EXPECT_EQ(State.Lines[i].nState, Case.Lines[i].nState);
            EXPECT_EQ(State.Lines[i].strRaw, Case.Lines[i].strRaw);
            EXPECT_EQ(State.Lines[i].bTerminated, Case.Lines[i].bTerminated);
        }
    }
}

TEST(StartStateDecoder, LinesGiveBackTheTextExactly)
{
    for (const tagDecoderCase& Case : DecoderCases())
    {
        SCOPED_TRACE(Case.szName);
        const tagStartState State = DecodeStartState(Case.strBytes);
        std::string strJoined;
        for (const tagStartStateLine& Line : State.Lines)
            strJoined += Line.strRaw + (Line.bTerminated ? "\r\n" : "");
        // Inputs shorter than the header have no text area to compare with.
        const std::string strText =
            Case.strBytes.size() >= 8 ? Case.strBytes.substr(8, State.nTextBytes) : "";
        EXPECT_EQ(strJoined, strText);
    }
}

// With a null pointer the size is not used and nothing is decoded.
TEST(StartStateDecoder, NullPointerDecodesAsNothing)
{
    const tagStartState State = DecodeStartState(nullptr, 1032);
    EXPECT_FALSE(State.bHeaderComplete);
    EXPECT_EQ(State.nBlockBytes, 0u);
    EXPECT_TRUE(State.Lines.empty());
}
} // namespace
