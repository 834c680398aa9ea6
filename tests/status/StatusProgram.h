// Where the tests find the quillmoor-status program that the build made.
#pragma once

#include <cstdlib>
#include <string>

inline std::string StatusProgram()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return std::string(szDir != nullptr ? szDir : "bin") + "/quillmoor-status";
}
