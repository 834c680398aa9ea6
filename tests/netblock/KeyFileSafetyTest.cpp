// Who may swap a key: the rule for key folders and public key files, by owner
// and mode, for a node run by an ordinary user and by root.
#include <gtest/gtest.h>

#include "netblock/KeyFileSafety.h"

using namespace quillmoor::netblock;

namespace
{
struct tagRiskCase
{
    EKeyPathKind nKind;
    uint32_t nOwner;
    uint32_t nMode;
    uint32_t nOurUid;
    const char* szRisk; // part of the reason; null when safe
};

const tagRiskCase kCases[] = {
    {EKeyPathKind::Folder, 1000, 040700, 1000, nullptr},
    {EKeyPathKind::Folder, 1000, 040755, 1000, nullptr},
    {EKeyPathKind::Folder, 0, 040755, 1000, nullptr}, // a folder that root keeps for services
    {EKeyPathKind::Folder, 1000, 040775, 1000, "may be changed by other users (mode 0775)"},
    {EKeyPathKind::Folder, 1000, 040757, 1000, "(mode 0757)"},
    {EKeyPathKind::Folder, 0, 041777, 1000, "(mode 1777)"}, // sticky: others still add files
    {EKeyPathKind::Folder, 1001, 040700, 1000, "belongs to another user (uid 1001)"},
    {EKeyPathKind::Folder, 1000, 040755, 0, "belongs to another user (uid 1000)"},
    {EKeyPathKind::PublicKeyFile, 1000, 0100644, 1000, nullptr},
    {EKeyPathKind::PublicKeyFile, 0, 0100444, 1000, nullptr},
    {EKeyPathKind::PublicKeyFile, 1000, 0100664, 1000, "run chmod go-w keys/A.pub"},
    {EKeyPathKind::PublicKeyFile, 1000, 0100666, 1000, "who could put a key of their own in it"},
    {EKeyPathKind::PublicKeyFile, 1001, 0100644, 1000, "give it to uid 1000 or root (chown)"},
};

TEST(KeyFileSafety, OwnerAndModeDecide)
{
    for (const auto& Case : kCases)
    {
        const std::string strPath = Case.nKind == EKeyPathKind::Folder ? "keys" : "keys/A.pub";
        const std::string strRisk =
            FindKeyPathRisk(Case.nKind, strPath, Case.nOwner, Case.nMode, Case.nOurUid);
        const std::string strCase = strPath + " owner " + std::to_string(Case.nOwner) + " mode " +
                                    std::to_string(Case.nMode) + ": " + strRisk;
        if (Case.szRisk == nullptr)
        {
            EXPECT_EQ(strRisk, "") << strCase;
            continue;
        }
        EXPECT_NE(strRisk.find(Case.szRisk), std::string::npos) << strCase;
        EXPECT_NE(strRisk.find(strPath + " "), std::string::npos) << strCase;
        EXPECT_NE(strRisk.find("refusing to use it"), std::string::npos) << strCase;
    }
}
} // namespace
