// quillmoor-keygen: makes the CURVE key pair of one node of the network block library.
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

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
        "  --dir DIR   where to write (default: the current directory)\n"
        "  --force     replace an existing key pair\n"
        "  --help      show this text\n"
        "Exit codes: 0 written, 1 usage error, 2 a key file exists already, 3 cannot write.\n");
}
} // namespace
} // namespace quillmoor::netblock

int main(int argc, char** argv)
{
    using namespace quillmoor::netblock;
    std::string strDir = ".";
    std::string strName;
    bool bForce = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string strArg = argv[i];
        if (strArg == "--help" || strArg == "-h")
        {
            PrintUsage(stdout);
            return kExitOk;
        }
        if (strArg == "--force")
            bForce = true;
        else if (strArg == "--dir")
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "quillmoor-keygen: error: --dir needs a folder\n");
                return kExitUsage;
            }
            strDir = argv[++i];
        }
        else if (!strArg.empty() && strArg[0] == '-')
        {
            std::fprintf(stderr, "quillmoor-keygen: error: unknown option %s\n", strArg.c_str());
            PrintUsage(stderr);
            return kExitUsage;
        }
        else if (!strName.empty())
        {
            std::fprintf(stderr, "quillmoor-keygen: error: give one node name only\n");
            return kExitUsage;
        }
        else
            strName = strArg;
    }
    if (strName.empty())
    {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (!IsValidNodeName(strName))
    {
        std::fprintf(
            stderr,
            "quillmoor-keygen: error: \"%s\" is not a usable node name (no blanks, no leading dot, "
            "none of , = : ; / \\ [ ] \" ' #)\n",
            strName.c_str());
        return kExitUsage;
    }
    struct stat Info
    {
    };
    if (::stat(strDir.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode))
    {
        std::fprintf(stderr, "quillmoor-keygen: error: %s is not a folder\n", strDir.c_str());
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
