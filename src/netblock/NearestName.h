// The known name closest to a misspelt one, for messages that say what was
// probably meant ("ServerCout": did you mean ServerCount?).
#pragma once

#include <string>
#include <vector>

namespace quillmoor::netblock
{
// Edit distance between the two, ASCII letters compared without regard to case.
std::size_t NameDistance(const std::string& strFirst, const std::string& strSecond);

// The candidate closest to strWord, or empty when none is close enough to be a
// likely slip (a few letters off, by the word's length). Ties go to the first.
std::string FindNearestName(const std::string& strWord, const std::vector<std::string>& Candidates);
} // namespace quillmoor::netblock
