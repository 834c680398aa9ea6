/*
 * Wraps dlopen, dlsym and dlclose. A failed load or unload is written as one debug line, and a
 * failure comes back as null rather than an exception.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/DebugOutput.h"

HLIBRARY LoadDynamicLibrary(const std::string& strFileName)
{
    // dlopen takes a C string, so a name holding a NUL would open a shorter path; such names are
    // refused before the call.
    if (strFileName.empty() || strFileName.find('\0') != std::string::npos)
    {
        OutputDebugLine("cannot load library \"" + strFileName + "\": not a usable file name");
        return nullptr;
    }
    HLIBRARY hLibrary = ::dlopen(strFileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hLibrary == nullptr)
    {
        const char* szError = ::dlerror();
        OutputDebugLine("cannot load library \"" + strFileName +
                        "\": " + (szError ? szError : "unknown error"));
    }
    return hLibrary;
}

void* FindLibrarySymbol(HLIBRARY hLibrary, const char* szName)
{
    if (hLibrary == nullptr || szName == nullptr)
        return nullptr;
    ::dlerror(); // a stale message must not be taken for this lookup's
    return ::dlsym(hLibrary, szName);
}

void FreeDynamicLibrary(HLIBRARY hLibrary)
{
    // A null handle is skipped with no message.
    if (hLibrary != nullptr && ::dlclose(hLibrary) != 0)
    {
        const char* szError = ::dlerror();
        OutputDebugLine(std::string("cannot unload library: ") +
                        (szError ? szError : "unknown error"));
    }
}
