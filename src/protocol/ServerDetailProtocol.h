// The detail exchange between quillmoor-ctl and a launch server: what the
// 6-byte state report cannot carry (the last failure, the server's own status
// text). Its header's main type is 2, which the launcher neither sends nor
// reads, so the launcher's two messages stay exactly as they are.
//
// Request: 02 01.
// Reply:   02 02, then "key=value\n" lines; keys are [a-z0-9_]+, values are
//          escaped (\\ \n \r and \xHH for other control bytes) so that every
//          line stays one line. Unknown keys are kept, so fields can be added.
//
// The tool's launch commands: 02 03 CC, CC a launch command code (query, close,
// exit). Answered with the ordinary 6-byte state report, but the sender is not
// taken for a launcher: it hears of no later change unasked.
//
// Retry: 02 04; the reply is 02 05 and lines as the detail reply's: retry=ready
// or retry=refused, why=..., state=N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillmoor::protocol
{
inline constexpr uint8_t kControlMainType = 2;
inline constexpr uint8_t kDetailRequestSubType = 1;
inline constexpr uint8_t kDetailReplySubType = 2;
inline constexpr uint8_t kControlCommandSubType = 3;
inline constexpr uint8_t kRetryRequestSubType = 4;
inline constexpr uint8_t kRetryReplySubType = 5;

// A reply never grows past this; the encoder shortens the longest values first.
inline constexpr std::size_t kMaxDetailReplySize = 16 * 1024;

using DetailFields = std::vector<std::pair<std::string, std::string>>;

std::string BuildDetailRequest();
bool IsDetailRequest(const unsigned char* data, std::size_t count);

std::string BuildControlCommand(uint8_t nCommand);
// Any packet of the control main type: the sender is the control tool.
bool IsControlPacket(const unsigned char* data, std::size_t count);
// False when the packet is not a control command; bytes after the third are ignored.
bool ReadControlCommand(const unsigned char* data, std::size_t count, uint8_t& nCommand);

std::string BuildRetryRequest();
bool IsRetryRequest(const unsigned char* data, std::size_t count);
std::string BuildRetryReply(const DetailFields& Fields);
bool ReadRetryReply(const unsigned char* data, std::size_t count, DetailFields& Fields);

// Fields with an unusable key are left out; values too long for the size cap
// are cut, the longest first, and end in "...".
std::string BuildDetailReply(const DetailFields& Fields);

// False for anything that is not a well-formed reply (wrong header, a line
// without "=", a bad key or escape, more than kMaxDetailReplySize bytes).
bool ReadDetailReply(const unsigned char* data, std::size_t count, DetailFields& Fields);

// The first value under strKey, or strDefault.
std::string FindDetail(const DetailFields& Fields, const std::string& strKey,
                       const std::string& strDefault = "");

bool IsDetailKey(const std::string& strKey);
} // namespace quillmoor::protocol
