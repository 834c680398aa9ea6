/*
 * Compares a command-line parameter with a switch regardless of case, folding only ASCII A to Z so
 * every other byte is compared as it is.
 */
#include "window/Commandline.h"

std::string FoldAsciiLowerCase(const std::string& strText)
{
    std::string strFolded = strText;
    for (char& c : strFolded)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return strFolded;
}

bool IsFirstParameterSwitch(const std::vector<std::string>& Parameters, const char* szSwitch)
{
    if (Parameters.empty() || szSwitch == nullptr)
        return false;
    return FoldAsciiLowerCase(Parameters.front()) == FoldAsciiLowerCase(szSwitch);
}
