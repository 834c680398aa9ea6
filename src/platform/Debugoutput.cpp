#include "platform/Debugoutput.h"

#include <cstdio>
#include <string>

void OutputDebugLine(const std::string& strText)
{
    // One write per line so lines from several threads never interleave.
    std::string strLine = strText;
    strLine += '\n';
    std::fwrite(strLine.data(), 1, strLine.size(), stderr);
    std::fflush(stderr);
}
