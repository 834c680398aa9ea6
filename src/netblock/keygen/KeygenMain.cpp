// quillmoor-keygen: makes the CURVE key pair of one node of the network block library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli/OptionParser.h"
#include "netblock/CurveKeys.h"
#include "netblock/NetBlockSettings.h"
#include "netblock/NodeKeys.h"

namespace quillmoor::netblock
{
namespace
{
// Scripts can tell an existing pair (2), a failure (3) and a mismatched pair (4) apart by these
// codes.
enum EExitCode
{
    kExitOk = 0,
    kExitUsage = 1,
    kExitExists = 2,
    kExitFailed = 3,
    kExitMismatch = 4,
};

void PrintUsage(FILE* pOut)
{
    std::fprintf(
        pOut, "usage: quillmoor-keygen [--dir DIR] [--force] NAME\n"
              "       quillmoor-keygen [--dir DIR] --print-public NAME\n"
              "       quillmoor-keygen [--dir DIR] --check NAME\n"
              "Writes the CURVE key pair of node NAME for the network block library:\n"
              "  DIR/NAME.key  the secret key, mode 0600 (keep it on NAME's machine only)\n"
              "  DIR/NAME.pub  the public key, to copy to every node that talks to NAME\n"
              "Options:\n"
              "  --dir DIR         where the keys are (default: the current directory); made,\n"
              "                    mode 0700, when a pair is written there and it does not exist\n"
              "  --force           replace an existing key pair\n"
              "  --print-public    print what NAME.pub holds, to copy to another machine: the key\n"
              "                    in DIR/NAME.pub, or else the one derived from DIR/NAME.key\n"
              "  --check           check that DIR/NAME.key and DIR/NAME.pub belong together and\n"
              "                    that this user's node may open with them\n"
              "  -h, --help        show this text\n"
              "  -V, --version     show the version\n"
              "Exit codes: 0 written, printed or the pair belongs together; 1 usage error;\n"
              "2 a key file exists already; 3 cannot write, or a key file is missing, no key\n"
              "or not usable by this user; 4 NAME.pub does not belong to NAME.key (--check).\n");
}

// One line on standard error; an error when the exit code says so.
int Report(int nExit, const std::string& strMessage)
{
    // Success lines go to stderr too, which leaves stdout for key text, help and the version.
    std::fprintf(stderr, "quillmoor-keygen: %s%s\n",
                 nExit == kExitOk ? "" : "error: ", strMessage.c_str());
    return nExit;
}

int UsageError(const std::string& strError, bool bWithUsage)
{
    // Always exits with code 1; bWithUsage adds the full usage text, which is used for errors from
    // the option parser.
    Report(kExitUsage, strError);
    if (bWithUsage)
        PrintUsage(stderr);
    return kExitUsage;
}

int PrintPublicKey(const std::string& strDir, const std::string& strName)
{
    std::string strKey;
    std::string strError;
    // FindPublicKey prefers NAME.pub and falls back to deriving the key from NAME.key, so this
    // works on a machine that holds only the secret file.
    if (!FindPublicKey(strDir, strName, strKey, strError))
        return Report(kExitFailed, "no public key of " + strName + ": " + strError);
    // The printed text is what PublicKeyFileText makes from the encoded key, ready to be saved as
    // NAME.pub on another machine.
    std::fputs(PublicKeyFileText(strName, EncodeCurveKey(strKey)).c_str(), stdout);
    return kExitOk;
}

int CheckPair(const std::string& strDir, const std::string& strName)
{
    std::string strMessage;
    // Unreadable leaves the switch and ends with exit code 3 below.
    switch (CheckKeyPair(strDir, strName, strMessage))
    {
    case EKeyPairCheck::Match:
        return Report(kExitOk, strMessage);
    case EKeyPairCheck::Mismatch:
        return Report(kExitMismatch, strMessage);
    case EKeyPairCheck::Unreadable:
        break;
    }
    return Report(kExitFailed, strMessage);
}

// Makes DIR and any missing folder above it, each readable by its owner only:
// the folder is about to hold a secret key.
bool MakeKeyFolder(const std::string& strDir, std::string& strError)
{
    struct stat Info
    {
    };
    // An existing path is accepted whatever its mode; only folders that are missing get made with
    // 0700.
    if (::stat(strDir.c_str(), &Info) == 0)
    {
        if (S_ISDIR(Info.st_mode))
            return true;
        strError = strDir + " is not a folder";
        return false;
    }
    // The search starts at index 1 so that the leading slash of an absolute path gives no empty
    // first part. Example: "a/b/c" makes "a", then "a/b", then "a/b/c" when find returns npos and
    // substr takes the whole string.
    for (std::size_t nSlash = strDir.find('/', 1);; nSlash = strDir.find('/', nSlash + 1))
    {
        const std::string strPart = strDir.substr(0, nSlash);
        // EEXIST is let through because the upper folders usually exist already; whether the
        // result is really a folder is checked once, after the loop.
        if (::mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST)
        {
            strError = "cannot make the folder " + strPart + ": " + std::strerror(errno);
            return false;
        }
        if (nSlash == std::string::npos)
            break;
    }
    // A part that already existed might be a file, and mkdir reports that as EEXIST too, so the
    // final path is checked again.
    if (::stat(strDir.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode))
    {
        strError = strDir + " is not a folder";
        return false;
    }
    std::fprintf(stderr, "quillmoor-keygen: made the folder %s (mode 0700)\n", strDir.c_str());
    return true;
}
} // namespace
} // namespace quillmoor::netblock

int main(int argc, char** argv)
{
    using namespace quillmoor::netblock;
    namespace cli = quillmoor::cli;

    std::vector<cli::tagOptionRule> Rules = cli::StandardOptions();
    Rules.push_back({"dir", 0, true, "a folder"});
    Rules.push_back({"force", 0, false, ""});
    Rules.push_back({"print-public", 0, false, ""});
    Rules.push_back({"check", 0, false, ""});
    cli::tagParsedCommandLine Parsed;
    std::string strError;
    // argv is parsed from index 1, which skips the program name.
    if (!cli::ParseCommandLine({argv + 1, argv + argc}, Rules, Parsed, strError))
        return UsageError(strError, true);
    // Help and version are answered before the other options are looked at, so they win over any
    // conflicting option.
    switch (cli::FindStandardRequest(Parsed))
    {
    case cli::EStandardRequest::Help:
        PrintUsage(stdout);
        return kExitOk;
    case cli::EStandardRequest::Version:
        std::fputs(cli::VersionLine("quillmoor-keygen").c_str(), stdout);
        return kExitOk;
    case cli::EStandardRequest::None:
        break;
    }

    std::string strDir = ".";
    bool bForce = false;
    std::string strAction; // "print-public" or "check"; writing a pair when empty
    // Any option other than dir and force is taken as the action; naming the same action twice is
    // allowed, but two different ones are refused.
    for (const cli::tagParsedOption& Option : Parsed.Options)
    {
        if (Option.strLong == "dir")
            strDir = Option.strValue;
        else if (Option.strLong == "force")
            bForce = true;
        else if (!strAction.empty() && strAction != Option.strLong)
            return UsageError("give --print-public or --check, not both", false);
        else
            strAction = Option.strLong;
    }
    // --force together with an action is refused rather than ignored.
    if (bForce && !strAction.empty())
        return UsageError("--force writes a pair; it does not go with --" + strAction, false);
    // With no name at all, the full usage goes to stderr with exit code 1 and no error line.
    if (Parsed.Operands.empty())
    {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (Parsed.Operands.size() > 1)
        return UsageError("give one node name only", false);
    const std::string& strName = Parsed.Operands.front();
    // The name is checked before any path is built from it, since it becomes part of DIR/NAME.key
    // and DIR/NAME.pub.
    if (!IsValidNodeName(strName))
        return UsageError("\"" + strName +
                              "\" is not a usable node name (no blanks, no leading dot, "
                              "none of , = : ; / \\ [ ] \" ' #)",
                          false);
    // Printing and checking never create the folder; only writing a pair calls MakeKeyFolder.
    if (strAction == "print-public")
        return PrintPublicKey(strDir, strName);
    if (strAction == "check")
        return CheckPair(strDir, strName);
    if (!MakeKeyFolder(strDir, strError))
        return Report(kExitFailed, strError);
    std::string strMessage;
    // bForce decides whether an existing pair is replaced or reported as Exists, which exits with
    // code 2.
    switch (WriteCurveKeyPair(strDir, strName, bForce, strMessage))
    {
    case EKeyWriteResult::Written:
        return Report(kExitOk, strMessage);
    case EKeyWriteResult::Exists:
        return Report(kExitExists, strMessage);
    case EKeyWriteResult::Failed:
        break;
    }
    // Failed, and any result the switch does not return for, ends here with exit code 3.
    return Report(kExitFailed, strMessage);
}
