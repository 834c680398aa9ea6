#include "startup/PrivateRuntimeDir.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace
{

// Qt accepts the folder only with exactly these rights, whatever the umask
// took away. Through a descriptor, so nothing put in the folder's place is touched.
bool RestrictToOwner(const std::string& strPath)
{
    const int hFolder = ::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (hFolder < 0)
        return false;
    const bool bDone = ::fchmod(hFolder, S_IRWXU) == 0;
    ::close(hFolder);
    return bDone;
}

} // namespace

CPrivateRuntimeDir::CPrivateRuntimeDir(const char* szVariable,
                                       const std::filesystem::path& TempRoot)
    : m_strVariable(szVariable)
{
    const char* szValue = std::getenv(szVariable);
    if (szValue != nullptr && *szValue != '\0')
        return;
    m_bWasEmpty = szValue != nullptr;

    std::error_code Error;
    const std::filesystem::path Root =
        TempRoot.empty() ? std::filesystem::temp_directory_path(Error) : TempRoot;
    if (Error)
        return;
    // mkdtemp makes a new folder, never one that is there already, so nobody
    // can have planted it.
    std::string strTemplate = (Root / "quillmoor-runtime-XXXXXX").string();
    if (::mkdtemp(strTemplate.data()) == nullptr)
        return;
    if (!RestrictToOwner(strTemplate) || ::setenv(szVariable, strTemplate.c_str(), 1) != 0)
    {
        ::rmdir(strTemplate.c_str());
        return;
    }
    m_strPath = strTemplate;
}

CPrivateRuntimeDir::~CPrivateRuntimeDir()
{
    if (m_strPath.empty())
        return;
    if (m_bWasEmpty)
        ::setenv(m_strVariable.c_str(), "", 1);
    else
        ::unsetenv(m_strVariable.c_str());
    // Only an empty folder goes: nothing in a shared temporary folder is removed blindly.
    ::rmdir(m_strPath.c_str());
}
