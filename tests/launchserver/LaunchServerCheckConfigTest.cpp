// quillmoor-launchserver --check-config on broken launch server and network
// library settings: each mistake named, with the file and the key or peer;
// what is only a warning leaves it valid, and then it says what will run.
#include <sys/stat.h>
#include <unistd.h>

#include "launchserver/LaunchServerProgramFixture.h"

using namespace quillmoor::launchserver;
using namespace quillmoor::launchserver::test;

namespace
{
// One row per mistake: how the launch server file and NetBlock.ini are edited, which key file is
// removed, what mode the node's secret key gets, and the exit code and standard error fragments
// the check must give.
struct tagCheckCase
{
    // Becomes the test's name through the lambda at the instantiation, so it must stay a valid
    // googletest name of letters, digits and underscores.
    const char* szName;
    // The launch server's file: the valid one with szFrom replaced by szTo.
    const char* szFrom;
    const char* szTo;
    // NetBlock.ini: the valid one with these replaced; empty: left as it is.
    const char* szSettingsFrom;
    const char* szSettingsTo;
    const char* szRemovedKey; // a file of keys/ to remove; empty: none
    mode_t nSecretKeyMode;    // 0: left as keygen made it
    // 1 where the check must fail; 0 where only warnings are expected, and then the plan printed
    // on standard output is checked too.
    int nExitCode;
    std::vector<std::string>
        Expected; // each in standard error; FILE and SETTINGS stand for the files
};

// All but the last three rows expect exit 1; the last three are warnings only. Inserting text
// before "[Ready]" puts a key at the end of the section above it, which the expected messages name
// as [Server].
const tagCheckCase kCheckCases[] = {
    {"UnknownCheck",
     "Check=none",
     "Check=http",
     "",
     "",
     "",
     0,
     1,
     {"FILE: [Ready] Check: \"http\" is none of tcp, command, delay, none, notify"}},
    {"RetriesOutOfRange",
     "[Ready]",
     "StartRetries=500\n[Ready]",
     "",
     "",
     "",
     0,
     1,
     {"FILE: [Server] StartRetries: 500 is out of range (0 to 100)"}},
    {"SettingsFileMissing",
     "BlockConfig=NetBlock.ini",
     "BlockConfig=Missing.ini",
     "",
     "",
     "",
     0,
     1,
     {"FILE: [Network] BlockConfig: no such file: "}},
    {"NodeNotUnderEndpoints",
     "",
     "",
     "[Endpoints]\nStore@Zone1=",
     "[Endpoints]\nStore@Zone2=",
     "",
     0,
     1,
     {"SETTINGS: [Endpoints] has no line for Store@Zone1, so it would not listen"}},
    {"NobodyAllowed",
     "",
     "",
     "[Allow]\nStore@Zone1=Launcher\n",
     "",
     "",
     0,
     1,
     {"SETTINGS: [Allow] names no client for Store@Zone1"}},
    {"OwnSecretKeyMissing",
     "",
     "",
     "",
     "",
     "Store@Zone1.key",
     0,
     1,
     {"node Store@Zone1: no secret key ", "quillmoor-keygen --dir"}},
    {"OwnSecretKeyReadableByOthers",
     "",
     "",
     "",
     "",
     "",
     0644,
     1,
     {"Store@Zone1.key may be read by other users (mode 0644)"}},
    {"AllowedClientWithoutPublicKey",
     "",
     "",
     "",
     "",
     "Launcher.pub",
     0,
     1,
     {"SETTINGS: [Allow] Store@Zone1: client Launcher: no public key "}},
    {"UnknownNetBlockKey",
     "",
     "",
     "KeyDir=keys",
     "KeyDir=keys\nSecurty=curve",
     "",
     0,
     1,
     {"SETTINGS: [NetBlock] unknown key Securty ignored; did you mean Security?"}},
    {"MisspelledReadySectionWarns",
     "[Ready]\nCheck=none",
     "[Redy]\nCheck=tcp",
     "",
     "",
     "",
     0,
     0,
     {"FILE: [Redy]: unknown section, ignored with its keys (did you mean [Ready]?)"}},
    {"ShellLineWarns",
     "Command=/bin/sleep 100",
     "Command=/bin/sleep 100 && echo started",
     "",
     "",
     "",
     0,
     0,
     {"FILE: [Server] Command: \"&&\" is handed to /bin/sleep as it stands, not run by a shell"}},
    {"MisspelledKeyWarns",
     "[Ready]",
     "StopTimout=5\n[Ready]",
     "",
     "",
     "",
     0,
     0,
     {"FILE: [Server] StopTimout: unknown key, ignored (did you mean StopTimeout?)"}},
};

// Takes the temporary folder with NetBlock.ini and keys/, plus ValidConfig, WriteConfig and Run,
// from LaunchServerProgramTest, and gets one tagCheckCase per instance.
class CheckConfigTest : public LaunchServerProgramTest,
                        public ::testing::WithParamInterface<tagCheckCase>
{
};

TEST_P(CheckConfigTest, EachMistakeIsNamed)
{
    const tagCheckCase& testCase = GetParam();
    // NetBlock.ini already exists in the temporary folder; its valid text is read so that the
    // broken copy is derived from it rather than written out in full.
    const std::string strSettings = m_TempDir.File("NetBlock.ini");
    const std::string strValidSettings = ReadWholeFile(strSettings);
    const std::string strBroken =
        Replace(strValidSettings, testCase.szSettingsFrom, testCase.szSettingsTo);
    // When a settings edit is asked for, its text must occur in the file; otherwise the case would
    // run against unchanged settings and its outcome would say nothing about the mistake.
    ASSERT_TRUE(testCase.szSettingsFrom[0] == '\0' || strBroken != strValidSettings)
        << "the case changes nothing in\n"
        << strValidSettings;
    WriteWholeFile(strSettings, strBroken);
    // The removal and the chmod are asserted so that a key file missing from keys/ stops the case
    // at setup instead of showing up as a wrong message.
    if (testCase.szRemovedKey[0] != '\0')
    {
        ASSERT_EQ(::unlink(m_TempDir.File(std::string("keys/") + testCase.szRemovedKey).c_str()),
                  0);
    }
    if (testCase.nSecretKeyMode != 0)
    {
        ASSERT_EQ(::chmod(m_TempDir.File("keys/Store@Zone1.key").c_str(), testCase.nSecretKeyMode),
                  0);
    }
    // The launch server file is written after the settings and keys are broken; WriteConfig gives
    // back its path, which is what FILE stands for below.
    const std::string strValid = ValidConfig();
    const std::string strConfig = WriteConfig(Replace(strValid, testCase.szFrom, testCase.szTo));

    const tagRunResult result = Run({"--config", strConfig, "--check-config"});
    EXPECT_EQ(result.nExitCode, testCase.nExitCode) << result.strStderr;
    // Taken by value because the FILE and SETTINGS placeholders are replaced in the copy; each
    // fragment must then appear with the full path in front, as the program prints it.
    for (std::string strExpected : testCase.Expected)
    {
        strExpected = Replace(Replace(strExpected, "FILE", strConfig), "SETTINGS", strSettings);
        EXPECT_NE(result.strStderr.find(strExpected), std::string::npos)
            << "no \"" << strExpected << "\" in\n"
            << result.strStderr;
    }
    // A valid file prints its plan: the command the node runs, a readiness line for Check=none,
    // and the node's listening address under the settings file's path.
    if (testCase.nExitCode == 0)
    {
        EXPECT_NE(result.strStdout.find(": valid; Store@Zone1 runs /bin/sleep 100"),
                  std::string::npos)
            << result.strStdout;
        EXPECT_NE(result.strStdout.find("\nreadiness check: none: ready as soon as the server is "
                                        "spawned; no retries\n"),
                  std::string::npos)
            << result.strStdout;
        EXPECT_NE(result.strStdout.find("\nnetwork: " + strSettings +
                                        ": Store@Zone1 listens at tcp://127.0.0.1:"),
                  std::string::npos)
            << result.strStdout;
    }
    else
    {
        // A failed check prints only to standard error.
        EXPECT_EQ(result.strStdout, "");
    }
}

// One test per row of kCheckCases, each named by its szName.
INSTANTIATE_TEST_SUITE_P(Settings, CheckConfigTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.szName); });

// Each readiness kind is described with its numbers. StartRetries=2 with RetryDelay=500 gives "up
// to 2 retries, the first 500 ms after a failed try". StartRetries=1 with no RetryDelay shows the
// 1000 ms default and the singular "retry". A delay check names no StartTimeout.
TEST_F(LaunchServerProgramTest, CheckConfigSaysWhatAStartWillWaitFor)
{
    const struct
    {
        const char* szReady;
        const char* szExpected;
    } kCases[] = {
        {"Check=tcp\nPort=8101\n[Server]\nStartRetries=2\nRetryDelay=500\n",
         "readiness check: a connection to 127.0.0.1 port 8101, tried every 10 ms, within 30000 "
         "ms ([Server] StartTimeout); up to 2 retries, the first 500 ms after a failed try"},
        {"Check=notify\n",
         "readiness check: READY=1 on the notify socket, within 30000 ms ([Server] StartTimeout); "
         "no retries"},
        {"Check=delay\nDelay=200\n", "readiness check: a delay of 200 ms; no retries"},
        {"Check=delay\nDelay=200\n[Server]\nStartRetries=1\n",
         "readiness check: a delay of 200 ms; up to 1 retry, the first 1000 ms after a failed try"},
    };
    for (const auto& testCase : kCases)
    {
        // The replacement text may end in a [Server] header, so the retry keys land in [Server]
        // even though they follow [Ready].
        const std::string strConfig =
            WriteConfig(Replace(ValidConfig(), "Check=none\n", testCase.szReady));
        const tagRunResult result = Run({"--config", strConfig, "--check-config"});
        EXPECT_EQ(result.nExitCode, 0) << result.strStderr;
        EXPECT_NE(result.strStdout.find(testCase.szExpected), std::string::npos)
            << result.strStdout;
    }
}

// Root checks the setup before it enables the unit, and the node's secret key
// belongs to the unit's user: the keys are judged as that user would use them,
// so a good key passes and one that others may read still fails.
TEST_F(LaunchServerProgramTest, RootChecksTheKeysAsTheirOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the key to another user";
    // The uid the expected message calls nobody; the key is handed to it so that its owner differs
    // from the root user running the check.
    const uid_t nNobody = 65534;
    // The owner must reach the key folder, as /etc/quillmoor/keys lets it.
    ASSERT_EQ(::chmod(m_TempDir.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_TempDir.File("keys").c_str(), 0755), 0);
    const std::string strKey = m_TempDir.File("keys/Store@Zone1.key");
    // Only the secret key changes owner. Its mode is set per case below: 0600 passes, and 0640
    // fails because the group may read it.
    ASSERT_EQ(::chown(strKey.c_str(), nNobody, nNobody), 0);
    const struct
    {
        mode_t nMode;
        int nExitCode;
        const char* szExpected;
    } kCases[] = {
        {0600, 0,
         "checking the network settings as nobody (uid 65534), the owner of the secret key"},
        {0640, 1, "may be read by other users (mode 0640)"},
    };
    const std::string strConfig = WriteConfig(ValidConfig());
    for (const auto& testCase : kCases)
    {
        ASSERT_EQ(::chmod(strKey.c_str(), testCase.nMode), 0);
        const tagRunResult result = Run({"--config", strConfig, "--check-config"});
        EXPECT_EQ(result.nExitCode, testCase.nExitCode) << result.strStderr;
        EXPECT_NE(result.strStderr.find(testCase.szExpected), std::string::npos)
            << result.strStderr;
        // The key's owner differing from the running user is never itself reported, since root
        // checks as that owner.
        EXPECT_EQ(result.strStderr.find("belongs to another user"), std::string::npos)
            << result.strStderr;
    }
}

// The library would open the node without listening, and no launcher could
// ever reach it: that ends the start-up, instead of an info line.
TEST_F(LaunchServerProgramTest, NodeThatWouldNotListenIsAnErrorAtStartUp)
{
    // The valid NetBlock.ini's endpoint line is renamed to Other@Zone1, so Store@Zone1 has no
    // endpoint line.
    const std::string strSettings = m_TempDir.File("NetBlock.ini");
    WriteWholeFile(strSettings, Replace(ReadWholeFile(strSettings),
                                        "[Endpoints]\nStore@Zone1=", "[Endpoints]\nOther@Zone1="));
    // Without --check-config and with the real network library from GetNetBlockLibrary, this is a
    // normal start, which must end before the server runs.
    const tagRunResult result = Run({"--config", WriteConfig(ValidConfig(GetNetBlockLibrary()))});
    EXPECT_EQ(result.nExitCode, 1) << result.strStderr;
    EXPECT_NE(result.strStderr.find(strSettings +
                                    ": [Endpoints] has no line for Store@Zone1, so this launch "
                                    "server would not listen and no launcher could reach it"),
              std::string::npos)
        << result.strStderr;
    // The start-up ends with a count of the errors found.
    EXPECT_NE(result.strStderr.find("1 error; not starting"), std::string::npos)
        << result.strStderr;
}
} // namespace
