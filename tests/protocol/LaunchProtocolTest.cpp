// Exact bytes out, exact bytes in. Received payloads sit in heap buffers of
// exactly their size, so AddressSanitizer catches any read past the end.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/LauncherToServerProtocol.h"
#include "protocol/PacketHeader.h"
#include "protocol/ServerToLauncherProtocol.h"

namespace
{
using tagBytes = std::vector<unsigned char>;

// Holds a heap copy sized exactly to the payload. For an empty payload, new[0] still yields a
// usable pointer and the memcpy is skipped, since it would copy nothing.
class CExactBuffer
{
public:
    explicit CExactBuffer(const tagBytes& bytes)
        : m_nSize(bytes.size()), m_pData(new unsigned char[bytes.size()])
    {
        if (!bytes.empty())
            std::memcpy(m_pData.get(), bytes.data(), bytes.size());
    }
    const unsigned char* Data() const { return m_pData.get(); }
    std::size_t Size() const { return m_nSize; }

private:
    // Declared before m_pData: members are initialised in declaration order, and the size must be
    // set first.
    std::size_t m_nSize;
    std::unique_ptr<unsigned char[]> m_pData;
};

// Copies the object's raw bytes, padding included, so the golden comparisons also prove the
// records carry no padding.
template <typename TRecord> tagBytes BytesOf(const TRecord& record)
{
    const auto* pBytes = reinterpret_cast<const unsigned char*>(&record);
    return tagBytes(pBytes, pBytes + sizeof(record));
}
} // namespace

// Each command is three bytes: the launch header 01 01 followed by the code. The sizeof check ties
// the struct to kLaunchCommandSize.
TEST(LaunchCommandTest, EveryCommandHasItsGoldenBytes)
{
    const struct
    {
        uint8_t nCode;
        tagBytes bytes;
    } cases[] = {
        {LAUNCH_COMMAND_QUERY_STATE, {0x01, 0x01, 0x01}},
        {LAUNCH_COMMAND_START, {0x01, 0x01, 0x02}},
        {LAUNCH_COMMAND_CLOSE, {0x01, 0x01, 0x03}},
        {LAUNCH_COMMAND_EXIT, {0x01, 0x01, 0x04}},
    };
    for (const auto& c : cases)
    {
        const tagLaunchCommand command = BuildLaunchCommand(c.nCode);
        EXPECT_EQ(BytesOf(command), c.bytes) << int(c.nCode);
        EXPECT_EQ(sizeof(command), kLaunchCommandSize);
    }
}

// Reading needs the 01 01 header and at least three bytes. Extra bytes are ignored, and an
// unlisted code such as 9 is still accepted, so callers must check the code themselves.
TEST(LaunchCommandTest, ReadingChecksHeaderAndLength)
{
    const struct
    {
        tagBytes payload;
        bool bRead;
        uint8_t nCode;
    } cases[] = {
        {{0x01, 0x01, 0x02}, true, 2},
        {{0x01, 0x01, 0x04, 0xFF, 0x00}, true, 4},
        {{0x01, 0x01, 0x09}, true, 9},
        {{0x01, 0x02, 0x02}, false, 0},
        {{0x02, 0x01, 0x02}, false, 0},
        {{0x01, 0x01}, false, 0},
        {{0x01}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases)
    {
        const CExactBuffer buffer(c.payload);
        // Pre-set to code 0 so a successful read is seen to overwrite it.
        tagLaunchCommand command = BuildLaunchCommand(0);
        EXPECT_EQ(ReadLaunchCommand(buffer.Data(), buffer.Size(), command), c.bRead)
            << testing::PrintToString(c.payload);
        if (c.bRead)
        {
            EXPECT_EQ(command.Command, c.nCode);
        }
    }
}

// Only the first two bytes decide, so a two-byte payload is enough. The pointer overload and the
// string overload must agree on every case.
TEST(PacketHeaderTest, OnlyOneOneIsALaunchHeader)
{
    const struct
    {
        tagBytes payload;
        bool bLaunch;
    } cases[] = {
        {{0x01, 0x01, 0x03, 0x00, 0x00, 0x00}, true},
        {{0x01, 0x01}, true},
        {{0x01, 0x02, 0x03, 0x00, 0x00, 0x00}, false},
        {{0x02, 0x01, 0x03, 0x00, 0x00, 0x00}, false},
        {{0x00, 0x00}, false},
        {{0x01}, false},
        {{}, false},
    };
    for (const auto& c : cases)
    {
        const CExactBuffer buffer(c.payload);
        EXPECT_EQ(IsLaunchPacketHeader(buffer.Data(), buffer.Size()), c.bLaunch)
            << testing::PrintToString(c.payload);
        const std::string text(c.payload.begin(), c.payload.end());
        EXPECT_EQ(IsLaunchPacketHeader(text), c.bLaunch) << testing::PrintToString(c.payload);
    }
}

// The int32 state follows the two header bytes with its low byte first: 256 gives 00 01 00 00 and
// -1 gives four FF. offsetof 2 confirms there is no padding after the header.
TEST(ServerStateNotifyTest, BuiltReportsHaveTheirGoldenBytes)
{
    const struct
    {
        int32_t nState;
        tagBytes bytes;
    } cases[] = {
        {0, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {3, {0x01, 0x01, 0x03, 0x00, 0x00, 0x00}},
        {5, {0x01, 0x01, 0x05, 0x00, 0x00, 0x00}},
        {256, {0x01, 0x01, 0x00, 0x01, 0x00, 0x00}},
        {0x12345678, {0x01, 0x01, 0x78, 0x56, 0x34, 0x12}},
        {-1, {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BytesOf(BuildServerStateNotify(c.nState)), c.bytes) << c.nState;
    EXPECT_EQ(offsetof(tagServerStateNotify, State), 2u);
}

// Six bytes are needed; longer payloads are read from their first six and shorter ones are
// refused.
TEST(ServerStateNotifyTest, ReadingTakesTheFirstSixBytesAndRefusesShortPayloads)
{
    const struct
    {
        tagBytes payload;
        bool bRead;
        int32_t nState;
    } cases[] = {
        {{0x01, 0x01, 0x03, 0x00, 0x00, 0x00}, true, 3},
        {{0x01, 0x01, 0x05, 0x00, 0x00, 0x00}, true, 5},
        {{0x01, 0x01, 0x00, 0x01, 0x00, 0x00}, true, 256},
        {{0x01, 0x01, 0x07, 0x00, 0x00, 0x00}, true, 7},
        {{0x01, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}, true, -2},
        {{0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0xAA, 0xBB}, true, 2},
        {{0x01, 0x01, 0x03, 0x00, 0x00}, false, 0},
        {{0x01, 0x01, 0x03}, false, 0},
        {{0x01, 0x01}, false, 0},
        {{0x01}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        const CExactBuffer buffer(c.payload);
        // Pre-set to -99 so a stale value would show if the read left State untouched.
        tagServerStateNotify notify = BuildServerStateNotify(-99);
        EXPECT_EQ(ReadServerStateNotify(buffer.Data(), buffer.Size(), notify), c.bRead);
        if (c.bRead)
        {
            const int32_t nState = notify.State; // packed: no reference to it
            EXPECT_EQ(nState, c.nState);
            EXPECT_EQ(notify.Header.MainType, 1);
            EXPECT_EQ(notify.Header.SubType, 1);
        }
        // The string overload must give the same verdict and state as the pointer overload.
        tagServerStateNotify fromText = BuildServerStateNotify(-99);
        EXPECT_EQ(ReadServerStateNotify(std::string(c.payload.begin(), c.payload.end()), fromText),
                  c.bRead);
        if (c.bRead)
        {
            const int32_t nState = fromText.State;
            EXPECT_EQ(nState, c.nState);
        }
    }
}
