// The detail exchange between quillmoor-ctl and a launch server: what the
// 6-byte state report cannot carry (the last failure, the server's own status
// text). Its header's main type is 2, which the launcher neither sends nor
// reads, so the launcher's two messages stay exactly as they are.
//
// Request: 02 01.
// Reply:   02 02, then "key=value\n" lines; keys are [a-z0-9_]+, values are
//          escaped (\\ \n \r and \xHH for other control bytes) so that every
//          line stays one line. Unknown keys are kept, so fields can be added.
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

// A reply never grows past this; the encoder shortens the longest values first.
inline constexpr std::size_t kMaxDetailReplySize = 16 * 1024;

using DetailFields = std::vector<std::pair<std::string, std::string>>;

std::string BuildDetailRequest();
bool IsDetailRequest(const unsigned char* data, std::size_t count);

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
