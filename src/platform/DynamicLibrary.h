// Run-time loading of a shared library (dlopen with RTLD_NOW | RTLD_LOCAL).
#pragma once

#include <string>

using HLIBRARY = void*;

// A name without "/" is searched by the dynamic loader's rules. Null on failure;
// the reason goes to the debug output.
HLIBRARY LoadDynamicLibrary(const std::string& strFileName);
void* FindLibrarySymbol(HLIBRARY hLibrary, const char* szName);
void FreeDynamicLibrary(HLIBRARY hLibrary);
