// The last lines a server wrote to its Output file, for its failure record.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace quillmoor::launchserver
{
// Enough to show the error a server printed before it ended, small enough
// for the detail reply beside everything else.
inline constexpr std::size_t kMaxOutputTail = 4096;

// What was written to hFile after offset nFrom, at most nMaxBytes from its
// end, starting at a line when cut; without the last newline. Empty when the
// descriptor cannot be read (a pipe, a write-only file).
std::string ReadOutputTail(int hFile, off_t nFrom, std::size_t nMaxBytes = kMaxOutputTail);
} // namespace quillmoor::launchserver
