// Splits a configured command line into the words handed to exec, without a
// shell: blanks separate words, '...' keeps everything literally, "..." keeps
// blanks and takes \" \\ \$ \` as escapes, and a backslash outside quotes
// takes the next character literally. No variables, no globbing.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::launchserver
{
// False with a reason (an unclosed quote, a trailing backslash) when the text
// cannot be split; words is then unspecified.
bool SplitCommandLine(const std::string& strText, std::vector<std::string>& words,
                      std::string& strError);

// The first shell operator that stands unquoted and unescaped in the text (";",
// "|", "||", "&", "&&", ">", ">>", "<", "`", "$("), or empty. Split as above, it
// is no operator but a word or part of one handed to the program.
std::string FindShellOperator(const std::string& strText);
} // namespace quillmoor::launchserver
