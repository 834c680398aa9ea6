// How long the launcher lets a launch server's link be gone at StartOK: the
// library's heartbeat time-out from its settings file, and the default where
// the file does not say or says something unusable.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "startup/LinkWatch.h"
#include "support/TempDir.h"

namespace
{
TEST(LinkWatch, HeartbeatTimeOutFromTheLibrarysSettings)
{
    const CTempDir Dir("linkwatch");
    const struct
    {
        const char* szCase;
        const char* szText; // null: no file
        int64_t nTimeoutMs;
        const char* szProblem; // the end of the problem line, "" for none
    } kCases[] = {
        {"no file", nullptr, kDefaultLinkTimeoutMs, ""},
        {"no key", "[NetBlock]\nHeartbeatMs = 500\n", kDefaultLinkTimeoutMs, ""},
        {"the key, its case ignored", "[netblock]\nheartbeattimeoutms = 4500\n", 4500, ""},
        {"the least the library takes", "[NetBlock]\nHeartbeatTimeoutMs=100\n", 100, ""},
        {"in another section", "[Endpoints]\nHeartbeatTimeoutMs = 9000\n", kDefaultLinkTimeoutMs,
         ""},
        {"below the library's range", "[NetBlock]\nHeartbeatTimeoutMs = 99\n",
         kDefaultLinkTimeoutMs,
         " line 2: [NetBlock] HeartbeatTimeoutMs \"99\" is no number from 100 to 3600000"},
        {"not a number", "[NetBlock]\n\nHeartbeatTimeoutMs = 3s\n", kDefaultLinkTimeoutMs,
         " line 3: [NetBlock] HeartbeatTimeoutMs \"3s\" is no number from 100 to 3600000"},
        {"past 64 bits", "[NetBlock]\nHeartbeatTimeoutMs = 99999999999999999999\n",
         kDefaultLinkTimeoutMs, " is no number from 100 to 3600000"},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        const std::string strPath =
            Dir.Path() + "/NetBlock-" + std::to_string(&Case - kCases) + ".ini";
        if (Case.szText != nullptr)
            std::ofstream(strPath) << Case.szText;
        std::string strProblem = "left over";
        EXPECT_EQ(ReadLinkTimeoutMs(strPath, strProblem), Case.nTimeoutMs);
        if (*Case.szProblem == '\0')
            EXPECT_EQ(strProblem, "");
        else
        {
            EXPECT_EQ(strProblem.rfind(strPath, 0), 0u) << strProblem;
            EXPECT_NE(strProblem.find(Case.szProblem), std::string::npos) << strProblem;
        }
    }
}
} // namespace
