/*
 * Test scaffolding for the launch center, built around a private working directory and the
 * start-state block. CScopedWorkDir switches the process into a temporary folder, and the INI
 * builders produce the Quillmoor.ini text that the center reads from there. The start-state block
 * is read in two ways: from /dev/shm by this process, and by a forked child that opens it by name.
 * Those raw bytes are parsed into a tagStartStateImage. CLaunchCenterTest owns one center, points
 * g_pLaunchCenter at it for the fake library's callback thread, and restores the earlier pointer
 * in TearDown.
 */
#include "coordination/LaunchCenterFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "platform/SharedMemory.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerToLauncherProtocol.h"

CScopedWorkDir::CScopedWorkDir()
{
    std::error_code error;
    // The previous directory is saved before switching. If it cannot be read, the string stays
    // empty and the destructor does not try to go back. The switch itself uses the throwing
    // overload, so a fixture whose folder cannot be entered fails at construction.
    m_strPreviousDir = std::filesystem::current_path(error).string();
    std::filesystem::current_path(m_Dir.Path());
}

CScopedWorkDir::~CScopedWorkDir()
{
    // Out of the folder before it goes.
    std::error_code error;
    // This runs in the destructor body, before m_Dir's own destructor, so the process has left the
    // folder by the time the folder is removed.
    if (!m_strPreviousDir.empty())
        std::filesystem::current_path(m_strPreviousDir, error);
}

void CScopedWorkDir::WriteFile(const std::string& strName, const std::string& strContent) const
{
    WriteTextFile(m_Dir.File(strName), strContent);
}

void WriteTextFile(const std::string& strPath, const std::string& strContent)
{
    // Binary mode keeps the text byte for byte, with no newline translation, and trunc replaces
    // any earlier content. The stream check after writing also catches a file that never opened.
    std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
    file << strContent;
    if (!file)
        throw std::runtime_error("cannot write " + strPath);
}

std::string NetworkSection(const std::string& strBlockDllName, const std::string& strServerName,
                           const std::string& strGroupName)
{
    // For example, ("lib.so", "Launcher", "Zone1") gives
    // "[Network]\nBlockDllName=lib.so\nServerName=Launcher\nGroupName=Zone1\n".
    return "[Network]\nBlockDllName=" + strBlockDllName + "\nServerName=" + strServerName +
           "\nGroupName=" + strGroupName + "\n";
}

std::string FlowSection(const std::string& strSection, const std::vector<std::string>& names)
{
    // For example, ("StartFlow", {"Store", "Gate"}) gives
    // "[StartFlow]\nServerCount=2\nServerName_0=Store\nServerName_1=Gate\n". An empty list gives
    // only ServerCount=0.
    std::string strText =
        "[" + strSection + "]\nServerCount=" + std::to_string(names.size()) + "\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        strText += "ServerName_" + std::to_string(i) + "=" + names[i] + "\n";
    return strText;
}

std::string LauncherIni(const std::string& strGroupName, const std::vector<std::string>& startNames,
                        const std::vector<std::string>& closeNames,
                        const std::string& strBlockDllName)
{
    // ServerName is always "Launcher", so only the group, the two flows and the library path vary
    // between tests.
    return NetworkSection(strBlockDllName, "Launcher", strGroupName) +
           FlowSection("StartFlow", startNames) + FlowSection("CloseFlow", closeNames);
}

bool tagStartStateImage::IsZeroFrom(std::size_t nOffset) const
{
    // An offset at or past the end of the text area runs no iterations and reports true.
    for (std::size_t i = nOffset; i < TextArea.size(); ++i)
        if (TextArea[i] != '\0')
            return false;
    return true;
}

bool ParseStartState(const std::string& raw, tagStartStateImage& image)
{
    // Only a string of exactly the block's size is accepted. A short or long read from either
    // reader is rejected before any field is copied.
    if (raw.size() != kStartStateBlockSize)
        return false;
    // The stage and the length are copied as 4 raw bytes each, in host byte order, from their
    // fixed offsets. memcpy avoids any alignment assumption about the string's buffer.
    std::memcpy(&image.nStage, raw.data() + kStartStateStageOffset, 4);
    std::memcpy(&image.nLength, raw.data() + kStartStateLengthOffset, 4);
    image.TextArea = raw.substr(kStartStateTextOffset, kStartStateTextCapacity);
    return true;
}

::testing::AssertionResult ReadStartStateHere(tagStartStateImage& image)
{
    // This opens the object through its file under /dev/shm in this same process, not through the
    // center's own mapping.
    std::ifstream file(kStartStateShmPath, std::ios::binary);
    if (!file)
        return ::testing::AssertionFailure() << "cannot open " << kStartStateShmPath;
    std::string raw(kStartStateBlockSize, '\0');
    file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (file.gcount() != static_cast<std::streamsize>(raw.size()))
        return ::testing::AssertionFailure()
               << kStartStateShmPath << " holds " << file.gcount() << " bytes";
    // The result can be ignored here because the byte count was already checked above.
    ParseStartState(raw, image);
    return ::testing::AssertionSuccess();
}

namespace
{
// Runs in the child: nothing but system calls, then _exit.
[[noreturn]] void ReadBlockInChild(int nWriteFd)
{
    // After fork the child makes only system calls and leaves with _exit, so the parent's atexit
    // handlers and buffered streams copied by fork never run. Each exit code, 2 to 5, names the
    // step that failed and shows up in the parent's status message.
    const int nFd = ::shm_open("/_Quillmoor_StartState", O_RDONLY, 0);
    if (nFd < 0)
        ::_exit(2);
    struct stat info;
    // The size check comes before mapping, so reading the full block can never run past the end of
    // a smaller object.
    if (::fstat(nFd, &info) != 0 || info.st_size < static_cast<off_t>(kStartStateBlockSize))
        ::_exit(3);
    void* pView = ::mmap(nullptr, kStartStateBlockSize, PROT_READ, MAP_SHARED, nFd, 0);
    if (pView == MAP_FAILED)
        ::_exit(4);
    const char* pBytes = static_cast<const char*>(pView);
    std::size_t nDone = 0;
    // write may accept fewer bytes than asked, so the loop resends the rest until the whole block
    // is in the pipe.
    while (nDone < kStartStateBlockSize)
    {
        const ssize_t nWritten = ::write(nWriteFd, pBytes + nDone, kStartStateBlockSize - nDone);
        if (nWritten <= 0)
            ::_exit(5);
        nDone += static_cast<std::size_t>(nWritten);
    }
    ::_exit(0);
}
} // namespace

::testing::AssertionResult ReadStartStateInOtherProcess(tagStartStateImage& image)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    // A fork failure closes both pipe ends before returning, so no descriptor is left open.
    const pid_t nPid = ::fork();
    if (nPid < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    // The child closes its copy of the read end and never returns, because ReadBlockInChild always
    // ends in _exit.
    if (nPid == 0)
    {
        ::close(fds[0]);
        ReadBlockInChild(fds[1]);
    }
    ::close(fds[1]);

    std::string raw;
    // Ten seconds bound the whole exchange, and each poll waits only for the time still left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool bTimedOut = false;
    for (;;)
    {
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (nLeft.count() <= 0)
        {
            bTimedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        // A poll timeout or error falls back to the top, where the deadline is checked again.
        if (::poll(&pfd, 1, static_cast<int>(nLeft.count())) <= 0)
            continue;
        char buffer[512];
        const ssize_t nRead = ::read(fds[0], buffer, sizeof(buffer));
        // Once the child exits, its write end is gone, and the parent closed its own copy above.
        // read then returns 0, which ends the loop.
        if (nRead <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(nRead));
    }
    ::close(fds[0]);
    // Only a timed-out child is killed. The waitpid that follows reaps the child in both paths, so
    // no zombie is left.
    if (bTimedOut)
        ::kill(nPid, SIGKILL);
    int nStatus = 0;
    ::waitpid(nPid, &nStatus, 0);
    if (bTimedOut)
        return ::testing::AssertionFailure() << "the reader process did not finish";
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        return ::testing::AssertionFailure() << "the reader process failed, status " << nStatus;
    if (!ParseStartState(raw, image))
        return ::testing::AssertionFailure()
               << "the reader process sent " << raw.size() << " bytes";
    return ::testing::AssertionSuccess();
}

bool IsMappedIntoProcess(const std::string& strPath)
{
    std::error_code error;
    // The path is resolved first, because /proc/self/maps lists the resolved path of each mapped
    // file. A line matches when it ends with that path.
    const std::string strCanonical = std::filesystem::weakly_canonical(strPath, error).string();
    std::ifstream maps("/proc/self/maps");
    std::string strLine;
    while (std::getline(maps, strLine))
        if (strLine.size() >= strCanonical.size() &&
            strLine.compare(strLine.size() - strCanonical.size(), std::string::npos,
                            strCanonical) == 0)
            return true;
    return false;
}

std::string ReportBytes(int32_t nState)
{
    const tagServerStateNotify notify = BuildServerStateNotify(nState);
    // These return the object bytes of the built message, exactly sizeof of the struct, so tests
    // can compare them with what the center sent or received.
    return std::string(reinterpret_cast<const char*>(&notify), sizeof(notify));
}

std::string CommandBytes(uint8_t nCommand)
{
    const tagLaunchCommand command = BuildLaunchCommand(nCommand);
    return std::string(reinterpret_cast<const char*>(&command), sizeof(command));
}

void CLaunchCenterTest::SetUp()
{
    // The saved pointer is taken before the possible skip, so TearDown, which gtest still runs
    // after a skipped SetUp, restores the right value.
    m_pSavedCenter = g_pLaunchCenter;
    // A launcher running on this machine would have its published stage overwritten.
    if (ProbeSharedMemory(kStartStateBlockName) == ESharedMemoryPresence::Held)
        GTEST_SKIP() << "another process holds " << kStartStateShmPath;
    ASSERT_TRUE(m_Fake.IsLoaded()) << m_Fake.GetLoadError();
    m_Fake.Reset();
    m_pCenter = std::make_unique<CLaunchCenter>();
    g_pLaunchCenter = m_pCenter.get();
}

void CLaunchCenterTest::TearDown()
{
    // The check is needed because m_pCenter is still null when SetUp skipped or failed before
    // creating the center.
    if (m_pCenter)
        m_pCenter->Uninitialize();
    // Joins the delivery thread before the center and the pointer to it go away.
    m_Fake.Reset();
    // The center is destroyed only after the fake's reset above, so no callback can reach a freed
    // object through g_pLaunchCenter.
    m_pCenter.reset();
    g_pLaunchCenter = m_pSavedCenter;
}

void CLaunchCenterTest::Deliver(const std::string& strSender, const std::string& data)
{
    // A ticket of 0 means the fake did not accept the packet. WaitDelivered blocks until the
    // callback has run on the library's thread, so the packet is queued before the test goes on.
    const uint64_t nTicket = m_Fake.Deliver(strSender, data);
    ASSERT_NE(nTicket, 0u) << "the fake library is not delivering";
    ASSERT_TRUE(m_Fake.WaitDelivered(nTicket)) << "packet from " << strSender << " not delivered";
}

bool operator==(const tagFakeSentData& a, const tagFakeSentData& b)
{
    // The bytes are compared with the peer name, which gives EXPECT_EQ on vectors of sent data a
    // meaning.
    return a.strPeerName == b.strPeerName && a.Data == b.Data;
}

void PrintTo(const tagFakeSentData& sent, std::ostream* pStream)
{
    *pStream << sent.strPeerName << ":";
    // Each byte is printed as two hex digits, and the final std::dec restores the stream for
    // whatever gtest prints next.
    for (unsigned char c : sent.Data)
        *pStream << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    *pStream << std::dec;
}
