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

namespace quillmoor::netblock
{
namespace
{
enum EExitCode
{
    kExitOk = 0,
    kExitUsage = 1,
    kExitExists = 2,
    kExitFailed = 3,
};

void PrintUsage(FILE* pOut)
{
    std::fprintf(
        pOut,
        "usage: quillmoor-keygen [--dir DIR] [--force] NAME\n"
        "Writes the CURVE key pair of node NAME for the network block library:\n"
        "  DIR/NAME.key  the secret key, mode 0600 (keep it on NAME's machine only)\n"
        "  DIR/NAME.pub  the public key, to copy to every node that talks to NAME\n"
        "Options:\n"
        "  --dir DIR      where to write (default: the current directory); made, mode 0700,\n"
        "                 when it does not exist\n"
        "  --force        replace an existing key pair\n"
        "  -h, --help     show this text\n"
        "  -V, --version  show the version\n"
        "Exit codes: 0 written, 1 usage error, 2 a key file exists already, 3 cannot write.\n");
}

int UsageError(const std::string& strError, bool bWithUsage)
{
    std::fprintf(stderr, "quillmoor-keygen: error: %s\n", strError.c_str());
    if (bWithUsage)
        PrintUsage(stderr);
    return kExitUsage;
}

// Makes DIR and any missing folder above it, each readable by its owner only:
// the folder is about to hold a secret key.
bool MakeKeyFolder(const std::string& strDir, std::string& strError)
{
    struct stat Info
    {
    };
    if (::stat(strDir.c_str(), &Info) == 0)
    {
        if (S_ISDIR(Info.st_mode))
            return true;
        strError = strDir + " is not a folder";
        return false;
    }
    for (std::size_t nSlash = strDir.find('/', 1);; nSlash = strDir.find('/', nSlash + 1))
    {
        const std::string strPart = strDir.substr(0, nSlash);
        if (::mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST)
        {
            strError = "cannot make the folder " + strPart + ": " + std::strerror(errno);
            return false;
        }
        if (nSlash == std::string::npos)
            break;
    }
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

    std::vector<cli::tagOptionSpec> Specs = cli::StandardOptions();
    Specs.push_back({"dir", 0, true, "a folder"});
    Specs.push_back({"force", 0, false, ""});
    cli::tagParsedCommandLine Parsed;
    std::string strError;
    if (!cli::ParseCommandLine({argv + 1, argv + argc}, Specs, Parsed, strError))
        return UsageError(strError, true);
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
    for (const cli::tagParsedOption& Option : Parsed.Options)
    {
        if (Option.strLong == "dir")
            strDir = Option.strValue;
        else if (Option.strLong == "force")
            bForce = true;
    }
    if (Parsed.Operands.empty())
    {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (Parsed.Operands.size() > 1)
        return UsageError("give one node name only", false);
    const std::string& strName = Parsed.Operands.front();
    if (!IsValidNodeName(strName))
        return UsageError("\"" + strName +
                              "\" is not a usable node name (no blanks, no leading dot, "
                              "none of , = : ; / \\ [ ] \" ' #)",
                          false);
    if (!MakeKeyFolder(strDir, strError))
    {
        std::fprintf(stderr, "quillmoor-keygen: error: %s\n", strError.c_str());
        return kExitFailed;
    }
    std::string strMessage;
    switch (WriteCurveKeyPair(strDir, strName, bForce, strMessage))
    {
    case EKeyWriteResult::Written:
        std::fprintf(stderr, "quillmoor-keygen: %s\n", strMessage.c_str());
        return kExitOk;
    case EKeyWriteResult::Exists:
        std::fprintf(stderr, "quillmoor-keygen: error: %s\n", strMessage.c_str());
        return kExitExists;
    case EKeyWriteResult::Failed:
        break;
    }
    std::fprintf(stderr, "quillmoor-keygen: error: %s\n", strMessage.c_str());
    return kExitFailed;
}
