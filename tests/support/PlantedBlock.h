// A shared-memory object made by hand the way another user leaves one: root
// sets its owner, mode and bytes, and keeps a holder's shared lock on it for
// as long as the object lives when asked to (a live squatter). The name is
// not unlinked when the object goes: the test does that.
#pragma once

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

class CPlantedBlock
{
public:
    // strPosixName: "/NAME" as in /dev/shm.
    CPlantedBlock(const std::string& strPosixName, uint32_t nOwner, mode_t nMode,
                  const std::string& strBytes, bool bHold)
    {
        m_hFile = ::shm_open(strPosixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_hFile < 0)
            return;
        struct flock Lock
        {
        };
        Lock.l_type = F_RDLCK;
        Lock.l_whence = SEEK_SET;
        m_bPlanted = ::write(m_hFile, strBytes.data(), strBytes.size()) ==
                         static_cast<ssize_t>(strBytes.size()) &&
                     ::fchown(m_hFile, nOwner, nOwner) == 0 && ::fchmod(m_hFile, nMode) == 0 &&
                     (!bHold || ::fcntl(m_hFile, F_OFD_SETLK, &Lock) == 0);
    }
    ~CPlantedBlock()
    {
        if (m_hFile >= 0)
            ::close(m_hFile);
    }
    CPlantedBlock(const CPlantedBlock&) = delete;
    CPlantedBlock& operator=(const CPlantedBlock&) = delete;

    // False when the system would not make it so (or the name was taken).
    bool IsPlanted() const { return m_bPlanted; }

private:
    int m_hFile = -1;
    bool m_bPlanted = false;
};
