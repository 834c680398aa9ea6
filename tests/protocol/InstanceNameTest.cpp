// Instance names choose the blocks and the hand-over socket that a launcher and
// its tools share; the default must stay the one set every launcher used before.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/InstanceHandover.h"
#include "platform/SharedMemory.h"
#include "protocol/InstanceName.h"
#include "protocol/ProgressBlock.h"
#include "protocol/StartStateBlock.h"

using namespace quillmoor::protocol;

namespace
{
// Accepted names are 1 to 32 characters from letters, digits, '-' and '_'. For a rejected name the
// text names the first bad byte: printable ones as themselves, others as \x plus two lowercase hex
// digits. So "caf\xc3\xa9" reports only \xc3.
TEST(InstanceName, AcceptsLettersDigitsDashUnderscoreUpTo32)
{
    struct tagCase
    {
        std::string strName;
        const char* szWhy; // null: a name
    };
    const tagCase kCases[] = {
        {"staging", nullptr},
        {"Test-2_b", nullptr},
        {"0", nullptr},
        {"-", nullptr},
        {"uid1000", nullptr},
        {std::string(32, 'z'), nullptr},
        {"", "it is empty"},
        {std::string(33, 'z'), "it has 33 characters"},
        {"a.b", "it holds '.'"},
        {"a/b", "it holds '/'"},
        {"a b", "it holds ' '"},
        {"a\\b", "it holds '\\'"},
        {"tab\there", "it holds '\\x09'"},
        {"nul" + std::string(1, '\0'), "it holds '\\x00'"},
        {"caf\xc3\xa9", "it holds '\\xc3'"},
        {"a+b", "it holds '+'"},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE("'" + Case.strName + "'");
        // An empty result means the name is accepted.
        EXPECT_EQ(CheckInstanceName(Case.strName), Case.szWhy == nullptr ? "" : Case.szWhy);
    }
}

// An empty instance gives the unsuffixed names. The socket name is the stem, a '.', then the
// number passed in.
TEST(InstanceName, WithoutANameEveryNameIsTheMachinesOneSet)
{
    const tagInstanceNames Names = GetInstanceNames({});
    EXPECT_EQ(Names.strInstance, "");
    EXPECT_EQ(Names.strInstanceBlock, "Global\\_Quillmoor");
    EXPECT_EQ(Names.strStartStateBlock, kStartStateBlockName);
    EXPECT_EQ(Names.strProgressBlock, kProgressBlockName);
    EXPECT_EQ(Names.strHandOverStem, kHandOverSocketStem);
    EXPECT_EQ(HandOverSocketName(4321, Names.strHandOverStem), "Quillmoor.4321");
}

// The instance joins each name after a '-', which is not the '_' or '.' used elsewhere in these
// names.
TEST(InstanceName, ANameGoesIntoEveryBlockAndTheSocket)
{
    const tagInstanceNames Names = GetInstanceNames("staging");
    EXPECT_EQ(Names.strInstance, "staging");
    EXPECT_EQ(SharedMemoryPosixName(Names.strInstanceBlock), "/_Quillmoor-staging");
    EXPECT_EQ(SharedMemoryPosixName(Names.strStartStateBlock), "/_Quillmoor_StartState-staging");
    EXPECT_EQ(SharedMemoryPosixName(Names.strProgressBlock), "/_Quillmoor_Progress-staging");
    EXPECT_EQ(HandOverSocketName(4321, Names.strHandOverStem), "Quillmoor-staging.4321");
}

// No name, with or without its per-user form, may be another instance's: a
// copy would defer to, or a reader show, a launcher of another group.
TEST(InstanceName, NoTwoInstancesShareABlockOrSocket)
{
    // Names chosen to collide under a careless scheme. "uid0" and "uid1000" look like the per-user
    // suffix. "StartState" and "_StartState" look like another block's name. A 32-character name
    // tests the longest case.
    const std::vector<std::string> Instances = {
        "",  "a",   "uid0", "uid1000",           "Progress", "StartState", "_StartState",
        "-", "a-b", "a_b",  std::string(32, '9')};
    std::set<std::string> Seen;
    // Each instance adds 3 blocks times 3 names (fixed, uid 0, uid 1000), plus 2 sockets, for 11.
    // Any collision leaves the set smaller than this count.
    size_t nExpected = 0;
    for (const std::string& strInstance : Instances)
    {
        // The empty instance is kept although CheckInstanceName refuses it, since it selects the
        // default set.
        if (!strInstance.empty() && !CheckInstanceName(strInstance).empty())
            continue; // not a name: cannot come to be used
        const tagInstanceNames Names = GetInstanceNames(strInstance);
        for (const std::string& strBlock :
             {Names.strInstanceBlock, Names.strStartStateBlock, Names.strProgressBlock})
        {
            const std::string strPosix = SharedMemoryPosixName(strBlock);
            ASSERT_FALSE(strPosix.empty()) << strBlock;
            for (const uint32_t nUser : {0u, 1000u})
                Seen.insert(SharedMemoryPosixName(PerUserSharedMemoryName(strBlock, nUser)));
            Seen.insert(strPosix);
            nExpected += 3;
        }
        // The "@" prefix keeps socket names apart from block names, which start with "/", in the
        // one set.
        Seen.insert("@" + HandOverSocketName(1000, Names.strHandOverStem));
        Seen.insert("@" + HandOverSocketName(0, Names.strHandOverStem));
        nExpected += 2;
    }
    EXPECT_EQ(Seen.size(), nExpected);
}

// A given option overrides the variable, even a bad or empty one. An empty option or an empty set
// variable is refused. The error names its source, quotes the value and shows a newline as \x0a.
TEST(InstanceName, TheOptionWinsOverTheVariableAndABadOneIsNamed)
{
    struct tagCase
    {
        bool bOption;
        std::string strOption;
        const char* szVariable;
        const char* szInstance; // null: refused
        const char* szMentions;
    };
    const tagCase kCases[] = {
        {false, "", nullptr, "", ""},
        {false, "", "staging", "staging", ""},
        {true, "test", "staging", "test", ""},
        {true, "test", "bad.name", "test", ""},
        {true, "test", "", "test", ""},
        {false, "", "", nullptr, "QUILLMOOR_INSTANCE: '' is not an instance name (it is empty)"},
        {false, "", "a.b", nullptr, "QUILLMOOR_INSTANCE: 'a.b' is not an instance name"},
        {true, "", "staging", nullptr, "--instance: '' is not an instance name (it is empty)"},
        {true, "x y", nullptr, nullptr, "--instance: 'x y' is not an instance name (it holds ' ')"},
        {true, "line\nbreak", nullptr, nullptr, "'line\\x0abreak'"},
    };
    for (const tagCase& Case : kCases)
    {
        SCOPED_TRACE(std::string(Case.bOption ? "--instance " + Case.strOption : "no option") +
                     ", variable " + (Case.szVariable != nullptr ? Case.szVariable : "unset"));
        // Starts non-empty so the expected "" on refusal shows the output is cleared, not left as
        // it was.
        std::string strInstance = "left over";
        std::string strError;
        const bool bOk = ResolveInstanceName(Case.bOption, Case.strOption, Case.szVariable,
                                             strInstance, strError);
        ASSERT_EQ(bOk, Case.szInstance != nullptr) << strError;
        if (bOk)
            EXPECT_EQ(strInstance, Case.szInstance);
        else
        {
            EXPECT_EQ(strInstance, "");
            EXPECT_NE(strError.find(Case.szMentions), std::string::npos) << strError;
        }
    }
}
} // namespace
