// Another local user, for tests of what a second, unprivileged user of the
// machine can do: a throwaway system account made with useradd when the test
// runs as root, and removed with userdel when the object goes. Anyone but
// root cannot make one; the test then skips (see Why).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "support/TestProcess.h"

class COtherUser
{
public:
    COtherUser()
    {
        if (::geteuid() != 0)
        {
            m_strWhy = "only root can make another user for the test";
            return;
        }
        // The pid keeps test programs that run at once apart.
        m_strName = "qmtest" + std::to_string(::getpid());
        std::string strErr;
        // useradd takes the lock on /etc/passwd; another test program may hold it a moment.
        for (int nTry = 0; nTry < 20 && !m_bMade; ++nTry)
        {
            if (nTry > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_bMade = RunToEnd({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir",
                                "/nonexistent", "--shell", "/usr/sbin/nologin", "--user-group",
                                m_strName},
                               nullptr, &strErr, std::chrono::seconds(20)) == 0;
        }
        if (!m_bMade)
        {
            m_strWhy = "useradd " + m_strName + " failed: " + strErr;
            return;
        }
        const passwd* pEntry = ::getpwnam(m_strName.c_str());
        if (pEntry == nullptr)
        {
            m_strWhy = "useradd made " + m_strName + ", but it cannot be found";
            return;
        }
        m_nUserId = static_cast<uint32_t>(pEntry->pw_uid);
        m_nGroupId = static_cast<uint32_t>(pEntry->pw_gid);
        m_bReady = true;
    }

    ~COtherUser()
    {
        if (!m_bMade)
            return;
        for (int nTry = 0; nTry < 20; ++nTry)
        {
            if (nTry > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (RunToEnd({"/usr/sbin/userdel", m_strName}, nullptr, nullptr,
                         std::chrono::seconds(20)) == 0)
                return;
        }
    }

    COtherUser(const COtherUser&) = delete;
    COtherUser& operator=(const COtherUser&) = delete;

    bool IsReady() const { return m_bReady; }
    // Why there is no user, for GTEST_SKIP.
    const std::string& Why() const { return m_strWhy; }
    const std::string& Name() const { return m_strName; }
    uint32_t UserId() const { return m_nUserId; }
    uint32_t GroupId() const { return m_nGroupId; }

    // In a forked child: become this user for good. False when the system refused.
    bool Become() const
    {
        return ::setgroups(0, nullptr) == 0 &&
               ::setresgid(m_nGroupId, m_nGroupId, m_nGroupId) == 0 &&
               ::setresuid(m_nUserId, m_nUserId, m_nUserId) == 0;
    }

private:
    std::string m_strName;
    std::string m_strWhy;
    uint32_t m_nUserId = 0;
    uint32_t m_nGroupId = 0;
    bool m_bMade = false;
    bool m_bReady = false;
};
