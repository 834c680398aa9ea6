#include "platform/SharedMemory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/DebugOutput.h"
#include "platform/SharedMemoryTrust.h"
#include "platform/UserAccount.h"

struct tagSharedMemoryBlock
{
    int m_hFile = -1; // holds the shared lock for as long as it is open
    std::string m_strPosixName;
};

namespace
{
constexpr char kGlobalPrefix[] = "Global\\";
constexpr std::size_t kMaxNameLength = 255; // NAME_MAX of the /dev/shm file system
constexpr mode_t kBlockMode = 0644;
// Where shm_open keeps its objects on Linux; for messages that say what to remove.
constexpr char kObjectFolder[] = "/dev/shm";
thread_local ESharedMemoryFailure t_eLastFailure = ESharedMemoryFailure::None;
// A creator that meets another one still zero-filling the object waits this long
// for it to finish; that takes microseconds, so running out means a stuck lock.
constexpr auto kInitialiseWait = std::chrono::seconds(2);
constexpr auto kInitialisePoll = std::chrono::milliseconds(1);

struct tagViewRecord
{
    int m_hFile; // the view's own duplicate: keeps the hold while the view is mapped
    std::size_t m_nSize;
};

// Never destroyed, so a view unmapped from another static destructor still finds it.
std::mutex& ViewLock()
{
    static auto* pLock = new std::mutex;
    return *pLock;
}

std::map<void*, tagViewRecord>& Views()
{
    static auto* pViews = new std::map<void*, tagViewRecord>;
    return *pViews;
}

std::string ErrorText(int nError)
{
    char szBuffer[128];
    return ::strerror_r(nError, szBuffer, sizeof(szBuffer));
}

void Report(const std::string& strName, const std::string& strWhat)
{
    OutputDebugLine("shared memory \"" + strName + "\": " + strWhat);
}

void ReportError(const std::string& strName, const std::string& strWhat, int nError)
{
    Report(strName, strWhat + ": " + ErrorText(nError));
}

tagSharedMemoryOwner OwnerOf(const struct stat& Info)
{
    tagSharedMemoryOwner Owner;
    Owner.nUserId = static_cast<uint32_t>(Info.st_uid);
    Owner.nMode = static_cast<uint32_t>(Info.st_mode & 07777);
    return Owner;
}

// 0 or the errno of the attempt. Whole file, including what lies past its end.
int SetHoldLock(int hFile, short nType)
{
    struct flock lock
    {
    };
    lock.l_type = nType;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return ::fcntl(hFile, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// O_NONBLOCK: anyone may put a FIFO into /dev/shm, and opening it must not hang.
int OpenObject(const std::string& strPosixName, int nFlags, mode_t nMode = 0)
{
    return ::shm_open(strPosixName.c_str(), nFlags | O_NONBLOCK, nMode);
}

// The object's size, or -1 (reported) when the descriptor is no regular object.
off_t CheckedSize(int hFile, const std::string& strPosixName)
{
    struct stat info;
    if (::fstat(hFile, &info) != 0)
    {
        ReportError(strPosixName, "fstat failed", errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode))
    {
        Report(strPosixName, "is not a shared memory object");
        return -1;
    }
    return info.st_size;
}

// Opens the object for writing, creating it when missing. bCreated tells
// which. On failure -1, with the step and errno for the caller to judge.
int OpenOrCreate(const std::string& strPosixName, bool& bCreated, std::string& strStep, int& nError)
{
    bCreated = false;
    // Another process may unlink the object between the two calls; a few rounds settle it.
    for (int nRound = 0; nRound < 8; ++nRound)
    {
        int hFile = OpenObject(strPosixName, O_RDWR | O_CREAT | O_EXCL, kBlockMode);
        if (hFile >= 0)
        {
            bCreated = true;
            return hFile;
        }
        if (errno != EEXIST)
        {
            strStep = "cannot create";
            nError = errno;
            return -1;
        }
        hFile = OpenObject(strPosixName, O_RDWR);
        if (hFile >= 0)
            return hFile;
        if (errno != ENOENT)
        {
            strStep = "cannot open for writing";
            nError = errno;
            return -1;
        }
    }
    strStep = "keeps disappearing while being opened";
    nError = 0;
    return -1;
}

// Empties the object and gives it nSize zero bytes. The pages are reserved now,
// so a full /dev/shm fails here and not as a SIGBUS on the first write.
bool ResetContent(int hFile, uint32_t nSize, const std::string& strPosixName)
{
    if (::ftruncate(hFile, 0) != 0)
    {
        ReportError(strPosixName, "cannot clear", errno);
        return false;
    }
    const int nError = ::posix_fallocate(hFile, 0, static_cast<off_t>(nSize));
    if (nError == 0)
        return true;
    if ((nError == EOPNOTSUPP || nError == EINVAL) &&
        ::ftruncate(hFile, static_cast<off_t>(nSize)) == 0)
        return true;
    ReportError(strPosixName, "cannot size to " + std::to_string(nSize) + " bytes", nError);
    return false;
}
} // namespace

std::string SharedMemoryPosixName(const std::string& strName)
{
    std::string strRest = strName;
    if (strRest.compare(0, sizeof(kGlobalPrefix) - 1, kGlobalPrefix) == 0)
        strRest.erase(0, sizeof(kGlobalPrefix) - 1);
    if (strRest.empty() || strRest == "." || strRest == ".." || strRest.size() > kMaxNameLength ||
        strRest.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return std::string();
    return "/" + strRest;
}

namespace
{
// Refusals make no one-line report of their own: the caller words them.
enum class EOpenBlock
{
    Opened,
    NotOurs, // a block this process may not hold: NotOurs says whose and why
    Failed,  // reported already
};

struct tagNotOurs
{
    tagSharedMemoryOwner Owner;
    // Trusted here: the owner is this user or root, but this user may not write it.
    ESharedMemoryTrust eTrust = ESharedMemoryTrust::Trusted;
};

std::string DescribeNotOurs(const tagNotOurs& NotOurs)
{
    if (NotOurs.eTrust != ESharedMemoryTrust::Trusted)
        return DescribeSharedMemoryDistrust(NotOurs.Owner, NotOurs.eTrust);
    return "belongs to " + DescribeUser(NotOurs.Owner.nUserId) + " and this user may not write it";
}

// What the person who reads the line can do about it.
std::string DescribeRemedy(const tagNotOurs& NotOurs, const std::string& strPosixName)
{
    const uint32_t nOwner = NotOurs.Owner.nUserId;
    const std::string strOwner = GetUserName(nOwner);
    return (nOwner == 0
                ? std::string("root")
                : (strOwner.empty() ? "uid " + std::to_string(nOwner) : strOwner) + " or root") +
           " can remove " + kObjectFolder + strPosixName + " once no launcher of theirs uses it";
}

// Takes this process's hold on an open object, setting it up first when no
// one else holds it. Closes hFile on failure.
bool TakeHold(int hFile, uint32_t nSize, bool bCreated, const std::string& strPosixName,
              bool& bAlreadyExisted)
{
    // The write lock is granted only when no other description holds any lock,
    // that is when no live process holds the block: then it is ours to set up.
    const auto deadline = std::chrono::steady_clock::now() + kInitialiseWait;
    for (;;)
    {
        int nError = SetHoldLock(hFile, F_WRLCK);
        if (nError == 0)
        {
            if (!ResetContent(hFile, nSize, strPosixName))
            {
                ::close(hFile);
                return false;
            }
            struct stat info;
            if (!bCreated && ::fstat(hFile, &info) == 0 && info.st_uid == ::geteuid())
                ::fchmod(hFile, kBlockMode);
            // Same description, so the conversion is atomic: no one sees it unheld.
            nError = SetHoldLock(hFile, F_RDLCK);
            if (nError != 0)
            {
                ReportError(strPosixName, "cannot take the shared lock", nError);
                ::close(hFile);
                return false;
            }
            bAlreadyExisted = false;
            break;
        }
        if (nError != EAGAIN && nError != EACCES)
        {
            ReportError(strPosixName, "cannot lock", nError);
            ::close(hFile);
            return false;
        }
        nError = SetHoldLock(hFile, F_RDLCK);
        if (nError == 0)
        {
            bAlreadyExisted = true;
            break;
        }
        if (nError != EAGAIN && nError != EACCES)
        {
            ReportError(strPosixName, "cannot take the shared lock", nError);
            ::close(hFile);
            return false;
        }
        // Someone holds the write lock: another creator is setting the object up.
        if (std::chrono::steady_clock::now() >= deadline)
        {
            Report(strPosixName, "another process keeps it locked for writing");
            ::close(hFile);
            return false;
        }
        std::this_thread::sleep_for(kInitialisePoll);
    }

    return true;
}

EOpenBlock OpenBlock(const std::string& strName, const std::string& strPosixName, uint32_t nSize,
                     bool& bAlreadyExisted, HSHAREDMEMORY& hBlock, tagNotOurs& NotOurs)
{
    bool bCreated = false;
    std::string strStep;
    int nError = 0;
    const int hFile = OpenOrCreate(strPosixName, bCreated, strStep, nError);
    if (hFile < 0)
    {
        // Another user's object is refused to us: a reason to hold our own, not a failure.
        if (nError != 0 && GetSharedMemoryOwner(strName, NotOurs.Owner))
        {
            NotOurs.eTrust = GetSharedMemoryTrust(NotOurs.Owner);
            if (NotOurs.eTrust != ESharedMemoryTrust::Trusted || nError == EACCES)
                return EOpenBlock::NotOurs;
        }
        if (nError != 0)
            ReportError(strPosixName, strStep, nError);
        else
            Report(strPosixName, strStep);
        return EOpenBlock::Failed;
    }
    if (bCreated && ::fchmod(hFile, kBlockMode) != 0) // the umask must not narrow it
        ReportError(strPosixName, "cannot set mode 0644", errno);
    // Judged on what was opened, so nothing swapped in after a look can pass.
    struct stat Info;
    if (::fstat(hFile, &Info) == 0)
    {
        NotOurs.Owner = OwnerOf(Info);
        NotOurs.eTrust = GetSharedMemoryTrust(NotOurs.Owner);
        if (NotOurs.eTrust != ESharedMemoryTrust::Trusted)
        {
            ::close(hFile);
            return EOpenBlock::NotOurs;
        }
    }
    if (CheckedSize(hFile, strPosixName) < 0)
    {
        ::close(hFile);
        return EOpenBlock::Failed;
    }
    if (!TakeHold(hFile, nSize, bCreated, strPosixName, bAlreadyExisted))
        return EOpenBlock::Failed;
    hBlock = new tagSharedMemoryBlock;
    hBlock->m_hFile = hFile;
    hBlock->m_strPosixName = strPosixName;
    return EOpenBlock::Opened;
}

// The fixed name is not ours to hold: this user's own block beside it instead.
HSHAREDMEMORY CreateOwnBeside(const std::string& strName, const std::string& strPosixName,
                              uint32_t nSize, bool& bAlreadyExisted, const tagNotOurs& Fixed)
{
    const std::string strOwnName = PerUserSharedMemoryName(strName, GetCurrentUserId());
    const std::string strOwnPosixName = SharedMemoryPosixName(strOwnName);
    const std::string strFixed = "shared memory \"" + strPosixName + "\" " + DescribeNotOurs(Fixed);
    HSHAREDMEMORY hBlock = nullptr;
    tagNotOurs Own;
    const EOpenBlock eOwn = strOwnPosixName.empty() ? EOpenBlock::Failed
                                                    : OpenBlock(strOwnName, strOwnPosixName, nSize,
                                                                bAlreadyExisted, hBlock, Own);
    switch (eOwn)
    {
    case EOpenBlock::Opened:
        // Root's block is believed, only not ours to write: "not used" would be wrong there.
        OutputDebugLine(strFixed +
                        (Fixed.eTrust == ESharedMemoryTrust::Trusted
                             ? ", so this process holds \"" + strOwnPosixName + "\" beside it; "
                             : ", so it is not used: this process holds \"" + strOwnPosixName +
                                   "\" instead; ") +
                        DescribeRemedy(Fixed, strPosixName));
        return hBlock;
    case EOpenBlock::NotOurs:
        OutputDebugLine(strFixed + ", and \"" + strOwnPosixName + "\" " + DescribeNotOurs(Own) +
                        ": neither is used; " + DescribeRemedy(Fixed, strPosixName) + "; " +
                        DescribeRemedy(Own, strOwnPosixName));
        t_eLastFailure = ESharedMemoryFailure::NotTrusted;
        return nullptr;
    case EOpenBlock::Failed:
        break;
    }
    OutputDebugLine(strFixed + ", so it is not used, and \"" +
                    (strOwnPosixName.empty() ? strOwnName : strOwnPosixName) +
                    "\" cannot be used either");
    return nullptr;
}
} // namespace

HSHAREDMEMORY CreateSharedMemory(const std::string& strName, uint32_t nSize, bool& bAlreadyExisted)
{
    bAlreadyExisted = false;
    t_eLastFailure = ESharedMemoryFailure::Error;
    const std::string strPosixName = SharedMemoryPosixName(strName);
    if (strPosixName.empty())
    {
        Report(strName, "is not a usable shared memory name");
        return nullptr;
    }
    if (nSize == 0)
    {
        Report(strPosixName, "a block of 0 bytes cannot be created");
        return nullptr;
    }

    HSHAREDMEMORY hBlock = nullptr;
    tagNotOurs Fixed;
    switch (OpenBlock(strName, strPosixName, nSize, bAlreadyExisted, hBlock, Fixed))
    {
    case EOpenBlock::Opened:
        t_eLastFailure = ESharedMemoryFailure::None;
        return hBlock;
    case EOpenBlock::Failed:
        return nullptr;
    case EOpenBlock::NotOurs:
        break;
    }
    hBlock = CreateOwnBeside(strName, strPosixName, nSize, bAlreadyExisted, Fixed);
    if (hBlock != nullptr)
        t_eLastFailure = ESharedMemoryFailure::None;
    return hBlock;
}

ESharedMemoryFailure GetLastSharedMemoryFailure()
{
    return t_eLastFailure;
}

std::string GetSharedMemoryPosixName(HSHAREDMEMORY hBlock)
{
    return hBlock != nullptr ? hBlock->m_strPosixName : std::string();
}

void* MapSharedMemoryView(HSHAREDMEMORY hBlock, uint32_t nSize)
{
    if (hBlock == nullptr)
        return nullptr;
    const std::string& strPosixName = hBlock->m_strPosixName;
    if (nSize == 0)
    {
        Report(strPosixName, "a view of 0 bytes cannot be mapped");
        return nullptr;
    }
    // Pages past the object's end would fault on first touch; refuse instead.
    const off_t nObjectSize = CheckedSize(hBlock->m_hFile, strPosixName);
    if (nObjectSize < 0)
        return nullptr;
    if (nObjectSize < static_cast<off_t>(nSize))
    {
        Report(strPosixName, "holds " + std::to_string(nObjectSize) +
                                 " bytes, too few for a view of " + std::to_string(nSize));
        return nullptr;
    }
    const int hView = ::fcntl(hBlock->m_hFile, F_DUPFD_CLOEXEC, 3);
    if (hView < 0)
    {
        ReportError(strPosixName, "cannot duplicate the descriptor", errno);
        return nullptr;
    }
    void* pView = ::mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, hView, 0);
    if (pView == MAP_FAILED)
    {
        ReportError(strPosixName, "mmap failed", errno);
        ::close(hView);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(ViewLock());
        Views()[pView] = tagViewRecord{hView, nSize};
    }
    return pView;
}

void UnmapSharedMemoryView(void* pView, uint32_t /*nSize*/)
{
    if (pView == nullptr)
        return;
    tagViewRecord record;
    {
        std::lock_guard<std::mutex> guard(ViewLock());
        auto it = Views().find(pView);
        if (it == Views().end())
        {
            OutputDebugLine("shared memory: unmap of an address that is no mapped view ignored");
            return;
        }
        record = it->second;
        Views().erase(it);
    }
    ::munmap(pView, record.m_nSize);
    ::close(record.m_hFile);
}

void CloseSharedMemory(HSHAREDMEMORY hBlock)
{
    if (hBlock == nullptr)
        return;
    ::close(hBlock->m_hFile);
    delete hBlock;
}

ESharedMemoryPresence ProbeSharedMemory(const std::string& strName)
{
    const std::string strPosixName = SharedMemoryPosixName(strName);
    if (strPosixName.empty())
    {
        Report(strName, "is not a usable shared memory name");
        return ESharedMemoryPresence::Missing;
    }
    const int hFile = OpenObject(strPosixName, O_RDONLY);
    if (hFile < 0)
    {
        if (errno == ENOENT)
            return ESharedMemoryPresence::Missing;
        ReportError(strPosixName, "cannot open for reading", errno);
        return ESharedMemoryPresence::Unreadable;
    }
    ESharedMemoryPresence nPresence = ESharedMemoryPresence::Unreadable;
    if (CheckedSize(hFile, strPosixName) >= 0)
    {
        // Asking for a write lock reports any holder's shared lock; nothing is taken.
        struct flock lock
        {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(hFile, F_OFD_GETLK, &lock) != 0)
            ReportError(strPosixName, "cannot query its locks", errno);
        else
            nPresence = lock.l_type == F_UNLCK ? ESharedMemoryPresence::Abandoned
                                               : ESharedMemoryPresence::Held;
    }
    ::close(hFile);
    return nPresence;
}

int64_t ReadSharedMemory(const std::string& strName, void* pBuffer, uint32_t nSize,
                         tagSharedMemoryOwner* pOwner)
{
    const std::string strPosixName = SharedMemoryPosixName(strName);
    if (strPosixName.empty())
    {
        Report(strName, "is not a usable shared memory name");
        return -1;
    }
    if (pBuffer == nullptr && nSize != 0)
        return -1;
    const int hFile = OpenObject(strPosixName, O_RDONLY);
    if (hFile < 0)
    {
        if (errno != ENOENT)
            ReportError(strPosixName, "cannot open for reading", errno);
        return -1;
    }
    const off_t nObjectSize = CheckedSize(hFile, strPosixName);
    struct stat Info;
    if (nObjectSize < 0 || (pOwner != nullptr && ::fstat(hFile, &Info) != 0))
    {
        ::close(hFile);
        return -1;
    }
    if (pOwner != nullptr)
        *pOwner = OwnerOf(Info);
    // pread, not a mapping: a writer may shrink the object meanwhile, and a read
    // then just comes up short.
    const std::size_t nWanted = std::min<std::size_t>(nSize, static_cast<std::size_t>(nObjectSize));
    auto* pBytes = static_cast<unsigned char*>(pBuffer);
    std::size_t nDone = 0;
    while (nDone < nWanted)
    {
        const ssize_t nRead =
            ::pread(hFile, pBytes + nDone, nWanted - nDone, static_cast<off_t>(nDone));
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0)
        {
            ReportError(strPosixName, "read failed", errno);
            ::close(hFile);
            return -1;
        }
        if (nRead == 0)
            break;
        nDone += static_cast<std::size_t>(nRead);
    }
    ::close(hFile);
    return static_cast<int64_t>(nDone);
}
