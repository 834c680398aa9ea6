/*
 * Wraps dlopen, dlsym and dlclose. Only a failed load is reported, as one debug line carrying the
 * loader's message.
 */
#include "platform/Dynamiclibrary.h"

#include <dlfcn.h>

#include "platform/Debugoutput.h"

HLIBRARY LoadDynamicLibrary(const std::string& strFileName)
{
    // An empty name gives null and writes no message.
    if (strFileName.empty())
        return nullptr;
    HLIBRARY hLibrary = ::dlopen(strFileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hLibrary == nullptr)
    {
        const char* szError = ::dlerror();
        OutputDebugLine("cannot load " + strFileName + ": " + (szError ? szError : "unknown error"));
    }
    return hLibrary;
}

void* FindLibrarySymbol(HLIBRARY hLibrary, const char* szName)
{
    if (hLibrary == nullptr || szName == nullptr)
        return nullptr;
    return ::dlsym(hLibrary, szName);
}

void FreeDynamicLibrary(HLIBRARY hLibrary)
{
    // A null handle is skipped.
    if (hLibrary != nullptr)
        ::dlclose(hLibrary);
}
