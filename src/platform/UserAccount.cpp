/*
 * Looks up the process's effective user id, and the account name behind a user id through the
 * system's user database, falling back to the bare number when no account exists.
 */
#include "platform/UserAccount.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

uint32_t GetCurrentUserId()
{
    return static_cast<uint32_t>(::geteuid());
}

std::string GetUserName(uint32_t nUserId)
{
    std::vector<char> Buffer(4096);
    passwd Entry{};
    passwd* pResult = nullptr;
    // Tries at most four buffer sizes (4096, 16384, 65536, then 262144 bytes), growing only on
    // ERANGE; a buffer still too small after that yields the empty name.
    for (int nRound = 0; nRound < 4; ++nRound)
    {
        const int nError = ::getpwuid_r(static_cast<uid_t>(nUserId), &Entry, Buffer.data(),
                                        Buffer.size(), &pResult);
        if (nError == ERANGE)
        {
            Buffer.resize(Buffer.size() * 4);
            continue;
        }
        // Error 0 with a null result means no account has this id.
        if (nError != 0 || pResult == nullptr || pResult->pw_name == nullptr)
            return std::string();
        return pResult->pw_name;
    }
    return std::string();
}

std::string DescribeUser(uint32_t nUserId)
{
    const std::string strName = GetUserName(nUserId);
    const std::string strId = "uid " + std::to_string(nUserId);
    return strName.empty() ? strId : strName + " (" + strId + ")";
}
