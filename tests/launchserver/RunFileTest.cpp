// The run file and the /proc reading it rests on: what is accepted, what is
// refused and why, and that a reader never sees half a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/LaunchServerFixture.h"
#include "launchserver/ProcessStat.h"
#include "launchserver/RunFile.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;

namespace
{
// Twenty fields after the name: state, ppid, pgrp, ... starttime is the last.
std::string StatLine(const std::string& strName, const std::string& strGroup,
                     const std::string& strStartTime)
{
    // Builds a line shaped like /proc/PID/stat, with strGroup as the fifth field and strStartTime
    // as the twenty-second, followed by three more fields. The name is wrapped in parentheses the
    // way the kernel does it, so the cases below can put ")" and blanks inside the name.
    return "4242 (" + strName + ") S 1 " + strGroup +
           " 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + strStartTime +
           " 123456 789 18446744073709551615\n";
}

// The NameWithParenthesesAndBlanks case is the reason for the test. Its stat line reads "4242 (a)
// S 1 2 3 (b) S 1 77 ...". Counting fields from the first ")" would give group 2, while counting
// from the last ")" gives the expected group 77 and start time 5.
TEST(ProcessStatTest, FieldsAreCountedFromTheLastParenthesis)
{
    // nGroup and nStartTime are compared only for valid cases, so the refused cases leave them at
    // 0.
    const struct
    {
        const char* szName;
        std::string strText;
        bool bValid;
        pid_t nGroup;
        uint64_t nStartTime;
    } kCases[] = {
        {"Plain", StatLine("server", "4242", "987654"), true, 4242, 987654},
        {"NameWithParenthesesAndBlanks", StatLine("a) S 1 2 3 (b", "77", "5"), true, 77, 5},
        {"NoParenthesis", "4242 server S 1 4242", false, 0, 0},
        {"TooFewFields", "4242 (server) S 1 4242 4242 0\n", false, 0, 0},
        {"StartTimeNotANumber", StatLine("server", "4242", "12x"), false, 0, 0},
        {"NegativeGroup", StatLine("server", "-4242", "12"), false, 0, 0},
        {"Empty", "", false, 0, 0},
    };
    // ASSERT_EQ ends the test at the first case whose validity is wrong, because checking the
    // fields of a wrongly accepted or refused parse would tell nothing more.
    for (const auto& testCase : kCases)
    {
        tagProcessStat stat;
        ASSERT_EQ(ParseProcessStat(testCase.strText, stat), testCase.bValid) << testCase.szName;
        if (testCase.bValid)
        {
            // Every valid case expects state 'S', because StatLine always writes "S" right after
            // the name.
            EXPECT_EQ(stat.cState, 'S') << testCase.szName;
            EXPECT_EQ(stat.nGroup, testCase.nGroup) << testCase.szName;
            EXPECT_EQ(stat.nStartTime, testCase.nStartTime) << testCase.szName;
        }
    }
}

// The test process reads its own stat. The same pid with a start time one tick later must not
// count as the same live process, which is what tells a reused pid apart from the recorded one.
// Pid 0 must fail to read.
TEST(ProcessStatTest, OwnProcessIsFoundAndAnotherStartTimeIsNotTheSameProcess)
{
    tagProcessStat stat;
    ASSERT_TRUE(ReadProcessStat(::getpid(), stat));
    EXPECT_EQ(stat.nGroup, ::getpgrp());
    EXPECT_TRUE(IsSameLiveProcess({::getpid(), stat.nStartTime}));
    EXPECT_FALSE(IsSameLiveProcess({::getpid(), stat.nStartTime + 1}));
    EXPECT_FALSE(ReadProcessStat(0, stat));
    EXPECT_FALSE(ReadBootId().empty());
}

tagRunRecord SampleRecord()
{
    // The server's pid and its group id are equal, and the owner differs in both pid and start
    // time, so a swapped field shows up in the round trip.
    tagRunRecord record;
    record.Server = {31337, 123456789};
    record.nGroup = 31337;
    record.Owner = {31000, 123000000};
    record.strBootId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    return record;
}

TEST(RunRecordTest, WhatIsWrittenReadsBackTheSame)
{
    // Bit 1 of nFlags sets bClosing and bit 2 sets bReady, so the values 0 to 3 cover all four
    // combinations of the two flags.
    for (const int nFlags : {0, 1, 2, 3})
    {
        const bool bClosing = (nFlags & 1) != 0;
        const bool bReady = (nFlags & 2) != 0;
        tagRunRecord written = SampleRecord();
        written.bClosing = bClosing;
        written.bReady = bReady;
        tagRunRecord read;
        std::string strWhy;
        ASSERT_TRUE(ParseRunRecord(FormatRunRecord(written), read, strWhy)) << strWhy;
        EXPECT_EQ(read.Server.nPid, written.Server.nPid);
        EXPECT_EQ(read.Server.nStartTime, written.Server.nStartTime);
        EXPECT_EQ(read.nGroup, written.nGroup);
        EXPECT_EQ(read.Owner.nPid, written.Owner.nPid);
        EXPECT_EQ(read.Owner.nStartTime, written.Owner.nStartTime);
        EXPECT_EQ(read.strBootId, written.strBootId);
        EXPECT_EQ(read.bClosing, bClosing);
        EXPECT_EQ(read.bReady, bReady);
    }
}

TEST(RunRecordTest, AnythingElseIsRefusedWithTheReason)
{
    // Each refused case starts from this valid text and appends, removes or replaces one line. The
    // expected reason only has to appear somewhere in strWhy.
    const std::string strValid = FormatRunRecord(SampleRecord());
    const struct
    {
        const char* szName;
        std::string strText;
        const char* szWhy;
    } kCases[] = {
        {"Empty", "", "pid is missing"},
        {"Prose", "the server is running\n", "line 1 is not one of its key=value lines"},
        {"UnknownKey", strValid + "colour=blue\n", "is not one of its key=value lines"},
        {"Twice", strValid + "pid=31337\n", "pid is given twice"},
        {"NoOwner", Replace(strValid, "owner=31000\n", ""), "owner is missing"},
        {"PidOne", Replace(strValid, "pid=31337", "pid=1"),
         "pid \"1\" is not a process id above 1"},
        {"PidZero", Replace(strValid, "pid=31337", "pid=0"),
         "pid \"0\" is not a process id above 1"},
        {"NegativePid", Replace(strValid, "pid=31337", "pid=-31337"),
         "is not a process id above 1"},
        {"PidBeyondPidMax", Replace(strValid, "pid=31337", "pid=99999999"),
         "is not a process id above 1"},
        {"GroupOne", Replace(strValid, "pgid=31337", "pgid=1"),
         "pgid \"1\" is not a process group id"},
        {"BlankInPid", Replace(strValid, "pid=31337", "pid= 31337"), "is not a process id above 1"},
        {"StartTimeText", Replace(strValid, "starttime=123456789", "starttime=soon"),
         "starttime \"soon\" is not"},
        {"StartTimeHuge",
         Replace(strValid, "starttime=123456789", "starttime=99999999999999999999999"),
         "is not a number"},
        {"BadBootId", Replace(strValid, "bootid=0f1e", "bootid=XY"), "is not a boot id"},
        {"ClosingNotOne", strValid + "closing=yes\n", "closing \"yes\" is not 1"},
        {"ReadyNotOne", strValid + "ready=0\n", "ready \"0\" is not 1"},
    };
    for (const auto& testCase : kCases)
    {
        // If FormatRunRecord ever stops writing the exact text a Replace looks for (such as
        // "pid=31337"), the case would equal strValid and pass without testing anything. This
        // guard turns that into a failure.
        ASSERT_NE(testCase.strText, strValid) << testCase.szName << ": the case changes nothing";
        tagRunRecord record;
        std::string strWhy;
        EXPECT_FALSE(ParseRunRecord(testCase.strText, record, strWhy)) << testCase.szName;
        EXPECT_NE(strWhy.find(testCase.szWhy), std::string::npos)
            << testCase.szName << ": " << strWhy;
    }
}

TEST(RunRecordTest, CommentsAndWindowsLineEndsAreAccepted)
{
    // A leading "#" line and CRLF line ends are both added to otherwise valid text. Comparing the
    // boot id afterwards shows the "\r" was stripped instead of being kept in the last field.
    std::string strText = "# written by hand\r\n";
    for (char c : FormatRunRecord(SampleRecord()))
        strText += c == '\n' ? std::string("\r\n") : std::string(1, c);
    tagRunRecord record;
    std::string strWhy;
    ASSERT_TRUE(ParseRunRecord(strText, record, strWhy)) << strWhy;
    EXPECT_EQ(record.strBootId, SampleRecord().strBootId);
}

class RunFileTest : public ::testing::Test
{
protected:
    // Every read in this fixture goes to the same path inside the fixture's own temporary
    // directory.
    ERunFileRead Read(tagRunRecord& record, std::string& strWhy)
    {
        return ReadRunFile(m_strPath, record, strWhy);
    }

    CTempDir m_TempDir;
    // m_strPath is declared after m_TempDir, so its initializer runs only once the directory
    // object is built.
    std::string m_strPath = m_TempDir.File("server.run");
};

TEST_F(RunFileTest, WrittenByRenameAndRemoved)
{
    std::string strError;
    ASSERT_TRUE(WriteRunFile(m_strPath, SampleRecord(), strError)) << strError;
    // Exactly one entry in the directory means the file was written beside the run file and then
    // renamed onto it, with nothing left over.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_TempDir.Path()),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file was left behind";
    // A second write replaces the first as a whole.
    tagRunRecord second = SampleRecord();
    // Only the pid changes, so reading back 4242 proves that the second write replaced the whole
    // file.
    second.Server.nPid = 4242;
    ASSERT_TRUE(WriteRunFile(m_strPath, second, strError)) << strError;
    tagRunRecord record;
    std::string strWhy;
    ASSERT_EQ(Read(record, strWhy), ERunFileRead::Valid) << strWhy;
    EXPECT_EQ(record.Server.nPid, 4242);

    ASSERT_TRUE(RemoveRunFile(m_strPath, strError)) << strError;
    EXPECT_EQ(Read(record, strWhy), ERunFileRead::Missing);
    // A second removal of a file that is already gone still reports success.
    EXPECT_TRUE(RemoveRunFile(m_strPath, strError)) << "removing what is not there is no error";
}

TEST_F(RunFileTest, WriteIntoAMissingFolderSaysWhere)
{
    std::string strError;
    EXPECT_FALSE(WriteRunFile(m_TempDir.File("no/such/folder.run"), SampleRecord(), strError));
    // The error names the full path that could not be written.
    EXPECT_NE(strError.find(m_TempDir.File("no/such/folder.run")), std::string::npos) << strError;
}

TEST_F(RunFileTest, WhatIsNotARunFileIsSaidSo)
{
    tagRunRecord record;
    std::string strWhy;

    // 5000 bytes is over the 4096-byte limit, so this is read as Invalid, and the reason names the
    // limit.
    WriteWholeFile(m_strPath, std::string(5000, 'x'));
    EXPECT_EQ(Read(record, strWhy), ERunFileRead::Invalid);
    EXPECT_NE(strWhy.find("longer than 4096 bytes"), std::string::npos) << strWhy;

    ::unlink(m_strPath.c_str());
    // The link points at a file that does not exist. Following the link would report Missing, so
    // Refused shows that the link itself is judged.
    ASSERT_EQ(::symlink(m_TempDir.File("elsewhere").c_str(), m_strPath.c_str()), 0);
    EXPECT_EQ(Read(record, strWhy), ERunFileRead::Refused) << "a symbolic link is not followed";
    EXPECT_EQ(strWhy, "is a symbolic link");

    ::unlink(m_strPath.c_str());
    // A directory at the path is refused on read, and RemoveRunFile fails on it with an error
    // naming the path.
    ASSERT_EQ(::mkdir(m_strPath.c_str(), 0700), 0);
    EXPECT_EQ(Read(record, strWhy), ERunFileRead::Refused);
    EXPECT_EQ(strWhy, "is not a regular file");
    std::string strError;
    EXPECT_FALSE(RemoveRunFile(m_strPath, strError));
    EXPECT_NE(strError.find(m_strPath), std::string::npos) << strError;
}
} // namespace
