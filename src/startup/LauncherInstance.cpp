/*
 * Reads the instance variable once into the set of block and socket names, and writes the line
 * that lists them.
 */
#include "startup/LauncherInstance.h"

#include <cstdlib>

#include "platform/SharedMemory.h"

bool ReadLauncherInstance(quillmoor::protocol::tagInstanceNames& Names, std::string& strError)
{
    using namespace quillmoor::protocol;
    std::string strInstance;
    // On failure Names is left as it was and strError holds the reason.
    if (!ResolveInstanceName(false, {}, std::getenv(kInstanceVariable), strInstance, strError))
        return false;
    Names = GetInstanceNames(strInstance);
    return true;
}

std::string DescribeLauncherInstance(const quillmoor::protocol::tagInstanceNames& Names)
{
    // The socket name ends in each copy's pid.
    return "instance " + Names.strInstance + ": single-instance block " +
           SharedMemoryPosixName(Names.strInstanceBlock) + ", start state " +
           SharedMemoryPosixName(Names.strStartStateBlock) + ", progress " +
           SharedMemoryPosixName(Names.strProgressBlock) + ", hand-over socket @" +
           Names.strHandOverStem + ".<pid>";
}
