/*
 * Turns an instance name into the folder of that instance's running launcher, then points the
 * tool's configuration file and the network library's settings file into that folder.
 * FindInstanceLauncher reads a process id from the instance's shared-memory block and asks for
 * that process's working directory. UseInstanceLauncher calls it, then changes Options and the
 * environment variable only where the user named nothing.
 */
#include "ctl/InstanceLauncher.h"

#include <cstdlib>
#include <ostream>

#include "netblock/NetBlockSettings.h"
#include "platform/ProcessControl.h"
#include "platform/SharedMemory.h"
#include "protocol/InstanceName.h"
#include "startup/RegisterInstance.h"

namespace quillmoor::ctl
{
bool FindInstanceLauncher(const std::string& strInstance, tagInstanceLauncher& Launcher,
                          std::string& strWhy)
{
    // Launcher is reset first, so on a false return the caller sees process id 0 and an empty
    // folder rather than leftovers.
    Launcher = tagInstanceLauncher();
    const std::string strBlock =
        ChooseSharedMemoryToRead(protocol::GetInstanceNames(strInstance).strInstanceBlock);
    // Only a block of this user or root that a live launcher holds: what
    // another user could write must not send this tool to their folder.
    const uint32_t nProcessId = PeekTrustedInstanceWindow(strBlock);
    // A zero id means the block named no process, and a dead id means the block outlived its
    // launcher; both read as no launcher.
    if (nProcessId == 0 || !IsProcessAlive(nProcessId))
    {
        strWhy = "no launcher of instance " + strInstance + " runs on this machine (" +
                 SharedMemoryPosixName(strBlock) + " names none of this user or root)";
        return false;
    }
    Launcher.nProcessId = nProcessId;
    Launcher.strFolder = GetProcessWorkingDirectory(nProcessId);
    // An empty working directory is taken to mean this user may not see the launcher's folder.
    if (Launcher.strFolder.empty())
    {
        strWhy = "the launcher of instance " + strInstance + " (pid " + std::to_string(nProcessId) +
                 ") does not let this user see its working directory";
        return false;
    }
    return true;
}

void UseInstanceLauncher(tagCtlOptions& Options, std::ostream& Err)
{
    const bool bLibraryNamed = std::getenv(netblock::kNetBlockConfigVariable) != nullptr;
    // Nothing changes without an instance name, or when both --config and the environment variable
    // already decide; with only one of them given, the other is still filled in from the
    // launcher's folder.
    if (Options.strInstance.empty() || (Options.bHasConfig && bLibraryNamed))
        return;
    tagInstanceLauncher Launcher;
    std::string strWhy;
    if (!FindInstanceLauncher(Options.strInstance, Launcher, strWhy))
    {
        Err << "quillmoor-ctl: " << strWhy << "; using "
            << (Options.bHasConfig ? Options.strConfigFile : std::string("Quillmoor.ini"))
            << " and the library settings as without an instance name\n";
        return;
    }
    const std::string strFolder = Launcher.strFolder + "/";
    if (!Options.bHasConfig)
        Options.strConfigFile = strFolder + kDefaultConfigFile;
    if (!bLibraryNamed)
        ::setenv(netblock::kNetBlockConfigVariable,
                 (strFolder + netblock::kNetBlockDefaultConfig).c_str(), 1);
    Err << "quillmoor-ctl: instance " << Options.strInstance << ": the launcher (pid "
        << Launcher.nProcessId << ") runs in " << Launcher.strFolder << "; using "
        << Options.strConfigFile << " and " << std::getenv(netblock::kNetBlockConfigVariable)
        << "\n";
}
} // namespace quillmoor::ctl
