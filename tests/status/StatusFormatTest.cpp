/*
 * Checks the plain-text and JSON renderings of a decoded start-state block against exact golden
 * strings. The cases cover byte escaping, named and unnamed stage and server-state numbers, lines
 * split into servers and raw lines, clamped text lengths, owner lines with their warnings, and the
 * JSON field order. Most cases decode a block built by MakeStartStateBlock, so any change to the
 * wording or field order fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/UserAccount.h"
#include "status/StartStateBytes.h"
#include "status/StatusFormat.h"
#include "status/StatusJson.h"

using namespace quillmoor::status;

namespace
{
TEST(StatusFormat, EscapesEveryByteThatIsNotPlainText)
{
    struct tagCase
    {
        std::string strIn;
        const char* szText;
        const char* szJson;
    };
    const tagCase kCases[] = {
        {"Store@Zone1:3", "Store@Zone1:3", "\"Store@Zone1:3\""},
        {"a\"b\\c", "a\\\"b\\\\c", "\"a\\\"b\\\\c\""},
        {"\r\n\t", "\\r\\n\\t", "\"\\u000d\\u000a\\u0009\""},
        {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f",
         "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"\x80\xff", "\\x80\\xff", "\"\\u0080\\u00ff\""},
        {"", "", "\"\""},
    };
    for (const tagCase& Case : kCases)
    {
        // The expected text labels the case, so a failure names which input broke.
        SCOPED_TRACE(Case.szText);
        EXPECT_EQ(EscapeText(Case.strIn), Case.szText);
        EXPECT_EQ(QuoteJson(Case.strIn), Case.szJson);
    }
}

TEST(StatusFormat, DescribesKnownAndUnknownValues)
{
    EXPECT_EQ(DescribeStage(3), "StartOK (3)");
    EXPECT_EQ(DescribeStage(6), "unknown (6)");
    EXPECT_EQ(DescribeServerState(5), "Closed (5)");
    EXPECT_EQ(DescribeServerState(-1), "unknown (-1)");
}

TEST(StatusFormat, TextShowsServersRawLinesAndWarnings)
{
    const tagStartState State =
        DecodeStartState(MakeStartStateBlock(3, "Store@Zone1:3\r\n\x01x\r\nGate@Zone1:7\r\ncu"));
    EXPECT_EQ(FormatStartStateText("/qm", ESharedMemoryPresence::Held, &State),
              "block: /qm\n"
              "launcher: running\n"
              "stage: StartOK (3)\n"
              "server: Store@Zone1 StartOK (3)\n"
              "raw: line 2 \"\\x01x\"\n"
              "server: Gate@Zone1 unknown (7)\n"
              "raw: line 4 \"cu\" (cut short)\n");

    // A declared length of 5000 exceeds the text area, and the warning shows that only 1024 bytes
    // are read.
    const tagStartState Clamped =
        DecodeStartState(MakeStartStateBlock(5, std::string(1024, 'z'), 5000));
    const std::string strText =
        FormatStartStateText("/qm", ESharedMemoryPresence::Abandoned, &Clamped);
    EXPECT_NE(strText.find("launcher: ended (block left behind)\n"), std::string::npos) << strText;
    const std::string strWarning =
        "warning: text length 5000 runs past the text area: read 1024 bytes\n";
    ASSERT_GE(strText.size(), strWarning.size());
    // The clamp warning must be the last line of the output.
    EXPECT_EQ(strText.substr(strText.size() - strWarning.size()), strWarning);
}

TEST(StatusFormat, OwnerIsShownAndDoubtfulOnesAreWarnedAbout)
{
    const tagStartState State = DecodeStartState(MakeStartStateBlock(1, "a@G:1\r\n"));
    const std::string strMe = DescribeUser(GetCurrentUserId());
    struct
    {
        const char* szName;
        tagSharedMemoryOwner Owner;
        std::string strOwnerLine;
        std::string strWarning; // empty: none
        const char* szJsonOwner;
    } const Cases[] = {
        {"this user's", {GetCurrentUserId(), 0644}, "owner: " + strMe + ", mode 0644\n", "", ""},
        {"writable by others",
         {GetCurrentUserId(), 0666},
         "owner: " + strMe + ", mode 0666\n",
         "warning: other users may write this block (" + strMe +
             ", mode 0666): anything in it may be forged; --wait does not count it\n",
         ",\"mode\":\"0666\",\"trusted\":false}"},
        {"another user's",
         {GetCurrentUserId() + 1, 0644},
         "owner: " + DescribeUser(GetCurrentUserId() + 1) + ", mode 0644\n",
         "warning: " + DescribeUser(GetCurrentUserId() + 1) +
             " owns this block, not this user or root; --wait does not count it\n",
         ",\"mode\":\"0644\",\"trusted\":false}"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        const std::string strText =
            FormatStartStateText("/qm", ESharedMemoryPresence::Held, &State, &Case.Owner);
        // The owner line sits between the launcher and stage lines, and any warning comes last.
        EXPECT_EQ(strText, "block: /qm\nlauncher: running\n" + Case.strOwnerLine +
                               "stage: WaitToStart (1)\nserver: a@G WaitToStart (1)\n" +
                               Case.strWarning);
        const std::string strJson =
            FormatStartStateJson("/qm", ESharedMemoryPresence::Held, &State, &Case.Owner);
        EXPECT_NE(strJson.find("\"launcherRunning\":true,\"owner\":{\"uid\":" +
                               std::to_string(Case.Owner.nUserId) + ",\"name\":"),
                  std::string::npos)
            << strJson;
        // An empty szJsonOwner means only the shared owner prefix is checked.
        if (*Case.szJsonOwner != '\0')
        {
            EXPECT_NE(strJson.find(Case.szJsonOwner), std::string::npos) << strJson;
        }
    }
}

TEST(StatusFormat, JsonNamesEveryField)
{
    const tagStartState State = DecodeStartState(MakeStartStateBlock(9, "a@G:1\r\n\"q\r\n"));
    // textLength 11 is 7 bytes for "a@G:1\r\n" plus 4 for "\"q\r\n". Stage 9 has no name, so
    // stageName is null.
    EXPECT_EQ(
        FormatStartStateJson("/qm", ESharedMemoryPresence::Abandoned, &State),
        "{\"block\":\"/"
        "qm\",\"presence\":\"abandoned\",\"launcherRunning\":false,\"blockBytes\":1032,"
        "\"stage\":9,\"stageName\":null,\"textLength\":11,\"lengthClamped\":false,"
        "\"servers\":[{\"line\":1,\"name\":\"a@G\",\"state\":1,\"stateName\":\"WaitToStart\"}],"
        "\"rawLines\":[{\"line\":2,\"text\":\"\\\"q\",\"terminated\":true}]}");
    // With no state, only block, presence and launcherRunning are written.
    EXPECT_EQ(FormatStartStateJson("/qm", ESharedMemoryPresence::Missing, nullptr),
              "{\"block\":\"/qm\",\"presence\":\"missing\",\"launcherRunning\":false}");
    // A 2-byte block has too few bytes for a header: stage is null, textLength and lengthClamped
    // are left out, and both arrays are empty.
    const tagStartState Short = DecodeStartState(std::string("\x03\x00", 2));
    EXPECT_EQ(FormatStartStateJson("/qm", ESharedMemoryPresence::Held, &Short),
              "{\"block\":\"/qm\",\"presence\":\"held\",\"launcherRunning\":true,\"blockBytes\":2,"
              "\"stage\":null,\"stageName\":null,\"servers\":[],\"rawLines\":[]}");
}
} // namespace
