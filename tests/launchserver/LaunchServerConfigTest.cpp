/*
 * Unit tests for LoadLaunchServerConfig and the helpers beside it. Each fixture test writes INI
 * text into a temporary folder through Load, which parses it into one shared tagLaunchServerConfig
 * and fills the error and warning lists. The tests then compare fields, or match messages by their
 * text, which begins with the file's path. CRuntimeDirectory swaps the RUNTIME_DIRECTORY variable
 * around the cases that depend on it. Plain TESTs cover GetRetryDelay and ParseSignalName without
 * any file.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/LaunchServerConfig.h"
#include "launchserver/LaunchServerFixture.h"
#include "support/DeepFolder.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;

namespace
{
// A complete, valid file; cases change one thing in it.
std::string ValidIni(const std::string& strDirectory)
{
    return "[Network]\n"
           "BlockDllName=libquillmoor-netblock.so\n"
           "ServerName=Store\n"
           "GroupName=Zone1\n"
           "[Server]\n"
           "Command=/bin/sleep 100\n"
           "WorkingDirectory=" +
           strDirectory +
           "\n"
           "[Ready]\n"
           "Check=tcp\n"
           "Port=8101\n";
}

// Fixture giving each test its own temporary folder, a file path in it, and the containers
// LoadLaunchServerConfig fills.
class LaunchServerConfigTest : public ::testing::Test
{
protected:
    // Each call overwrites the one file m_strFile and loads it into the same members, so repeated
    // calls in one test reuse m_Config and the lists.
    bool Load(const std::string& strText)
    {
        WriteWholeFile(m_strFile, strText);
        return LoadLaunchServerConfig(m_strFile, m_Config, m_Errors, m_Warnings);
    }

    // Joins the errors, one per line, for failure messages.
    std::string Errors() const
    {
        std::string strText;
        for (const std::string& strError : m_Errors)
            strText += strError + "\n";
        return strText;
    }

    // Declared before m_strFile, whose initializer calls m_TempDir.File, so the folder is
    // constructed by then; swapping the two would use it before construction.
    CTempDir m_TempDir;
    std::string m_strFile = m_TempDir.File("LaunchServer.ini");
    tagLaunchServerConfig m_Config;
    std::vector<std::string> m_Errors;
    std::vector<std::string> m_Warnings;
};

// Section and key names match in any case ([network], blockdllname), and so do values such as TCP
// and int. Numbers may be hexadecimal, so 0x100 reads as 256.
TEST_F(LaunchServerConfigTest, CompleteFileGivesEveryValue)
{
    const std::string strOutput = m_TempDir.File("server.log");
    ASSERT_TRUE(Load("; a comment\n"
                     "[network]\n"
                     "blockdllname=libquillmoor-netblock.so\n"
                     "ServerName=Gate\n"
                     "GroupName=Zone1\n"
                     "NotifyTimeout=30\n"
                     "[Server]\n"
                     "Command=\"/bin/sh\" -c 'exec sleep 100'\n"
                     "WorkingDirectory=" +
                     m_TempDir.Path() +
                     "\n"
                     "Output=" +
                     strOutput +
                     "\n"
                     "StartTimeout=0x100\n"
                     "StopSignal=int\n"
                     "StopTimeout=2500\n"
                     "StartRetries=2\n"
                     "RetryDelay=500\n"
                     "[Ready]\n"
                     "Check=TCP\n"
                     "Host=::1\n"
                     "Port=8102\n"
                     "Interval=15\n"
                     "[Log]\n"
                     "Level=Debug\n"))
        << Errors();
    EXPECT_EQ(m_Config.strBlockDllName, "libquillmoor-netblock.so");
    EXPECT_EQ(m_Config.strFullName, "Gate@Zone1");
    EXPECT_EQ(m_Config.nNotifyTimeout, 30);
    // Quotes group words and are removed: the double-quoted path and the single-quoted script each
    // become one argument.
    EXPECT_EQ(m_Config.Arguments, (std::vector<std::string>{"/bin/sh", "-c", "exec sleep 100"}));
    EXPECT_EQ(m_Config.strWorkingDirectory, m_TempDir.Path());
    EXPECT_EQ(m_Config.strOutput, strOutput);
    EXPECT_EQ(m_Config.nStartTimeout, 256);
    EXPECT_EQ(m_Config.nStopSignal, SIGINT);
    EXPECT_EQ(m_Config.nStopTimeout, 2500);
    EXPECT_EQ(m_Config.nStartRetries, 2);
    EXPECT_EQ(m_Config.nRetryDelay, 500);
    EXPECT_EQ(m_Config.nReadyCheck, EReadyCheck::TcpPort);
    EXPECT_EQ(m_Config.strReadyHost, "::1");
    EXPECT_EQ(m_Config.nReadyPort, 8102);
    EXPECT_EQ(m_Config.nReadyInterval, 15);
    EXPECT_EQ(m_Config.nLogLevel, ELogLevel::Debug);
    EXPECT_TRUE(m_Warnings.empty());
}

// Only the required keys are given. Every other field must come out at its default, and no [Ready]
// section means no readiness check.
TEST_F(LaunchServerConfigTest, DefaultsForOptionalKeys)
{
    ASSERT_TRUE(Load("[Network]\nBlockDllName=lib.so\nServerName=Store\nGroupName=Zone1\n"
                     "[Server]\nCommand=sleep 1\n"))
        << Errors();
    EXPECT_EQ(m_Config.strOutput, "");
    EXPECT_EQ(m_Config.strWorkingDirectory, "");
    EXPECT_EQ(m_Config.nStartTimeout, 30000);
    EXPECT_EQ(m_Config.nStopSignal, SIGTERM);
    EXPECT_EQ(m_Config.nStopTimeout, 10000);
    EXPECT_EQ(m_Config.nStartRetries, 0);
    EXPECT_EQ(m_Config.nRetryDelay, 1000);
    EXPECT_EQ(m_Config.nReadyCheck, EReadyCheck::None);
    EXPECT_EQ(m_Config.nNotifyTimeout, 600);
    EXPECT_EQ(m_Config.nLogLevel, ELogLevel::Info);
    // The default run file moves under RUNTIME_DIRECTORY when that is set, so its place beside the
    // configuration is checked only when the environment leaves the variable unset.
    if (std::getenv("RUNTIME_DIRECTORY") == nullptr)
    {
        EXPECT_EQ(m_Config.strRunFile, m_TempDir.File("LaunchServer.run"));
    }
}

// Sets RUNTIME_DIRECTORY for one case (unset for nullptr) and puts it back.
class CRuntimeDirectory
{
public:
    // Saves whether the variable existed, and its text, before changing it, because the destructor
    // must tell an unset variable from an empty one.
    explicit CRuntimeDirectory(const char* szValue)
    {
        const char* szOld = std::getenv("RUNTIME_DIRECTORY");
        m_bHadOld = szOld != nullptr;
        m_strOld = m_bHadOld ? szOld : "";
        if (szValue != nullptr)
            ::setenv("RUNTIME_DIRECTORY", szValue, 1);
        else
            ::unsetenv("RUNTIME_DIRECTORY");
    }
    // Restores the saved value, or unsets the variable if there was none, so later tests see the
    // environment they started with.
    ~CRuntimeDirectory()
    {
        if (m_bHadOld)
            ::setenv("RUNTIME_DIRECTORY", m_strOld.c_str(), 1);
        else
            ::unsetenv("RUNTIME_DIRECTORY");
    }
    // Not copyable: a copy would restore the variable a second time from its own saved state.
    CRuntimeDirectory(const CRuntimeDirectory&) = delete;
    CRuntimeDirectory& operator=(const CRuntimeDirectory&) = delete;

private:
    bool m_bHadOld;
    std::string m_strOld;
};

// The rows show the order of choice. A RunFile key wins, and a relative one is resolved from the
// configuration's folder. Otherwise the first entry of a colon-separated RUNTIME_DIRECTORY is used
// if it is absolute. Otherwise the run file goes beside the configuration.
TEST_F(LaunchServerConfigTest, RunFileGoesWhereTheKeyOrSystemdSays)
{
    const std::string strDir = m_TempDir.Path();
    // Both folders must exist, since a run file's folder is checked when the file is loaded.
    ASSERT_EQ(::mkdir((strDir + "/rt").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((strDir + "/state").c_str(), 0700), 0);
    const struct
    {
        const char* szName;
        std::string strKey;     // empty: no RunFile key
        std::string strRuntime; // RUNTIME_DIRECTORY, empty: unset
        std::string strExpected;
    } kCases[] = {
        {"BesideTheConfiguration", "", "", strDir + "/LaunchServer.run"},
        {"UnderSystemdsRuntimeDirectory", "", strDir + "/rt", strDir + "/rt/LaunchServer.run"},
        {"FirstOfSeveralRuntimeDirectories", "", strDir + "/rt:/run/other",
         strDir + "/rt/LaunchServer.run"},
        {"RelativeRuntimeDirectoryIgnored", "", "rt", strDir + "/LaunchServer.run"},
        {"RelativeKeyFromTheConfigurationsFolder", "state/ls.run", strDir + "/rt",
         strDir + "/state/ls.run"},
        {"AbsoluteKey", strDir + "/state/abs.run", "", strDir + "/state/abs.run"},
    };
    for (const auto& testCase : kCases)
    {
        // Built inside the loop so that each row's setting is undone before the next row sets its
        // own.
        CRuntimeDirectory runtime(testCase.strRuntime.empty() ? nullptr
                                                              : testCase.strRuntime.c_str());
        // A second [Server] header after the valid text adds RunFile to that section.
        const std::string strText =
            ValidIni(strDir) +
            (testCase.strKey.empty() ? "" : "[Server]\nRunFile=" + testCase.strKey + "\n");
        ASSERT_TRUE(Load(strText)) << testCase.szName << "\n" << Errors();
        EXPECT_EQ(m_Config.strRunFile, testCase.strExpected) << testCase.szName;
    }
}

// A final .ini, in any case, becomes .run. Any other name keeps its whole text and gains .run, as
// conf/store.cfg becomes conf/store.cfg.run.
TEST_F(LaunchServerConfigTest, DefaultRunFileIsNamedAfterTheConfiguration)
{
    // Unset, so the result lies in the configuration's own folder.
    CRuntimeDirectory runtime(nullptr);
    EXPECT_EQ(GetDefaultRunFile("/etc/quillmoor/LaunchServer-Store.ini"),
              "/etc/quillmoor/LaunchServer-Store.run");
    EXPECT_EQ(GetDefaultRunFile("STORE.INI"), "STORE.run");
    EXPECT_EQ(GetDefaultRunFile("conf/store.cfg"), "conf/store.cfg.run");
    EXPECT_EQ(GetDefaultRunFile("/ls.ini"), "/ls.run");
}

// RUNTIME_DIRECTORY points at a folder that does not exist, so the default run file cannot go
// there; the error says this is the default and names the key that overrides it.
TEST_F(LaunchServerConfigTest, DefaultRunFileInAMissingFolderSaysHowToChooseAnother)
{
    CRuntimeDirectory runtime((m_TempDir.Path() + "/gone").c_str());
    EXPECT_FALSE(Load(ValidIni(m_TempDir.Path())));
    ASSERT_EQ(m_Errors.size(), 1u) << Errors();
    EXPECT_EQ(m_Errors[0],
              m_strFile + ": [Server] RunFile: no such directory: " + m_TempDir.Path() +
                  "/gone (the default; set [Server] RunFile to a folder this user can write)");
}

TEST_F(LaunchServerConfigTest, ReadyCheckKindsReadTheirOwnKeys)
{
    // The tcp lines are removed so that each load can add a check kind with its own keys; Command
    // under [Ready] is separate from [Server] Command.
    const std::string strBase = Replace(ValidIni(m_TempDir.Path()), "Check=tcp\nPort=8101\n", "");
    ASSERT_TRUE(Load(strBase + "Check=command\nCommand=curl -fs http://127.0.0.1:8101/\n"))
        << Errors();
    EXPECT_EQ(m_Config.nReadyCheck, EReadyCheck::Command);
    EXPECT_EQ(m_Config.strReadyCommand, "curl -fs http://127.0.0.1:8101/");
    // Without an Interval key, the command check polls every 100 ms.
    EXPECT_EQ(m_Config.nReadyInterval, 100);
    ASSERT_TRUE(Load(strBase + "Check=delay\nDelay=1500\n")) << Errors();
    EXPECT_EQ(m_Config.nReadyCheck, EReadyCheck::Delay);
    EXPECT_EQ(m_Config.nReadyDelay, 1500);
    ASSERT_TRUE(Load(strBase + "Check=none\n")) << Errors();
    EXPECT_EQ(m_Config.nReadyCheck, EReadyCheck::None);
    ASSERT_TRUE(Load(strBase + "Check=Notify\n")) << Errors();
    EXPECT_EQ(m_Config.nReadyCheck, EReadyCheck::Notify);
}

// Each broken file must be refused with a message that names what is wrong.
struct tagBrokenCase
{
    const char* szName;
    const char* szFrom; // replaced in the valid file ...
    const char* szTo;   // ... by this
    const char* szExpected;
};

// Each row edits ValidIni once and must give exactly one error. The expected text is only a prefix
// after the file's path, so a message may go on, as the Check list does with notify in the
// check-config test.
const tagBrokenCase kBrokenCases[] = {
    {"NoBlockDll", "BlockDllName=libquillmoor-netblock.so\n", "",
     "[Network] BlockDllName: missing"},
    {"EmptyBlockDll", "BlockDllName=libquillmoor-netblock.so",
     "BlockDllName=", "[Network] BlockDllName: empty"},
    {"MissingBlockDllFile", "BlockDllName=libquillmoor-netblock.so",
     "BlockDllName=/nonexistent/lib.so",
     "[Network] BlockDllName: no such file: /nonexistent/lib.so"},
    {"NoServerName", "ServerName=Store\n", "", "[Network] ServerName: missing"},
    {"AtInServerName", "ServerName=Store", "ServerName=Store@Zone2",
     "[Network] ServerName: \"Store@Zone2\" must not contain '@'"},
    {"BlankInGroupName", "GroupName=Zone1", "GroupName=Zone 1",
     "[Network] GroupName: \"Zone 1\" must not contain blanks"},
    {"NoGroupName", "GroupName=Zone1\n", "", "[Network] GroupName: missing"},
    {"BadNotifyTimeout", "[Server]", "NotifyTimeout=0\n[Server]",
     "[Network] NotifyTimeout: 0 is out of range (1 to 604800)"},
    {"NoCommand", "Command=/bin/sleep 100\n", "", "[Server] Command: missing"},
    {"BlankCommand", "Command=/bin/sleep 100", "Command=", "[Server] Command: empty"},
    {"UnclosedQuote", "Command=/bin/sleep 100", "Command=/bin/sleep '100",
     "[Server] Command: unclosed single quote at column 12"},
    {"NoSuchProgram", "Command=/bin/sleep 100", "Command=/usr/bin/pythn3 -m http.server",
     "[Server] Command: /usr/bin/pythn3 is not an executable file"},
    {"ProgramNotOnPath", "Command=/bin/sleep 100", "Command=no-such-program-anywhere",
     "[Server] Command: no-such-program-anywhere is not an executable file on PATH"},
    {"NotExecutable", "Command=/bin/sleep 100", "Command=/etc/passwd",
     "[Server] Command: /etc/passwd is not an executable file"},
    {"NoWorkingDirectory", "WorkingDirectory=", "WorkingDirectory=/nonexistent/dir\n; ",
     "[Server] WorkingDirectory: no such directory: /nonexistent/dir"},
    {"OutputDirectoryMissing", "[Ready]", "Output=/nonexistent/dir/server.log\n[Ready]",
     "[Server] Output: no such directory: /nonexistent/dir"},
    {"OutputIsDirectory", "[Ready]", "Output=/tmp\n[Ready]",
     "[Server] Output: /tmp is a directory"},
    {"StartTimeoutText", "[Ready]", "StartTimeout=30s\n[Ready]",
     "[Server] StartTimeout: \"30s\" is not a whole number of milliseconds"},
    {"StartTimeoutZero", "[Ready]", "StartTimeout=0\n[Ready]",
     "[Server] StartTimeout: 0 is out of range (1 to 86400000)"},
    {"StopTimeoutNegative", "[Ready]", "StopTimeout=-5\n[Ready]",
     "[Server] StopTimeout: -5 is out of range (0 to 86400000)"},
    {"NegativeRetries", "[Ready]", "StartRetries=-1\n[Ready]",
     "[Server] StartRetries: -1 is out of range (0 to 100)"},
    {"TooManyRetries", "[Ready]", "StartRetries=1000\n[Ready]",
     "[Server] StartRetries: 1000 is out of range (0 to 100)"},
    {"RetryDelayText", "[Ready]", "RetryDelay=1s\n[Ready]",
     "[Server] RetryDelay: \"1s\" is not a whole number of milliseconds"},
    {"BadStopSignal", "[Ready]", "StopSignal=SIGSTOPPLEASE\n[Ready]",
     "[Server] StopSignal: \"SIGSTOPPLEASE\" is not a signal"},
    {"SignalNumberTooBig", "[Ready]", "StopSignal=64\n[Ready]",
     "[Server] StopSignal: \"64\" is not a signal"},
    {"UnknownCheck", "Check=tcp", "Check=http",
     "[Ready] Check: \"http\" is none of tcp, command, delay, none"},
    {"TcpWithoutPort", "Port=8101\n", "", "[Ready] Port: missing"},
    {"PortTooBig", "Port=8101", "Port=70000", "[Ready] Port: 70000 is out of range (1 to 65535)"},
    {"PortText", "Port=8101", "Port=http", "[Ready] Port: \"http\" is not a whole number"},
    {"HostName", "Port=8101", "Port=8101\nHost=localhost",
     "[Ready] Host: \"localhost\" is not an IPv4 or IPv6 address"},
    {"IntervalZero", "Port=8101", "Port=8101\nInterval=0",
     "[Ready] Interval: 0 is out of range (1 to 60000)"},
    {"CommandCheckWithoutCommand", "Check=tcp\nPort=8101", "Check=command",
     "[Ready] Command: missing"},
    {"DelayWithoutDelay", "Check=tcp\nPort=8101", "Check=delay", "[Ready] Delay: missing"},
    {"DelayLongerThanStart", "Check=tcp\nPort=8101", "Check=delay\nDelay=40000",
     "[Ready] Delay: 40000 ms is not shorter than [Server] StartTimeout (30000 ms)"},
    {"RunFileEmpty", "[Ready]", "RunFile=\n[Ready]", "[Server] RunFile: empty"},
    {"RunFileFolderMissing", "[Ready]", "RunFile=/nonexistent/dir/ls.run\n[Ready]",
     "[Server] RunFile: no such directory: /nonexistent/dir"},
    {"RunFileIsDirectory", "[Ready]", "RunFile=/tmp\n[Ready]",
     "[Server] RunFile: /tmp is a directory"},
    {"BadLogLevel", "[Ready]", "[Log]\nLevel=verbose\n[Ready]",
     "[Log] Level: \"verbose\" is none of error, warning, info, debug"},
    {"BrokenLine", "[Ready]", "this line has no equals sign\n[Ready]",
     "line 8: not a [section], key=value or comment line"},
};

TEST_F(LaunchServerConfigTest, BrokenFilesNameTheKeyAndWhatIsWrong)
{
    for (const tagBrokenCase& testCase : kBrokenCases)
    {
        const std::string strValid = ValidIni(m_TempDir.Path());
        const std::string strBroken = Replace(strValid, testCase.szFrom, testCase.szTo);
        // A row whose szFrom is absent would test the valid file, so the test stops there rather
        // than report a misleading pass or failure.
        ASSERT_NE(strBroken, strValid) << testCase.szName << ": the case changes nothing";
        EXPECT_FALSE(Load(strBroken)) << testCase.szName;
        // Exactly one error per row: a single edit must not bring follow-on errors.
        ASSERT_EQ(m_Errors.size(), 1u) << testCase.szName << ":\n" << Errors();
        // Every error starts with the file's path and ": ".
        const std::string strPrefix = m_strFile + ": " + testCase.szExpected;
        EXPECT_EQ(m_Errors[0].compare(0, strPrefix.size(), strPrefix), 0)
            << testCase.szName << ": got " << m_Errors[0];
    }
}

// The symbolic link points at an existing file, and the output is still refused rather than opened
// through it.
TEST_F(LaunchServerConfigTest, OutputThatIsASymbolicLinkIsRefused)
{
    const std::string strLink = m_TempDir.File("server.log");
    ASSERT_EQ(::symlink("/etc/passwd", strLink.c_str()), 0);
    EXPECT_FALSE(
        Load(Replace(ValidIni(m_TempDir.Path()), "[Ready]", "Output=" + strLink + "\n[Ready]")));
    EXPECT_EQ(Errors(), m_strFile + ": [Server] Output: " + strLink +
                            " is a symbolic link, which is not followed (name the file itself)\n");
}

// Five separate problems in one file, each reported in a single load: two missing [Network] keys,
// a missing Command, a non-numeric StopTimeout, and a missing Port because Check=tcp.
TEST_F(LaunchServerConfigTest, EveryProblemIsListedNotOnlyTheFirst)
{
    EXPECT_FALSE(
        Load("[Network]\nServerName=Store\n[Server]\nStopTimeout=soon\n[Ready]\nCheck=tcp\n"));
    const std::string strErrors = Errors();
    for (const char* szExpected :
         {"[Network] BlockDllName: missing", "[Network] GroupName: missing",
          "[Server] Command: missing", "[Server] StopTimeout: \"soon\"", "[Ready] Port: missing"})
        EXPECT_NE(strErrors.find(szExpected), std::string::npos) << szExpected << " not in:\n"
                                                                 << strErrors;
    EXPECT_EQ(m_Errors.size(), 5u) << strErrors;
}

// A file that cannot be read is one error naming it, never a list of missing keys.
TEST_F(LaunchServerConfigTest, UnreadableFileIsOneErrorNamingIt)
{
    const std::string strTooLarge = m_TempDir.File("large.ini");
    WriteWholeFile(strTooLarge, "[Network]\n");
    // Grows the file to one byte over 1 MiB, the 1048577 in the expected message; the content past
    // the header is zero bytes.
    ASSERT_EQ(::truncate(strTooLarge.c_str(), 1024 * 1024 + 1), 0);
    const struct
    {
        std::string strFile;
        std::string strError;
    } kCases[] = {
        {m_TempDir.File("absent.ini"),
         m_TempDir.File("absent.ini") + ": cannot open: No such file or directory"},
        {strTooLarge, strTooLarge + ": too large for a configuration file (1048577 bytes)"},
    };
    // Each file goes straight to LoadLaunchServerConfig rather than through Load, since Load would
    // write the file first.
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.strFile);
        EXPECT_FALSE(LoadLaunchServerConfig(Case.strFile, m_Config, m_Errors, m_Warnings));
        ASSERT_EQ(m_Errors.size(), 1u) << Errors();
        EXPECT_EQ(m_Errors[0], Case.strError);
    }
}

// The appended text reopens [Server] with a misspelled key and a second Command, then adds two
// unknown sections. The keys inside [Redy] and [Extra] draw no warnings of their own. Warnings are
// compared in file order, and [Extra] gets no "did you mean".
TEST_F(LaunchServerConfigTest, UnknownAndRepeatedKeysAreWarnedAbout)
{
    ASSERT_TRUE(Load(ValidIni(m_TempDir.Path()) +
                     "[Server]\nStopTimout=500\nCommand=/bin/true\n[Redy]\nCheck=tcp\nPort=80\n"
                     "Interval=10\n[Extra]\nA=1\n"))
        << Errors();
    // An unknown section is one slip, however many keys it holds.
    const std::vector<std::string> kExpected = {
        m_strFile + ": [Server] StopTimout: unknown key, ignored (did you mean StopTimeout?)",
        m_strFile + ": [Server] Command: given more than once, the first one counts",
        m_strFile + ": [Redy]: unknown section, ignored with its keys (did you mean [Ready]?)",
        m_strFile + ": [Extra]: unknown section, ignored with its keys",
    };
    EXPECT_EQ(m_Warnings, kExpected);
    EXPECT_EQ(m_Config.Arguments[0], "/bin/sleep") << "the first of two equal keys wins";
}

// Commands written as for a shell: each is warned about once, naming what
// will not be run the way it reads.
TEST_F(LaunchServerConfigTest, ShellLinesAreWarnedAbout)
{
    // The first two rows draw no warnings: a pipe in the ready command, a ";" with no blank before
    // it, a quoted 'a;b' and an escaped \; are all left alone. Only a ";" after a blank, and the >
    // in the server command, are warned about.
    const struct
    {
        const char* szServerCommand;
        const char* szReadyCommand;
        std::vector<std::string> Expected; // FILE stands for the file
    } kCases[] = {
        {"/bin/sleep 100", "redis-cli ping | grep -q PONG", {}},
        {"/bin/sleep 100 'a;b' \\;", "test -e /run/x;exit 0", {}},
        {"/bin/sleep 100 > /tmp/log",
         "redis-cli ping ; exit 0",
         {"FILE: [Ready] Command: the line goes on with \"; exit 0\", which is a comment (a \";\" "
          "after a blank begins one), not part of the command",
          "FILE: [Server] Command: \">\" is handed to /bin/sleep as it stands, not run by a shell "
          "(the command is split into words, never run through one): for a shell line write "
          "Command=/bin/sh -c '...'"}},
        {"/bin/sleep 100 ; rm -f /tmp/pid",
         "true",
         {"FILE: [Server] Command: the line goes on with \"; rm -f /tmp/pid\", which is a comment "
          "(a \";\" after a blank begins one), not part of the command"}},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szServerCommand);
        // Cleared so that each row is compared only with its own warnings.
        m_Warnings.clear();
        ASSERT_TRUE(Load(std::string("[Network]\nBlockDllName=libquillmoor-netblock.so\n"
                                     "ServerName=Store\nGroupName=Zone1\n[Server]\nCommand=") +
                         Case.szServerCommand +
                         "\n[Ready]\nCheck=command\nCommand=" + Case.szReadyCommand + "\n"))
            << Errors();
        std::vector<std::string> Expected;
        for (const std::string& strLine : Case.Expected)
            Expected.push_back(m_strFile + strLine.substr(4));
        EXPECT_EQ(m_Warnings, Expected);
    }
}

// Retry n waits nRetryDelay times 2 to the power n-1, capped at 60000 ms: 1000 ms gives 4000 at
// retry 3, and 64000 at retry 7 is cut to 60000. A configured delay already above a minute is used
// unchanged, as 90000 shows, and 0 stays 0. Even 86400000 at retry 9 returns itself rather than an
// overflowed product.
TEST(RetryDelay, DoublesForEachRetryUpToAMinute)
{
    const struct
    {
        int32_t nRetryDelay;
        int32_t nRetry;
        int32_t nExpected;
    } kCases[] = {
        {1000, 1, 1000},
        {1000, 2, 2000},
        {1000, 3, 4000},
        {1000, 6, 32000},
        {1000, 7, 60000},
        {1000, 100, 60000},
        {0, 5, 0},
        {50, 4, 400},
        {90000, 1, 90000},
        {90000, 5, 90000},
        {86400000, 9, 86400000},
    };
    for (const auto& testCase : kCases)
        EXPECT_EQ(GetRetryDelay(testCase.nRetryDelay, testCase.nRetry), testCase.nExpected)
            << testCase.nRetryDelay << " ms, retry " << testCase.nRetry;
}

// Real command lines (a JVM with its flags and class path) and deep library
// paths do not fit a short line; each is read whole.
TEST_F(LaunchServerConfigTest, LongCommandAndLibraryPathAreReadWhole)
{
    // Writes an empty file at a path of at least 1000 characters; an empty file is enough for
    // BlockDllName to load.
    const std::string strLibrary =
        MakeDeepFolder(m_TempDir.Path(), 1000) + "/libquillmoor-netblock.so";
    WriteWholeFile(strLibrary, "");
    std::vector<std::string> arguments = {"/bin/echo"};
    std::string strCommand = arguments[0];
    // Adds options until the line reaches at least 3900 characters; then one run of z's fills it
    // to exactly 4000, counting the blank before that run.
    for (int i = 0; strCommand.size() < 3900; ++i)
    {
        arguments.push_back("-Dquillmoor.option" + std::to_string(i) + "=" + std::string(40, 'x'));
        strCommand += " " + arguments.back();
    }
    arguments.push_back(std::string(4000 - strCommand.size() - 1, 'z'));
    strCommand += " " + arguments.back();
    ASSERT_EQ(strCommand.size(), 4000u);
    ASSERT_GE(strLibrary.size(), 1000u);

    std::string strText = ValidIni(m_TempDir.Path());
    strText =
        Replace(strText, "BlockDllName=libquillmoor-netblock.so", "BlockDllName=" + strLibrary);
    strText = Replace(strText, "Command=/bin/sleep 100", "Command=" + strCommand);
    // The whole line must come back both as strCommand and split into exactly the words built
    // above.
    ASSERT_TRUE(Load(strText)) << Errors();
    EXPECT_EQ(m_Config.strBlockDllName, strLibrary);
    EXPECT_EQ(m_Config.strCommand, strCommand);
    EXPECT_EQ(m_Config.Arguments, arguments);
    EXPECT_TRUE(m_Warnings.empty());
}

// An indented line is a key of its own, never more of the key above it.
TEST_F(LaunchServerConfigTest, IndentedKeyIsWarnedAboutByItsOwnName)
{
    // "  Prot=1" is indented under Port, and the warning names Prot in [Ready], which shows the
    // line was not joined to Port's value.
    ASSERT_TRUE(Load(Replace(ValidIni(m_TempDir.Path()), "Port=8101\n", "Port=8101\n  Prot=1\n")))
        << Errors();
    EXPECT_EQ(m_Warnings,
              (std::vector<std::string>{
                  m_strFile + ": [Ready] Prot: unknown key, ignored (did you mean Port?)"}));
}

TEST_F(LaunchServerConfigTest, LineWithAZeroByteIsNamed)
{
    EXPECT_FALSE(Load(ValidIni(m_TempDir.Path()) + std::string("Interval=1\0\n", 12)));
    ASSERT_EQ(m_Errors.size(), 1u) << Errors();
    EXPECT_EQ(m_Errors[0], m_strFile + ": line 11: holds a zero byte");
}

// Names match in any case, with or without SIG. Numbers are read in decimal or, as 0x0f shows, in
// hexadecimal, and 32 and -1 are refused. Every rejected text gives 0, the same result as "0"
// itself.
TEST(SignalName, NamesAndNumbers)
{
    const struct
    {
        const char* szText;
        int nSignal;
    } kCases[] = {
        {"SIGTERM", SIGTERM}, {"term", SIGTERM}, {"SigInt", SIGINT}, {"KILL", SIGKILL}, {"9", 9},
        {"31", 31},           {"0", 0},          {"32", 0},          {"-1", 0},         {"", 0},
        {"SIG", 0},           {"TERMINATE", 0},  {"0x0f", 15}};
    for (const auto& testCase : kCases)
        EXPECT_EQ(ParseSignalName(testCase.szText), testCase.nSignal) << testCase.szText;
    // The reverse mapping gives the full SIG-prefixed name for SIGTERM.
    EXPECT_EQ(GetSignalName(SIGTERM), "SIGTERM");
}
} // namespace
