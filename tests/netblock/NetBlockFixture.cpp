/*
 * Helpers behind the network block tests: running programs, making keys, writing the settings
 * file, recording received messages, loading private copies of the library, sending, and capturing
 * standard error. A test usually calls MakeKeys, which runs quillmoor-keygen through RunProgram,
 * then WriteSettings, then builds a CLoadedBlock from that file. The block's Open creates node
 * interfaces and a CReceiver attached to each one records what the library delivers. CLoadedBlock
 * keeps the interfaces it opened in m_Open, so Shutdown can release them before uninitialising the
 * proxy.
 */
#include "netblock/NetBlockFixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Passed to posix_spawn so the child inherits this process's environment, including the variables
// read by BinDir and SourceDir.
extern char** environ;

namespace netblocktest
{
bool WaitUntil(const std::function<bool()>& Predicate, std::chrono::milliseconds Limit)
{
    return ::WaitFor(Predicate, Limit);
}

std::string LoopbackEndpoint(int nPort)
{
    return "tcp://127.0.0.1:" + std::to_string(nPort);
}

// The environment variable wins; otherwise the path is relative to the current working directory.
std::string BinDir()
{
    const char* szDir = std::getenv("QUILLMOOR_BIN_DIR");
    return szDir ? szDir : "bin";
}

std::string SourceDir()
{
    const char* szDir = std::getenv("QUILLMOOR_SOURCE_DIR");
    return szDir ? szDir : ".";
}

// Argv[0] is used as a path by posix_spawn, without a PATH search. Each requested stream is sent
// to a file in a fresh temporary folder, named by its descriptor number (for example ".../2" for
// standard error), and read back once the child has exited.
int RunProgram(const std::vector<std::string>& Args, std::string* pStderr, std::string* pStdout)
{
    std::vector<char*> Argv;
    for (const auto& strArg : Args)
        Argv.push_back(const_cast<char*>(strArg.c_str()));
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    CTempDir OutDir("netblock");
    const std::pair<std::string*, int> Captured[] = {{pStderr, STDERR_FILENO},
                                                     {pStdout, STDOUT_FILENO}};
    for (const auto& [pText, nFd] : Captured)
        if (pText != nullptr)
            posix_spawn_file_actions_addopen(&Actions, nFd,
                                             (OutDir.Path() + "/" + std::to_string(nFd)).c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t nPid = -1;
    const int nSpawn = ::posix_spawn(&nPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    int nResult = -1;
    if (nSpawn == 0)
    {
        int nStatus = 0;
        // waitpid is retried when a signal interrupts it, so a stray signal does not lose the
        // child's status.
        while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR)
        {
        }
        // A child ended by a signal gives -1, the same as a failed spawn.
        nResult = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    // If the spawn failed, the file was never created and the caller's text is left empty.
    for (const auto& [pText, nFd] : Captured)
        if (pText != nullptr)
        {
            std::ifstream File(OutDir.Path() + "/" + std::to_string(nFd));
            std::stringstream Text;
            Text << File.rdbuf();
            *pText = Text.str();
        }
    return nResult;
}

void MakeKeys(const std::string& strDir, const std::vector<std::string>& Names)
{
    std::filesystem::create_directories(strDir);
    for (const auto& strName : Names)
    {
        std::string strErr;
        const int nExit =
            RunProgram({BinDir() + "/quillmoor-keygen", "--dir", strDir, strName}, &strErr);
        // A fatal assertion here only returns from MakeKeys, so the names after a failing one get
        // no keys.
        ASSERT_EQ(nExit, 0) << "quillmoor-keygen " << strName << ": " << strErr;
    }
}

// Clients are written after " =", the first preceded by a space and the rest by ", ". For example
// Allow[Web] = {Launcher, Store} gives "Web@Zone1 = Launcher, Store", and an empty list gives
// "Name =". strExtra is written before the [Endpoints] section, so its lines belong to [NetBlock].
std::string WriteSettings(const std::string& strDir, const tagTestNet& Net)
{
    const std::string strFile = strDir + "/NetBlock.ini";
    std::ofstream File(strFile);
    File << "[NetBlock]\nSecurity = " << (Net.bCurve ? "curve" : "none") << "\nKeyDir = keys\n"
         << "ReconnectMs = 50\nReconnectMaxMs = 200\nRetryRefusedMs = " << Net.nRetryRefusedMs
         << "\n"
         << Net.strExtra << "\n[Endpoints]\n";
    for (const auto& [strName, strEndpoint] : Net.Endpoints)
        File << strName << " = " << strEndpoint << "\n";
    File << "\n[Allow]\n";
    for (const auto& [strName, Clients] : Net.Allow)
    {
        File << strName << " =";
        for (std::size_t i = 0; i < Clients.size(); ++i)
            File << (i ? ", " : " ") << Clients[i];
        File << "\n";
    }
    return strFile;
}

// The payload is copied with its explicit length, so embedded zero bytes survive. The handler is
// copied under the lock but run outside it, so it can call Count or Snapshot on the same receiver
// without deadlocking on the non-recursive mutex. The message is recorded only after the handler
// returns, and notify_all then wakes WaitForCount.
void CReceiver::Callback(const char* szSender, const unsigned char* pData, int32_t nCount,
                         void* pContext)
{
    auto* pSelf = static_cast<CReceiver*>(pContext);
    tagReceived Message{
        szSender,
        std::string(reinterpret_cast<const char*>(pData), static_cast<std::size_t>(nCount)),
        pContext};
    std::function<void(const tagReceived&)> OnMessage;
    {
        std::lock_guard<std::mutex> Guard(pSelf->m_csLock);
        OnMessage = pSelf->m_OnMessage;
    }
    if (OnMessage)
        OnMessage(Message);
    std::lock_guard<std::mutex> Guard(pSelf->m_csLock);
    pSelf->m_Messages.push_back(std::move(Message));
    pSelf->m_cvChanged.notify_all();
}

void CReceiver::SetOnMessage(std::function<void(const tagReceived&)> OnMessage)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    m_OnMessage = std::move(OnMessage);
}

void CReceiver::Attach(INetworkInterface* pInterface)
{
    pInterface->SetRecvCallback(&CReceiver::Callback, this);
}

std::vector<tagReceived> CReceiver::Snapshot()
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    return m_Messages;
}

std::size_t CReceiver::Count()
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    return m_Messages.size();
}

std::size_t CReceiver::CountFrom(const std::string& strSender, const std::string& strData)
{
    std::lock_guard<std::mutex> Guard(m_csLock);
    std::size_t nCount = 0;
    for (const auto& Message : m_Messages)
        if (Message.strSender == strSender && Message.strData == strData)
            ++nCount;
    return nCount;
}

// Woken by the notify_all in Callback; returns false if fewer than nCount messages arrived within
// Limit.
bool CReceiver::WaitForCount(std::size_t nCount, std::chrono::milliseconds Limit)
{
    std::unique_lock<std::mutex> Guard(m_csLock);
    return m_cvChanged.wait_for(Guard, Limit, [&] { return m_Messages.size() >= nCount; });
}

// Unlike WaitForCount, this polls CountFrom through WaitUntil instead of using the condition
// variable.
bool CReceiver::WaitFor(const std::string& strSender, const std::string& strData,
                        std::chrono::milliseconds Limit)
{
    return WaitUntil([&] { return CountFrom(strSender, strData) > 0; }, Limit);
}

// Each block copies the library to its own path, because dlopen of a path that is already loaded
// returns the same instance. The settings variable is process-wide and is overwritten each time,
// so it is set just before Initialize.
CLoadedBlock::CLoadedBlock(const std::string& strDir, const std::string& strSettings)
{
    std::filesystem::create_directories(strDir);
    const std::string strCopy = strDir + "/libquillmoor-netblock.so";
    std::filesystem::copy_file(BinDir() + "/libquillmoor-netblock.so", strCopy,
                               std::filesystem::copy_options::overwrite_existing);
    ::setenv("QUILLMOOR_NETBLOCK_CONFIG", strSettings.c_str(), 1);
    m_pProxy = std::make_unique<CNetworkInterfaceProxy>(strCopy);
    m_pProxy->Initialize();
}

CLoadedBlock::~CLoadedBlock()
{
    Shutdown();
}

INetworkInterfaceGenerator* CLoadedBlock::Generator()
{
    return static_cast<INetworkInterfaceGenerator*>(
        m_pProxy->QueryInterface(kNetworkInterfaceGeneratorName));
}

INetworkDiagnostics* CLoadedBlock::Diagnostics()
{
    return static_cast<INetworkDiagnostics*>(m_pProxy->QueryInterface(kNetworkDiagnosticsName));
}

void* CLoadedBlock::Query(const char* szName)
{
    return m_pProxy->QueryInterface(szName);
}

// Only interfaces that were actually created go into m_Open, so Shutdown releases exactly those.
INetworkInterface* CLoadedBlock::Open(const std::string& strName)
{
    INetworkInterfaceGenerator* pGenerator = Generator();
    if (pGenerator == nullptr)
        return nullptr;
    INetworkInterface* pInterface = pGenerator->CreateNetworkInterface(strName.c_str());
    if (pInterface != nullptr)
        m_Open.push_back(pInterface);
    return pInterface;
}

void CLoadedBlock::Release(INetworkInterface* pInterface)
{
    if (INetworkInterfaceGenerator* pGenerator = Generator())
        pGenerator->ReleaseNetworkInterface(pInterface);
    // The pointer is removed even when no generator is available, so Shutdown never releases it a
    // second time.
    std::erase(m_Open, pInterface);
}

// A second call finds m_Open empty and releases nothing.
void CLoadedBlock::Shutdown()
{
    if (!m_pProxy)
        return;
    if (INetworkInterfaceGenerator* pGenerator = Generator())
        for (INetworkInterface* pInterface : m_Open)
            pGenerator->ReleaseNetworkInterface(pInterface);
    m_Open.clear();
    m_pProxy->Uninitialize();
}

bool Send(INetworkInterface* pFrom, const std::string& strPeer, const std::string& strData)
{
    return pFrom->SendData(strPeer.c_str(), reinterpret_cast<const unsigned char*>(strData.data()),
                           static_cast<int32_t>(strData.size()));
}

// If Predicate already holds, nothing is sent. Otherwise each round sends once and waits up to 50
// ms, so a 10 s Limit allows about 200 sends. The peer may therefore receive the message several
// times.
bool SendUntil(INetworkInterface* pFrom, const std::string& strPeer, const std::string& strData,
               const std::function<bool()>& Predicate, std::chrono::milliseconds Limit)
{
    const auto tEnd = std::chrono::steady_clock::now() + Limit;
    while (!Predicate())
    {
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        Send(pFrom, strPeer, strData);
        if (WaitUntil(Predicate, 50ms))
            return true;
    }
    return true;
}

// Standard error is redirected to the mkstemp file, and a duplicate of the original descriptor is
// kept for the destructor. hFile is closed after dup2 because descriptor 2 now refers to the file.
CStderrCapture::CStderrCapture()
{
    char szTemplate[] = "/tmp/netblock-stderr-XXXXXX";
    const int hFile = ::mkstemp(szTemplate);
    m_strFile = szTemplate;
    m_hSaved = ::dup(STDERR_FILENO);
    ::dup2(hFile, STDERR_FILENO);
    ::close(hFile);
}

// The original standard error is restored before the captured text is written, so the text reaches
// the real stream and is not appended to the file.
CStderrCapture::~CStderrCapture()
{
    ::dup2(m_hSaved, STDERR_FILENO);
    ::close(m_hSaved);
    // Show what was captured, so a failing test still has its log.
    const std::string strText = Text();
    ::write(STDERR_FILENO, strText.data(), strText.size());
    ::unlink(m_strFile.c_str());
}

// Each call rereads the whole file, so it also sees output written after earlier calls.
std::string CStderrCapture::Text()
{
    std::ifstream File(m_strFile);
    std::stringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

bool CStderrCapture::WaitForText(const std::string& strNeedle, std::chrono::milliseconds Limit)
{
    return WaitUntil([&] { return Text().find(strNeedle) != std::string::npos; }, Limit);
}
} // namespace netblocktest
