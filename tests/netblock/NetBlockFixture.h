// Helpers for the network block library's tests: temporary folders with keys
// and a settings file, a loaded copy of the real library, a receiver that
// records what the callback saw, and a capture of standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/NetworkDiagnostics.h"
#include "network/NetworkInterface.h"
#include "network/NetworkInterfaceProxy.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace netblocktest
{
// The node names the library's tests give their nodes.
inline const std::string kLauncher = "Launcher";
inline const std::string kOps = "Ops";
inline const std::string kStore = "Store@Zone1";

using namespace std::chrono_literals;

// Waits until Predicate holds or the time is up; true when it held.
bool WaitUntil(const std::function<bool()>& Predicate, std::chrono::milliseconds Limit = 10s);

std::string LoopbackEndpoint(int nPort);

std::string BinDir();
std::string SourceDir();

// Runs a program and waits for it; its exit code, or -1.
int RunProgram(const std::vector<std::string>& Args, std::string* pStderr = nullptr,
               std::string* pStdout = nullptr);
// Makes NAME.key and NAME.pub in strDir with quillmoor-keygen.
void MakeKeys(const std::string& strDir, const std::vector<std::string>& Names);

struct tagTestNet
{
    bool bCurve = true;
    std::map<std::string, std::string> Endpoints;          // listener -> endpoint
    std::map<std::string, std::vector<std::string>> Allow; // listener -> clients
    std::string strExtra;                                  // more [NetBlock] lines
    int nRetryRefusedMs = 300; // how long a refused connecting node waits before it tries again
};
// Writes NetBlock.ini into strDir with keys in strDir/keys; returns its path.
std::string WriteSettings(const std::string& strDir, const tagTestNet& Net);

// One message as the receive callback saw it.
struct tagReceived
{
    std::string strSender;
    std::string strData;
    void* pContext;
};

class CReceiver
{
public:
    static void Callback(const char* szSender, const unsigned char* pData, int32_t nCount,
                         void* pContext);
    // Registers with this receiver as the context.
    void Attach(INetworkInterface* pInterface);

    std::vector<tagReceived> Snapshot();
    std::size_t Count();
    std::size_t CountFrom(const std::string& strSender, const std::string& strData);
    bool WaitForCount(std::size_t nCount, std::chrono::milliseconds Limit = 10s);
    bool WaitFor(const std::string& strSender, const std::string& strData,
                 std::chrono::milliseconds Limit = 10s);

    // Runs on the library's thread before each message is recorded.
    void SetOnMessage(std::function<void(const tagReceived&)> OnMessage);

private:
    std::function<void(const tagReceived&)> m_OnMessage;
    std::mutex m_csLock;
    std::condition_variable m_cvChanged;
    std::vector<tagReceived> m_Messages;
};

// A private copy of the library, loaded through the launcher's proxy, so that
// one test process can hold several independent instances.
class CLoadedBlock
{
public:
    // Copies the library into strDir, points the settings variable at strSettings and initialises.
    CLoadedBlock(const std::string& strDir, const std::string& strSettings);
    ~CLoadedBlock();
    CLoadedBlock(const CLoadedBlock&) = delete;
    CLoadedBlock& operator=(const CLoadedBlock&) = delete;

    bool IsInitialized() { return m_pProxy->IsInitialized(); }
    INetworkInterfaceGenerator* Generator();
    // What the library saw of each link; null when it does not tell.
    INetworkDiagnostics* Diagnostics();
    // One of the library's optional interfaces, or null.
    void* Query(const char* szName);
    INetworkInterface* Open(const std::string& strName);
    void Release(INetworkInterface* pInterface);
    // Releases every interface and deinitialises; safe to call twice.
    void Shutdown();

private:
    std::unique_ptr<CNetworkInterfaceProxy> m_pProxy;
    std::vector<INetworkInterface*> m_Open;
};

// Sends until Predicate holds (the peer may still be connecting); true when it did.
bool SendUntil(INetworkInterface* pFrom, const std::string& strPeer, const std::string& strData,
               const std::function<bool()>& Predicate, std::chrono::milliseconds Limit = 10s);
bool Send(INetworkInterface* pFrom, const std::string& strPeer, const std::string& strData);

// Sends standard error into a file for the lifetime of the object.
class CStderrCapture
{
public:
    CStderrCapture();
    ~CStderrCapture();
    std::string Text();
    bool WaitForText(const std::string& strNeedle, std::chrono::milliseconds Limit = 10s);

private:
    std::string m_strFile;
    int m_hSaved = -1;
};
} // namespace netblocktest
