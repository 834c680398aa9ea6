// The files the launch server keeps for itself: written without following
// anything planted in the way, read back only when nobody else could have
// written them, and the failure record and output tail stored in them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/FailureRecord.h"
#include "launchserver/LaunchServerFixture.h"
#include "launchserver/LogCapture.h"
#include "launchserver/OutputTail.h"
#include "launchserver/TrustedFile.h"
#include "support/launchserver/PlantedFile.h"

#include <fcntl.h>

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;

namespace
{
// Returns the permission bits, including the setuid, setgid and sticky bits, of the path itself
// without following a link. It returns 0 when lstat fails.
mode_t ModeOf(const std::string& strPath)
{
    struct stat info
    {
    };
    return ::lstat(strPath.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(TrustedFileTest, WritingReplacesAPlantedLinkInsteadOfWritingThroughIt)
{
    CTempDir tempDir;
    const std::string strVictim = tempDir.Write("victim", "precious\n");
    const std::string strPath = tempDir.File("LaunchServer.run");
    // The run file's path is made a link to the victim before the write, so a write that opened
    // the path normally would overwrite "precious".
    ASSERT_EQ(::symlink(strVictim.c_str(), strPath.c_str()), 0);
    std::string strError;
    ASSERT_TRUE(WriteTrustedFile(strPath, "pid=42\n", 0600, strError)) << strError;
    EXPECT_EQ(ReadWholeFile(strVictim), "precious\n");
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(strPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ModeOf(strPath), 0600u);
    EXPECT_EQ(ReadWholeFile(strPath), "pid=42\n");
    // Nothing temporary is left beside it.
    std::size_t nEntries = 0;
    // After the write, the directory should hold only the victim and the new regular file, so a
    // count of 2 means no temporary file was left behind.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tempDir.Path()))
        ++nEntries;
    EXPECT_EQ(nEntries, 2u);

    // Rewriting the existing file with a new mode must change its mode from 0600 to 0644, not keep
    // the old one.
    ASSERT_TRUE(WriteTrustedFile(strPath, "pid=43\n", 0644, strError)) << strError;
    EXPECT_EQ(ModeOf(strPath), 0644u) << "the mode is set whatever the umask";
    // Writing into a folder that does not exist fails, and the error names the path.
    EXPECT_FALSE(WriteTrustedFile(tempDir.File("no-such-dir/x.run"), "", 0600, strError));
    EXPECT_NE(strError.find("no-such-dir/x.run"), std::string::npos) << strError;
}

// Only write permission for the group or for others causes a refusal, which is why 0644 is read
// while 0664 and 0646 are refused. The reason quotes the mode as four octal digits.
TEST(TrustedFileTest, ReadingRefusesWhatAnotherUserCouldHaveWritten)
{
    CTempDir tempDir;
    const std::string strText = "pid=42\n";
    const struct
    {
        const char* szName;
        mode_t nMode; // 0: made some other way below
        ETrustedRead nExpected;
        const char* szWhy;
    } kCases[] = {
        {"Private", 0600, ETrustedRead::Read, ""},
        {"ReadableByAll", 0644, ETrustedRead::Read, ""},
        {"GroupWritable", 0664, ETrustedRead::Refused, "is writable by its group (mode 0664)"},
        {"WorldWritable", 0646, ETrustedRead::Refused, "is writable by others (mode 0646)"},
        {"Directory", 0, ETrustedRead::Refused, "is not a regular file"},
        {"Fifo", 0, ETrustedRead::Refused, "is not a regular file"},
        {"Missing", 0, ETrustedRead::Missing, ""},
        {"TooLong", 0, ETrustedRead::TooLong, "is longer than 16 bytes"},
    };
    // All cases share one temporary directory, and each case uses its own name as the file name.
    for (const auto& testCase : kCases)
    {
        const std::string strPath = tempDir.File(testCase.szName);
        if (testCase.nMode != 0)
        {
            tempDir.Write(testCase.szName, strText);
            ASSERT_EQ(::chmod(strPath.c_str(), testCase.nMode), 0);
        }
        else if (std::string(testCase.szName) == "Directory")
            ASSERT_EQ(::mkdir(strPath.c_str(), 0700), 0);
        else if (std::string(testCase.szName) == "Fifo")
            ASSERT_EQ(::mkfifo(strPath.c_str(), 0600), 0);
        else if (std::string(testCase.szName) == "TooLong")
            tempDir.Write(testCase.szName, std::string(17, 'x'));
        std::string strRead;
        std::string strWhy;
        EXPECT_EQ(ReadTrustedFile(strPath, 16, strRead, strWhy), testCase.nExpected)
            << testCase.szName << ": " << strWhy;
        // Read and Missing both leave strWhy empty. Every result other than Read must also leave
        // strRead empty.
        EXPECT_EQ(strWhy, testCase.szWhy) << testCase.szName;
        EXPECT_EQ(strRead, testCase.nExpected == ETrustedRead::Read ? strText : "")
            << testCase.szName;
    }
}

TEST(TrustedFileTest, PlantedFilesAreRefusedNamingWhatIsWrong)
{
    for (EPlanting nPlanting :
         {EPlanting::WritableByOthers, EPlanting::SymbolicLink, EPlanting::OtherOwner})
    {
        CTempDir tempDir;
        const std::string strPath = tempDir.File("planted");
        // PlantFile returns an empty string when the planting could be made. Otherwise the
        // returned reason is printed and that planting is skipped, not counted as a failure.
        const std::string strWhyNot = PlantFile(strPath, "pid=42\n", nPlanting);
        if (!strWhyNot.empty())
        {
            std::cout << "not tried: " << GetPlantingComplaint(nPlanting) << ": " << strWhyNot
                      << "\n";
            continue;
        }
        std::string strRead;
        std::string strWhy;
        EXPECT_EQ(ReadTrustedFile(strPath, 4096, strRead, strWhy), ETrustedRead::Refused);
        // The reason must contain the complaint that GetPlantingComplaint gives for this kind of
        // planting.
        EXPECT_NE(strWhy.find(GetPlantingComplaint(nPlanting)), std::string::npos) << strWhy;
        EXPECT_EQ(strRead, "");
    }
}

TEST(TrustedFileTest, OwnerIsNamedWithTheUid)
{
    // A uid that has a user name is shown as "name (uid N)", and a uid with no name found is shown
    // as "uid N" alone.
    EXPECT_EQ(DescribeUser(0), "root (uid 0)");
    EXPECT_EQ(DescribeUser(4000123), "uid 4000123");
}

// ---------------------------------------------------------------------------
// The failure record

tagFailureRecord SampleFailure()
{
    tagFailureRecord record;
    record.strCause = "readiness check failed: port 8101 not accepting after 30000 ms";
    record.nAtMs = 1767349872345;
    record.strExit = "SIGSEGV";
    record.strCheck = "nothing accepted on 127.0.0.1 port 8101";
    // The output holds newlines, a backslash, a control byte and a tab, so the round trip
    // exercises each escape the format needs to store multi-line output on one key=value line.
    record.strOutput = "line one\nback\\slash \x01 and tab\there\nlast line";
    record.nTry = 3;
    return record;
}

TEST(FailureRecordTest, WhatIsWrittenReadsBackTheSame)
{
    const tagFailureRecord written = SampleFailure();
    tagFailureRecord read;
    std::string strWhy;
    // All six fields must survive the round trip, including strOutput with its escapes.
    ASSERT_TRUE(ParseFailureRecord(FormatFailureRecord(written), read, strWhy)) << strWhy;
    EXPECT_EQ(read.strCause, written.strCause);
    EXPECT_EQ(read.nAtMs, written.nAtMs);
    EXPECT_EQ(read.strExit, written.strExit);
    EXPECT_EQ(read.strCheck, written.strCheck);
    EXPECT_EQ(read.strOutput, written.strOutput);
    EXPECT_EQ(read.nTry, written.nTry);
}

TEST(FailureRecordTest, AnythingElseIsRefusedWithTheReason)
{
    const std::string strGood = FormatFailureRecord(SampleFailure());
    const struct
    {
        const char* szName;
        std::string strText;
        const char* szWhy;
    } kCases[] = {
        {"Empty", "", "version \"\" is not 1"},
        {"Garbage",
         "\x7f"
         "ELF\n",
         "not key=value lines"},
        {"NoFinalNewline", "version=1", "not key=value lines"},
        {"BadEscape", Replace(strGood, "\\\\", "\\q"), "not key=value lines"},
        {"OtherVersion", Replace(strGood, "version=1", "version=2"), "version \"2\" is not 1"},
        {"NoCause", Replace(strGood, "cause=", "kause="), "cause is missing or not one line"},
        {"CauseOfTwoLines", Replace(strGood, "cause=", "cause=a\\n"),
         "cause is missing or not one line"},
        {"NegativeTime", Replace(strGood, "at=", "at=-"), "is not a time in ms"},
        {"HugeTime", Replace(strGood, "at=1767349872345", "at=99999999999999999999"),
         "is not a time in ms"},
        {"TryZero", Replace(strGood, "try=3", "try=0"), "try \"0\" is not a count"},
    };
    for (const auto& testCase : kCases)
    {
        tagFailureRecord record;
        std::string strWhy;
        EXPECT_FALSE(ParseFailureRecord(testCase.strText, record, strWhy)) << testCase.szName;
        EXPECT_NE(strWhy.find(testCase.szWhy), std::string::npos)
            << testCase.szName << ": " << strWhy;
        // A refused parse must leave the record unset, so a caller never acts on a half-filled
        // record.
        EXPECT_FALSE(record.IsSet()) << testCase.szName;
    }
}

TEST(FailureRecordTest, FileSitsBesideTheRunFile)
{
    const struct
    {
        const char* szRunFile;
        const char* szExpected;
    } kCases[] = {
        {"/run/quillmoor-launchserver-Store/LaunchServer-Store.run",
         "/run/quillmoor-launchserver-Store/LaunchServer-Store.failure"},
        {"Store.pid", "Store.pid.failure"},
        {"/var/run.d/store", "/var/run.d/store.failure"},
        {"/var/.run", "/var/.run.failure"},
        {"", ""},
    };
    // A trailing ".run" is replaced by ".failure", and any other name has ".failure" appended. A
    // ".run" that is part of a folder name, or that makes up a whole hidden name like "/var/.run",
    // is not replaced. An empty run file name gives an empty result.
    for (const auto& testCase : kCases)
        EXPECT_EQ(GetFailureFile(testCase.szRunFile), testCase.szExpected) << testCase.szRunFile;
}

TEST(FailureRecordTest, UnusableFilesAreIgnoredWithALogLine)
{
    // The capture starts at Debug level, so the empty log after the good cases shows that a
    // successful save, a successful load and a missing file write nothing at any level.
    CLaunchLogCapture log;
    CTempDir tempDir;
    const std::string strPath = tempDir.File("LaunchServer.failure");
    std::string strError;
    ASSERT_TRUE(SaveFailureRecord(strPath, SampleFailure(), strError)) << strError;
    EXPECT_EQ(ModeOf(strPath), 0600u);
    EXPECT_EQ(LoadFailureRecord(strPath).strCause, SampleFailure().strCause);
    EXPECT_FALSE(LoadFailureRecord(tempDir.File("none")).IsSet());
    EXPECT_EQ(log.Text(), "");

    // A file holding only a cause line fails on the missing version, and the log line quotes that
    // reason.
    tempDir.Write("LaunchServer.failure", "cause=x\n");
    EXPECT_FALSE(LoadFailureRecord(strPath).IsSet());
    EXPECT_TRUE(log.Contains(strPath + ": not a failure record (version \"\" is not 1); ignored"))
        << log.Text();
    ::unlink(strPath.c_str());
    // A symbolic link to a valid record is ignored, and it gets its own log wording.
    ASSERT_EQ(PlantFile(strPath, FormatFailureRecord(SampleFailure()), EPlanting::SymbolicLink),
              "");
    EXPECT_FALSE(LoadFailureRecord(strPath).IsSet());
    EXPECT_TRUE(log.Contains(strPath + ": is a symbolic link; the last failure in it is ignored"))
        << log.Text();
}

// ---------------------------------------------------------------------------
// The last lines of the Output file

TEST(OutputTailTest, OnlyWhatThisTryWroteAndOnlyWholeLines)
{
    CTempDir tempDir;
    const std::string strEarlier = "an earlier run\n";
    // nFrom is where this try's output begins, after the earlier run's line. The three lines after
    // it take 19 bytes.
    const std::string strPath = tempDir.Write("server.log", strEarlier + "first\nsecond\nthird\n");
    const int hFile = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hFile, 0);
    const off_t nFrom = static_cast<off_t>(strEarlier.size());
    const struct
    {
        off_t nFrom;
        std::size_t nMax;
        const char* szExpected;
    } kCases[] = {
        {nFrom, 4096, "first\nsecond\nthird"},
        {0, 4096, "an earlier run\nfirst\nsecond\nthird"},
        {nFrom, 14, "second\nthird"}, // cut inside "first"
        {nFrom, 13, "second\nthird"}, // cut right where "second" starts
        {nFrom, 12, "third"},         // cut inside "second"
        {nFrom, 3, ""},               // no whole line fits
        {nFrom + 100, 4096, ""},      // nothing written since
        {nFrom, 0, ""},
    };
    for (const auto& testCase : kCases)
        EXPECT_EQ(ReadOutputTail(hFile, testCase.nFrom, testCase.nMax), testCase.szExpected)
            << testCase.nFrom << " " << testCase.nMax;
    ::close(hFile);
    // Both of these calls use the two-argument form. A descriptor of -1 and a descriptor opened
    // only for writing both give an empty tail instead of an error.
    EXPECT_EQ(ReadOutputTail(-1, 0), "");
    const int hWriteOnly = ::open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(ReadOutputTail(hWriteOnly, 0), "");
    ::close(hWriteOnly);
}
} // namespace
