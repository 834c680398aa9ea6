// The fixture of the library's life-cycle tests: a launcher and a store, each
// in its own copy of the real library, and ways to hold a node's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "netblock/NetBlockFixture.h"

namespace netblocktest
{
// Takes a test's hook off its receiver before the locals that the hook uses go away.
struct tagHookGuard
{
    CReceiver& Receiver;
    ~tagHookGuard() { Receiver.SetOnMessage(nullptr); }
};

// Holds a library's I/O thread in its receive callback, from the first message
// "hold" until Release (or the end of the test): nothing it is given can leave.
class CThreadHold
{
public:
    explicit CThreadHold(CReceiver& Receiver) : m_Guard{Receiver}, m_Held(m_csHold)
    {
        Receiver.SetOnMessage([this](const tagReceived& Message) {
            if (Message.strData != "hold")
                return;
            m_bHeld = true;
            std::lock_guard<std::mutex> Wait(m_csHold);
        });
    }
    // Sends "hold" from pFrom to strPeer, the receiver's node; true once its thread is held.
    bool Hold(INetworkInterface* pFrom, const std::string& strPeer)
    {
        return Send(pFrom, strPeer, "hold") && WaitUntil([this] { return m_bHeld.load(); });
    }
    void Release()
    {
        if (m_Held.owns_lock())
            m_Held.unlock();
    }

private:
    // Let go in this order: the lock, the hook, then what the callback touches.
    std::mutex m_csHold;
    std::atomic<bool> m_bHeld{false};
    tagHookGuard m_Guard;
    std::unique_lock<std::mutex> m_Held;
};

// Launcher and Store@Zone1, each in its own copy of the library, as in two processes.
class NetBlockLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeKeys(m_Dir.Path() + "/keys", {kLauncher, kStore});
        m_Net.Endpoints[kStore] = LoopbackEndpoint(FreeLoopbackPort());
        m_Net.Allow[kStore] = {kLauncher};
        m_Net.strExtra = "ConnectGraceMs = 300\n";
        m_strSettings = WriteSettings(m_Dir.Path(), m_Net);
    }

    INetworkInterface* StartStore()
    {
        m_pStoreBlock.reset();
        m_pStoreBlock = std::make_unique<CLoadedBlock>(
            m_Dir.Path() + "/store" + std::to_string(++m_nStarts), m_strSettings);
        INetworkInterface* pStore = m_pStoreBlock->Open(kStore);
        if (pStore != nullptr)
            m_AtStore.Attach(pStore);
        return pStore;
    }

    INetworkInterface* StartLauncher()
    {
        m_pLauncherBlock.reset();
        m_pLauncherBlock = std::make_unique<CLoadedBlock>(
            m_Dir.Path() + "/launcher" + std::to_string(++m_nStarts), m_strSettings);
        INetworkInterface* pLauncher = m_pLauncherBlock->Open(kLauncher);
        if (pLauncher != nullptr)
            m_AtLauncher.Attach(pLauncher);
        return pLauncher;
    }

    // Both nodes up and the launcher's messages reaching the store (and the
    // store's the launcher, when bBothWays): the connection is made.
    void StartConnected(INetworkInterface*& pStore, INetworkInterface*& pLauncher,
                        bool bBothWays = false)
    {
        pStore = StartStore();
        pLauncher = StartLauncher();
        ASSERT_NE(pStore, nullptr);
        ASSERT_NE(pLauncher, nullptr);
        ASSERT_TRUE(SendUntil(pLauncher, kStore, "ready", [&] { return m_AtStore.Count() > 0; }));
        if (bBothWays)
        {
            ASSERT_TRUE(
                SendUntil(pStore, kLauncher, "ready", [&] { return m_AtLauncher.Count() > 0; }));
        }
    }

    // The launcher up and the store down; when bWasConnected, the store was
    // connected first and then went away.
    void StartLauncherWithStoreDown(INetworkInterface*& pLauncher, bool bWasConnected)
    {
        pLauncher = StartLauncher();
        ASSERT_NE(pLauncher, nullptr);
        if (!bWasConnected)
            return;
        INetworkInterface* pStore = StartStore();
        ASSERT_NE(pStore, nullptr);
        ASSERT_TRUE(SendUntil(pLauncher, kStore, "hello", [&] { return m_AtStore.Count() > 0; }));
        m_pStoreBlock.reset();
    }

    // Runs f on another thread and fails, instead of hanging, when it does not come back.
    static bool FinishesWithin(const std::function<void()>& f, std::chrono::seconds Limit)
    {
        auto Done = std::make_shared<std::promise<void>>();
        std::thread([f, Done] {
            f();
            Done->set_value();
        }).detach();
        if (Done->get_future().wait_for(Limit) == std::future_status::ready)
            return true;
        ADD_FAILURE() << "did not return within " << Limit.count() << " s";
        std::fflush(nullptr);
        std::abort(); // a stuck library thread cannot be cleaned up; end here rather than hang
    }

    CTempDir m_Dir;
    tagTestNet m_Net;
    std::string m_strSettings;
    int m_nStarts = 0;
    CReceiver m_AtStore;
    CReceiver m_AtLauncher;
    std::unique_ptr<CLoadedBlock> m_pStoreBlock;
    std::unique_ptr<CLoadedBlock> m_pLauncherBlock;
};
} // namespace netblocktest
