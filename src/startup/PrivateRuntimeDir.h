// A runtime folder for Qt's start-up when the environment names none.
//
// Qt's start-up looks into the folder XDG_RUNTIME_DIR names for a sandbox
// marker. A process without a login session (a service, cron, su) has no such
// variable; Qt then falls back to runtime-$USER in the temporary folder, a
// name any local user can take first, and says so on every run. While this object lives, the
// variable names a fresh folder that only this user can use, made under an
// unpredictable name; afterwards the environment is as it was (children such
// as AfterClose.sh see what the launcher was given) and the folder is gone. A
// variable that is already set is left alone, so Qt's own checks of it stay.
#pragma once

#include <filesystem>
#include <string>

class CPrivateRuntimeDir
{
public:
    // TempRoot empty: the system's folder for temporary files.
    explicit CPrivateRuntimeDir(const char* szVariable = "XDG_RUNTIME_DIR",
                                const std::filesystem::path& TempRoot = {});
    ~CPrivateRuntimeDir();
    CPrivateRuntimeDir(const CPrivateRuntimeDir&) = delete;
    CPrivateRuntimeDir& operator=(const CPrivateRuntimeDir&) = delete;

    // The folder made, or empty when none was needed or none could be made.
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strVariable;
    std::string m_strPath;
    // An empty variable counts as none, but goes back as it was.
    bool m_bWasEmpty = false;
};
