// What the [Allow] lines give a node before it opens: the listeners it
// connects to at once, and the client keys a listener accepts.
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "netblock/AllowedClients.h"
#include "netblock/CurveKeys.h"
#include "netblock/KeyFiles.h"
#include "netblock/NetBlockFixture.h"

using namespace quillmoor::netblock;
using namespace netblocktest;

namespace
{
// Parses the settings text; a failed parse is reported with the parser's error, yet the test goes
// on with whatever was filled in.
tagNetBlockSettings Parse(const std::string& strText, const std::string& strFile)
{
    tagNetBlockSettings Settings;
    std::string strError;
    // EXPECT, not ASSERT, since gtest's ASSERT macros return from the enclosing function and
    // cannot stand in one that returns a value.
    EXPECT_TRUE(ParseNetBlockSettings(strText, strFile, Settings, strError)) << strError;
    return Settings;
}

struct tagEagerCase
{
    const char* szClient;
    std::vector<std::string> Listeners;
};

TEST(AllowedClients, ListenersThatNameAClient)
{
    // Store names Launcher twice, Self names itself, Closed names nobody and Ghost has an [Allow]
    // line but no endpoint.
    const tagNetBlockSettings Settings = Parse("[Endpoints]\n"
                                               "Store = tcp://127.0.0.1:7101\n"
                                               "Web = tcp://127.0.0.1:7102\n"
                                               "Self = tcp://127.0.0.1:7103\n"
                                               "Closed = tcp://127.0.0.1:7104\n"
                                               "[Allow]\n"
                                               "Web = Launcher\n"
                                               "Store = Launcher, Ops, Launcher\n"
                                               "Self = Self, Launcher\n"
                                               "Closed =\n"
                                               "Ghost = Launcher\n",
                                               "NetBlock.ini");
    // Trace for Launcher: Web, Store (twice) and Self name it, giving three listeners, each once,
    // sorted.
    const tagEagerCase kCases[] = {
        {"Launcher", {"Self", "Store", "Web"}}, // name order; Ghost has no endpoint
        {"Ops", {"Store"}},
        {"Self", {}},     // never itself
        {"launcher", {}}, // node names keep their case
        {"Ghost", {}},
        {"Nobody", {}},
    };
    for (const auto& Case : kCases)
        EXPECT_EQ(ListenersAllowing(Settings, Case.szClient), Case.Listeners) << Case.szClient;
}

// One run of LoadAllowedKeys for the listener Store, with the keys or the error it must give.
struct tagAllowCase
{
    const char* szName;
    const char* szAllowLine; // the [Allow] line of Store; null for none
    // Writes the clients' public key files into the key folder.
    std::function<void(const std::string& strKeyDir)> Prepare;
    std::map<std::string, std::string> Expected; // client name -> key text, when accepted
    const char* szError;                         // part of the reason; null when accepted
};

// Mode 0644 lets only the owner write, which the key-file check accepts.
void WritePublic(const std::string& strKeyDir, const std::string& strClient,
                 const std::string& strText)
{
    WriteKeyFile(PublicKeyFileName(strKeyDir, strClient), strText, 0644);
}

// The Ops file starts with a comment line, which loading must skip.
void WriteBoth(const std::string& strKeyDir)
{
    WritePublic(strKeyDir, "Launcher", kKnownPublicKeyText + "\n");
    WritePublic(strKeyDir, "Ops", "# Ops\n" + kOtherPublicKeyText + "\n");
}

const tagAllowCase kAllowCases[] = {
    {"two clients",
     "Launcher, Ops",
     WriteBoth,
     {{"Launcher", kKnownPublicKeyText}, {"Ops", kOtherPublicKeyText}},
     nullptr},
    {"a name given twice counts once",
     "Ops, Launcher, Ops",
     WriteBoth,
     {{"Launcher", kKnownPublicKeyText}, {"Ops", kOtherPublicKeyText}},
     nullptr},
    {"the listener may name itself",
     "Store",
     [](const std::string& strKeyDir) { WritePublic(strKeyDir, "Store", kKnownPublicKeyText); },
     {{"Store", kKnownPublicKeyText}},
     nullptr},
    {"a read-only public key file",
     "Ops",
     [](const std::string& strKeyDir) {
         // Nobody may write, not even the owner, and the file is still accepted.
         WriteKeyFile(PublicKeyFileName(strKeyDir, "Ops"), kOtherPublicKeyText, 0444);
     },
     {{"Ops", kOtherPublicKeyText}},
     nullptr},
    {"a public key file that others may change",
     "Launcher, Ops",
     [](const std::string& strKeyDir) {
         WriteBoth(strKeyDir);
         // Rewriting Ops sets its mode to 0666; Launcher's file is fine, yet the whole load fails.
         WriteKeyFile(PublicKeyFileName(strKeyDir, "Ops"), kOtherPublicKeyText, 0666);
     },
     {},
     "client Ops: the public key file "},
    {"a public key file that the group may change",
     "Ops",
     [](const std::string& strKeyDir) {
         // The reason shows the mode in octal and the chmod command to run.
         WriteKeyFile(PublicKeyFileName(strKeyDir, "Ops"), kOtherPublicKeyText, 0664);
     },
     {},
     "Ops.pub may be changed by other users (mode 0664), who could put a key of their own in it; "
     "refusing to use it: run chmod go-w "},
    {"a key folder that others may change",
     "Launcher, Ops",
     [](const std::string& strKeyDir) {
         // Here the folder, not a file, is open to everyone; the reason comes under Launcher, the
         // first client of the line.
         WriteBoth(strKeyDir);
         ::chmod(strKeyDir.c_str(), 0777);
     },
     {},
     "client Launcher: the key folder "},
    {"a client without a key file",
     "Launcher, Ops",
     [](const std::string& strKeyDir) { WritePublic(strKeyDir, "Launcher", kKnownPublicKeyText); },
     {},
     "client Ops: cannot open the key file "},
    {"a client name without a key file anywhere", "Nobody", WriteBoth, {}, "client Nobody: "},
    {"a short key",
     "Launcher, Ops",
     [](const std::string& strKeyDir) {
         WritePublic(strKeyDir, "Launcher", kKnownPublicKeyText);
         // 39 characters, one short of the 40 a key line holds; Launcher is good, so the error
         // names Ops.
         WritePublic(strKeyDir, "Ops", kOtherPublicKeyText.substr(0, 39));
     },
     {},
     "client Ops: "},
    {"a garbled key",
     "Ops",
     [](const std::string& strKeyDir) {
         // The control byte keeps the length at 40, so the character check is what refuses it.
         WritePublic(strKeyDir, "Ops", kOtherPublicKeyText.substr(0, 39) + "\x01");
     },
     {},
     "the key line holds a character that Z85 does not use"},
    {"an empty key file",
     "Ops",
     [](const std::string& strKeyDir) { WritePublic(strKeyDir, "Ops", ""); },
     {},
     "Ops.pub: no key line"},
    {"a key path that is a folder",
     "Ops",
     [](const std::string& strKeyDir) {
         std::filesystem::create_directory(PublicKeyFileName(strKeyDir, "Ops"));
     },
     {},
     "Ops.pub is not a regular file"},
    {"two clients with one key",
     "Ops, Launcher",
     [](const std::string& strKeyDir) {
         WritePublic(strKeyDir, "Launcher", kKnownPublicKeyText);
         // The texts differ by a comment line, but the key bytes are the same.
         WritePublic(strKeyDir, "Ops", "# a copy\n" + kKnownPublicKeyText);
     },
     {},
     "clients Ops and Launcher have the same public key"},
};

TEST(AllowedClients, KeysOfTheClientsAListenerAccepts)
{
    for (const auto& Case : kAllowCases)
    {
        // Each case gets its own folder, so files one case writes are not seen by the next.
        CTempDir Dir("netblock");
        const std::string strFile = Dir.File("NetBlock.ini");
        std::string strText = "[Endpoints]\nStore = tcp://127.0.0.1:7101\n[Allow]\n";
        if (Case.szAllowLine != nullptr)
            strText += std::string("Store = ") + Case.szAllowLine + "\n";
        const tagNetBlockSettings Settings = Parse(strText, strFile);
        // The key folder comes from the parsed settings and is made before Prepare writes into it.
        std::filesystem::create_directory(Settings.strKeyDir);
        Case.Prepare(Settings.strKeyDir);

        AllowedKeyMap Keys;
        std::string strWarning, strError;
        const bool bOk = LoadAllowedKeys(Settings, "Store", Keys, strWarning, strError);
        // No case may warn, refused or not: the warning is only for a listener that names nobody.
        EXPECT_TRUE(strWarning.empty()) << Case.szName << ": " << strWarning;
        if (Case.szError != nullptr)
        {
            EXPECT_FALSE(bOk) << Case.szName;
            EXPECT_NE(strError.find(Case.szError), std::string::npos)
                << Case.szName << ": " << strError;
            continue;
        }
        EXPECT_TRUE(bOk) << Case.szName << ": " << strError;
        // Keyed by the key bytes, giving the client name, so two clients with one key could not
        // both have an entry.
        AllowedKeyMap Expected;
        for (const auto& [strClient, strKeyText] : Case.Expected)
            Expected.emplace(KeyBytes(strKeyText), strClient);
        EXPECT_EQ(Keys, Expected) << Case.szName;
    }
}

// A listener that names no client still loads, with an empty map and a warning.
TEST(AllowedClients, ListenerThatNamesNobodyOpensWithAWarning)
{
    // No section, an empty one, an empty value and a lone comma all name nobody; empty names
    // between commas are dropped.
    for (const char* szAllow : {"", "[Allow]\n", "[Allow]\nStore =\n", "[Allow]\nStore = ,\n"})
    {
        const tagNetBlockSettings Settings =
            Parse(std::string("[Endpoints]\nStore = tcp://127.0.0.1:7101\n") + szAllow,
                  "/etc/q/NetBlock.ini");
        AllowedKeyMap Keys;
        std::string strWarning, strError;
        EXPECT_TRUE(LoadAllowedKeys(Settings, "Store", Keys, strWarning, strError)) << szAllow;
        EXPECT_TRUE(Keys.empty()) << szAllow;
        // Exact match, with the endpoint address and the settings file path filled in.
        EXPECT_EQ(strWarning, "node Store listens at tcp://127.0.0.1:7101 but [Allow] in "
                              "/etc/q/NetBlock.ini names no client for it: nobody can connect")
            << szAllow;
    }
}
} // namespace
