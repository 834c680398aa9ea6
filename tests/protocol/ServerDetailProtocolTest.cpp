/*
 * Tests the wire format for detail requests and replies. BuildDetailRequest gives a two-byte
 * request, and IsDetailRequest tells it apart from a launch header. BuildDetailReply turns
 * key/value pairs into a header followed by one key=value line per field, and ReadDetailReply
 * parses that back. The tests check the exact escaped bytes and that bad keys are dropped on
 * write. They also check that malformed input is refused with the output cleared, and that an
 * oversized value is cut so the whole reply stays within kMaxDetailReplySize.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/ServerDetailProtocol.h"

using namespace quillmoor::protocol;

namespace
{
// Wraps ReadDetailReply so tests can pass reply bytes held in a std::string, high bytes included.
bool Read(const std::string& strBytes, DetailFields& Fields)
{
    return ReadDetailReply(reinterpret_cast<const unsigned char*>(strBytes.data()), strBytes.size(),
                           Fields);
}

// Every well-formed reply starts with these two bytes; the refusal cases show that a reply whose
// header differs in either byte is rejected.
const std::string kReplyHeader("\x02\x02", 2);
} // namespace

TEST(ServerDetailProtocol, RequestIsOutsideTheLaunchHeader)
{
    const std::string strRequest = BuildDetailRequest();
    ASSERT_EQ(strRequest, std::string("\x02\x01", 2));
    EXPECT_TRUE(IsDetailRequest(reinterpret_cast<const unsigned char*>(strRequest.data()), 2));
    const unsigned char Launch[] = {1, 1, 1};
    const unsigned char Short[] = {2};
    // A first byte of 1, or a buffer shorter than two bytes, is not a detail request.
    EXPECT_FALSE(IsDetailRequest(Launch, sizeof(Launch)));
    EXPECT_FALSE(IsDetailRequest(Short, sizeof(Short)));
}

TEST(ServerDetailProtocol, GoldenReply)
{
    const DetailFields Fields = {{"state", "5"},
                                 {"last_failure", "exited with code 3"},
                                 {"last_output", "line one\nback\\slash\ttab\r\x01"},
                                 {"Bad Key", "dropped"}};
    const std::string strReply = BuildDetailReply(Fields);
    // The Bad Key field is absent because a key with a capital letter or a space is dropped, not
    // escaped. Newline, backslash and carriage return get letter escapes, while tab and byte 1
    // become \x plus two hex digits.
    EXPECT_EQ(strReply, kReplyHeader + "state=5\n"
                                       "last_failure=exited with code 3\n"
                                       "last_output=line one\\nback\\\\slash\\x09tab\\r\\x01\n");
    DetailFields Back;
    ASSERT_TRUE(Read(strReply, Back));
    ASSERT_EQ(Back.size(), 3u);
    // The round trip gives back the original value with every escape undone.
    EXPECT_EQ(FindDetail(Back, "last_output"), Fields[2].second);
    EXPECT_EQ(FindDetail(Back, "missing", "-"), "-");
}

TEST(ServerDetailProtocol, HighBytesAndEmptyValuesSurvive)
{
    const DetailFields Fields = {{"status", "caf\xc3\xa9 \xff"}, {"empty", ""}};
    DetailFields Back;
    ASSERT_TRUE(Read(BuildDetailReply(Fields), Back));
    EXPECT_EQ(Back, Fields);
}

TEST(ServerDetailProtocol, RefusesMalformedReplies)
{
    const std::string Cases[] = {
        "",
        std::string("\x02", 1),
        std::string("\x01\x01", 2) + "state=1\n",
        std::string("\x02\x01", 2) + "state=1\n",
        kReplyHeader + "state=1", // no line end
        kReplyHeader + "no equals sign\n",
        kReplyHeader + "Upper=1\n",
        kReplyHeader + "=1\n",
        kReplyHeader + "a=\\q\n",  // unknown escape
        kReplyHeader + "a=\\x4\n", // short hex escape
        kReplyHeader + "a=\\xzz\n",
        kReplyHeader + "a=trailing\\\n",
        kReplyHeader + std::string(kMaxDetailReplySize, 'a'),
    };
    for (const std::string& strCase : Cases)
    {
        // Fields starts non-empty so that each refusal also shows that a failed read clears the
        // output.
        DetailFields Fields = {{"left", "over"}};
        EXPECT_FALSE(Read(strCase, Fields)) << strCase;
        EXPECT_TRUE(Fields.empty());
    }
    DetailFields Fields;
    EXPECT_TRUE(Read(kReplyHeader, Fields)); // no fields at all is a reply
}

TEST(ServerDetailProtocol, LongValuesAreCutToTheCap)
{
    // Each byte 1 escapes to four bytes, so this value alone would come to about twelve times the
    // cap.
    const std::string strOutput(3 * kMaxDetailReplySize, '\x01'); // escapes to 4 bytes each
    const DetailFields Fields = {{"state", "5"}, {"last_output", strOutput}, {"status", "ok"}};
    const std::string strReply = BuildDetailReply(Fields);
    EXPECT_LE(strReply.size(), kMaxDetailReplySize);
    DetailFields Back;
    ASSERT_TRUE(Read(strReply, Back));
    EXPECT_EQ(FindDetail(Back, "state"), "5");
    EXPECT_EQ(FindDetail(Back, "status"), "ok");
    const std::string strCut = FindDetail(Back, "last_output");
    ASSERT_GT(strCut.size(), 1000u);
    // The cut value ends in three dots, and the status field after it still survives, so the cut
    // falls inside the value rather than dropping later fields.
    EXPECT_EQ(strCut.substr(strCut.size() - 3), "...");
    // Everything before the dots is unescaped byte 1, so the cut never leaves half an escape
    // behind.
    EXPECT_EQ(strCut.find_first_not_of('\x01'), strCut.size() - 3);
}
