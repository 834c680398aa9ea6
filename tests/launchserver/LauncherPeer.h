// The launcher's side of the wire for tests and benchmarks: loads a network
// library through the launcher's own loader, sends launch commands and keeps
// every state report with the time it arrived; it asks for details as
// quillmoor-ctl does.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "launchserver/LaunchServerFixture.h"
#include "network/NetworkInterfaceProxy.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerDetailProtocol.h"
#include "protocol/ServerToLauncherProtocol.h"

namespace quillmoor::launchserver::test
{
// The network library is looked for next to the test binaries, in the same folder as the keygen
// tool used below.
inline std::string GetNetBlockLibrary()
{
    return GetBinDir() + "/libquillmoor-netblock.so";
}

// CURVE keys for "Launcher" and the listener in DIR/keys, and DIR/NetBlock.ini
// with the listener on a free loopback port, accepting the launcher only.
inline bool WriteNetBlockSetup(const std::string& strDirectory, const std::string& strListener)
{
    // EEXIST is accepted, so calling this again on the same folder reuses the keys folder instead
    // of failing.
    const std::string strKeyDir = strDirectory + "/keys";
    if (::mkdir(strKeyDir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // The keygen tool runs once per name through the shell, with --force so keys already present
    // are overwritten. The key folder is single-quoted so a path with spaces still works, and any
    // nonzero status fails the whole setup.
    for (const std::string& strName : {std::string("Launcher"), strListener})
        if (std::system((GetBinDir() + "/quillmoor-keygen --force --dir '" + strKeyDir + "' " +
                         strName + " >/dev/null")
                            .c_str()) != 0)
            return false;
    // KeyDir is given as the relative name of the keys folder made above. The endpoint takes a
    // port that is free at the moment it is written, so nothing else should hold it by the time
    // the listener binds.
    WriteWholeFile(strDirectory + "/NetBlock.ini",
                   "[NetBlock]\nSecurity=curve\nKeyDir=keys\n[Endpoints]\n" + strListener +
                       "=tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "\n[Allow]\n" +
                       strListener + "=Launcher\n");
    return true;
}

// Open must succeed before Send or AskForDetail, because both use m_pInterface without checking
// it. OnRecv fills m_Reports and m_DetailReplies, and the getters read them; all of these touch
// the vectors only while holding m_Mutex.
class CTestLauncher
{
public:
    // One state report, with the sender name as the library gave it and the time at which OnRecv
    // stored it.
    struct tagReport
    {
        std::string strSender;
        int32_t nState;
        std::chrono::steady_clock::time_point ReceiveTime;
    };

    // The interface is released through Close before the proxy, which owns the loaded library, is
    // destroyed.
    ~CTestLauncher() { Close(); }

    bool Open(const std::string& strLibrary, const std::string& strName, std::string& strError)
    {
        // If Initialize fails, the proxy stays set; a later Close or the destructor resets it.
        m_pProxy = std::make_unique<CNetworkInterfaceProxy>(strLibrary);
        if (!m_pProxy->Initialize())
        {
            strError = m_pProxy->GetLastError();
            return false;
        }
        // QueryInterface returns an untyped pointer that is cast by its name constant. A null
        // generator falls through to the same error as a failed CreateNetworkInterface.
        m_pGenerator = static_cast<INetworkInterfaceGenerator*>(
            m_pProxy->QueryInterface(kNetworkInterfaceGeneratorName));
        m_pInterface = m_pGenerator != nullptr
                           ? m_pGenerator->CreateNetworkInterface(strName.c_str())
                           : nullptr;
        if (m_pInterface == nullptr)
        {
            strError = "no network interface for " + strName;
            return false;
        }
        // This object is passed as the callback context, so it must outlive the interface. Close
        // ensures this by releasing the interface before the object goes away.
        m_pInterface->SetRecvCallback(&CTestLauncher::OnRecv, this);
        return true;
    }

    void Close()
    {
        // m_pGenerator is not cleared, but it is used only while m_pInterface is set. A second
        // Close therefore finds a null interface and only resets an already empty proxy.
        if (m_pInterface != nullptr)
            m_pGenerator->ReleaseNetworkInterface(m_pInterface);
        m_pInterface = nullptr;
        m_pProxy.reset();
    }

    void Send(const std::string& strPeer, uint8_t nCommand)
    {
        // The command struct goes out as raw bytes, sizeof(command) long.
        const tagLaunchCommand command = BuildLaunchCommand(nCommand);
        m_pInterface->SendData(strPeer.c_str(), reinterpret_cast<const unsigned char*>(&command),
                               sizeof(command));
    }

    // Sends a detail request and waits for the reply; no fields when none came.
    quillmoor::protocol::DetailFields AskForDetail(const std::string& strPeer,
                                                   std::chrono::milliseconds nLimit)
    {
        // The replies are counted before the request is sent, so a reply already stored for an
        // earlier request is not taken as the answer to this one.
        std::size_t nBefore = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            nBefore = m_DetailReplies.size();
        }
        const std::string strRequest = quillmoor::protocol::BuildDetailRequest();
        m_pInterface->SendData(strPeer.c_str(),
                               reinterpret_cast<const unsigned char*>(strRequest.data()),
                               static_cast<int32_t>(strRequest.size()));
        quillmoor::protocol::DetailFields fields;
        WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (m_DetailReplies.size() == nBefore)
                    return false;
                // The newest reply is taken; if several arrived since the count, the earlier ones
                // are skipped.
                fields = m_DetailReplies.back();
                return true;
            },
            nLimit);
        // Still default-constructed if the limit passed with no new reply.
        return fields;
    }

    // When each report arrived, in order.
    std::vector<std::chrono::steady_clock::time_point> GetTimesFrom(const std::string& strSender)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const tagReport& report : m_Reports)
            if (report.strSender == strSender)
                times.push_back(report.ReceiveTime);
        return times;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only reports are dropped. Detail replies stay, which is harmless because AskForDetail
        // works from the count it takes before each request.
        m_Reports.clear();
    }

    std::vector<int32_t> GetStatesFrom(const std::string& strSender)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<int32_t> states;
        for (const tagReport& report : m_Reports)
            if (report.strSender == strSender)
                states.push_back(report.nState);
        return states;
    }

    int32_t GetLastStateFrom(const std::string& strSender)
    {
        const std::vector<int32_t> states = GetStatesFrom(strSender);
        // -1 stands for "no report from this sender yet".
        return states.empty() ? -1 : states.back();
    }

    bool WaitForState(const std::string& strSender, int32_t nState,
                      std::chrono::milliseconds nLimit)
    {
        // Only the latest state counts. A matching state that was followed by another one before
        // the poll does not satisfy the wait.
        return WaitFor([&] { return GetLastStateFrom(strSender) == nState; }, nLimit);
    }

private:
    static void OnRecv(const char* szSender, const unsigned char* pData, int32_t nCount,
                       void* pContext)
    {
        // A packet is tried first as a detail reply, then as a launch packet carrying a state
        // notify. Anything that is neither is dropped without being recorded.
        auto* pSelf = static_cast<CTestLauncher*>(pContext);
        quillmoor::protocol::DetailFields fields;
        if (quillmoor::protocol::ReadDetailReply(pData, static_cast<std::size_t>(nCount), fields))
        {
            std::lock_guard<std::mutex> lock(pSelf->m_Mutex);
            pSelf->m_DetailReplies.push_back(fields);
            return;
        }
        tagServerStateNotify notify;
        if (!IsLaunchPacketHeader(pData, static_cast<std::size_t>(nCount)) ||
            !ReadServerStateNotify(pData, static_cast<std::size_t>(nCount), notify))
            return;
        std::lock_guard<std::mutex> lock(pSelf->m_Mutex);
        // The sender is copied into a std::string, and the receive time is taken here, after
        // parsing and under the lock.
        pSelf->m_Reports.push_back({szSender, notify.State, std::chrono::steady_clock::now()});
    }

    // Owns the loaded library; the generator and the interface below are obtained from it and are
    // not separately owned.
    std::unique_ptr<CNetworkInterfaceProxy> m_pProxy;
    INetworkInterfaceGenerator* m_pGenerator = nullptr;
    INetworkInterface* m_pInterface = nullptr;
    std::mutex m_Mutex;
    std::vector<tagReport> m_Reports;
    std::vector<quillmoor::protocol::DetailFields> m_DetailReplies;
};

} // namespace quillmoor::launchserver::test
