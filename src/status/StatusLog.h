// quillmoor-status's own lines on standard error: "quillmoor-status: LEVEL: text".
#pragma once

#include <ostream>
#include <string>

namespace quillmoor::status
{
inline void LogLine(std::ostream& Err, const char* szLevel, const std::string& strText)
{
    Err << "quillmoor-status: " << szLevel << ": " << strText << std::endl;
}
} // namespace quillmoor::status
