// Letter case for names people type in INI files and on command lines: A to Z
// fold to a to z and every other byte stays, whatever the locale says.
#pragma once

#include <string>

inline std::string FoldAsciiLowerCase(std::string strText)
{
    for (char& c : strText)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return strText;
}
