// The line pass in front of SimpleIni: it sorts every line of an INI text by
// our rules, records line numbers, sections and unreadable lines, and writes
// the text SimpleIni reads, one line for each line of the input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/IniDocument.h"

struct tagIniLinePass
{
    // A byte order mark for SimpleIni to strip, then for each line of the
    // text either nothing, "[name]" or "key=value", names and values already
    // cut to our rules and escaped where SimpleIni would read them otherwise.
    std::string strCleanText;
    std::vector<tagIniSection> Sections;
    std::vector<int> KeyLines; // line numbers of the key=value lines, in order
    // Each key=value line's comment after its value (from the ";" on), or empty.
    std::vector<std::string> KeyComments;
    std::vector<tagIniProblem> Problems;
};

tagIniLinePass RunIniLinePass(std::string_view strText);

// A name or value as the clean text escaped it, back as its line wrote it.
std::string UnescapeIniText(std::string_view strText);
