// CNetworkInterfaceProxy against the fake network library, loaded for real.
#include <dlfcn.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "network/NetworkInterfaceProxy.h"
#include "support/fakenetblock/FakeNetworkControl.h"

namespace
{
// Whether the dynamic loader still holds the library, without loading it.
bool IsLibraryLoaded(const std::string& strPath)
{
    // RTLD_NOLOAD returns a handle only when the library is already loaded and then raises its
    // count, so the dlclose drops that extra hold again.
    void* hLibrary = ::dlopen(strPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (hLibrary == nullptr)
        return false;
    ::dlclose(hLibrary);
    return true;
}

// Each test starts with a CFakeNetworkControl that holds the fake library loaded and reads its
// counters, and Reset runs before every test.
class NetworkInterfaceProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pControl = std::make_unique<CFakeNetworkControl>();
        ASSERT_TRUE(m_pControl->IsLoaded()) << m_pControl->GetLoadError();
        m_pControl->Reset();
    }

    // Drops the test's own hold on the library, so that only the proxy can keep it loaded.
    void ReleaseControl() { m_pControl.reset(); }

    // Path of the fake library, reused to check whether it is still loaded.
    const std::string m_strPath = CFakeNetworkControl::GetLibraryPath();
    std::unique_ptr<CFakeNetworkControl> m_pControl;
};
} // namespace

TEST_F(NetworkInterfaceProxyTest, MissingFileFailsAndLoadsNothing)
{
    // A path in the library folder that holds no file.
    const std::string strMissing =
        CFakeNetworkControl::GetLibraryDir() + "/libquillmoor-no-such-block.so";
    CNetworkInterfaceProxy proxy(strMissing);
    EXPECT_FALSE(proxy.Initialize());
    EXPECT_FALSE(proxy.IsInitialized());
    EXPECT_FALSE(IsLibraryLoaded(strMissing));
    EXPECT_NE(proxy.GetLastError().find(strMissing), std::string::npos) << proxy.GetLastError();
    EXPECT_EQ(proxy.QueryInterface(kNetworkInterfaceGeneratorName), nullptr);
    // Nothing of the library ran, so its initialise count stays at zero.
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_INITIALIZE), 0);
}

TEST_F(NetworkInterfaceProxyTest,
       LibraryWithoutQueryInterfaceIsUnloadedAgainWithoutBeingInitialised)
{
    // A build of the fake library that lacks the QueryInterface entry point.
    const std::string strNoQuery = CFakeNetworkControl::GetNoQueryLibraryPath();
    {
        // Held by the test, the library's state stays readable after the proxy lets go.
        CFakeNetworkControl noQueryControl(strNoQuery);
        ASSERT_TRUE(noQueryControl.IsLoaded()) << noQueryControl.GetLoadError();
        noQueryControl.Reset();
        CNetworkInterfaceProxy proxy(strNoQuery);
        EXPECT_FALSE(proxy.Initialize());
        EXPECT_FALSE(proxy.IsInitialized());
        EXPECT_NE(proxy.GetLastError().find("QueryInterface"), std::string::npos)
            << proxy.GetLastError();
        EXPECT_EQ(noQueryControl.GetCount(FAKENET_COUNT_INITIALIZE), 0);
    }
    // Once the test's hold ends the library must be gone, so the failed proxy kept no hold.
    ASSERT_FALSE(IsLibraryLoaded(strNoQuery));
    CNetworkInterfaceProxy proxy(strNoQuery);
    // LoadBlockDll alone also fails for this library and leaves it unloaded.
    EXPECT_FALSE(proxy.LoadBlockDll());
    EXPECT_FALSE(IsLibraryLoaded(strNoQuery))
        << "a library missing an entry point must be unloaded again";
    EXPECT_FALSE(proxy.Initialize());
    EXPECT_FALSE(IsLibraryLoaded(strNoQuery));
}

TEST_F(NetworkInterfaceProxyTest, FailedLibraryInitializeKeepsItLoadedAndIsRetried)
{
    // Makes the library's own initialise fail, while the proxy still loads it.
    m_pControl->SetFailMode(FAKENET_FAIL_INITIALIZE);
    CNetworkInterfaceProxy proxy(m_strPath);
    EXPECT_FALSE(proxy.Initialize());
    EXPECT_FALSE(proxy.IsInitialized());

    // Only the proxy can keep it loaded now.
    ReleaseControl();
    ASSERT_TRUE(IsLibraryLoaded(m_strPath))
        << "the proxy must keep the library after its Initialize failed";
    // Same copy of the library: the earlier call and the fail mode are still there.
    m_pControl = std::make_unique<CFakeNetworkControl>();
    ASSERT_TRUE(m_pControl->IsLoaded());
    // One call so far, from the failed Initialize.
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_INITIALIZE), 1);

    // Nothing to undo while not initialised, even with the library loaded.
    EXPECT_TRUE(proxy.Uninitialize());
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_DEINITIALIZE), 0);

    m_pControl->SetFailMode(FAKENET_FAIL_NONE);
    // The retry uses the handle the proxy kept, so the count reaches two on the same copy.
    EXPECT_TRUE(proxy.Initialize());
    EXPECT_TRUE(proxy.IsInitialized());
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_INITIALIZE), 2);
    EXPECT_TRUE(proxy.GetLastError().empty()) << proxy.GetLastError();
}

TEST_F(NetworkInterfaceProxyTest, SecondInitializeAndSecondUninitializeDoNothing)
{
    CNetworkInterfaceProxy proxy(m_strPath);
    ASSERT_TRUE(proxy.Initialize());
    // A second Initialize succeeds without calling the library again.
    EXPECT_TRUE(proxy.Initialize());
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_INITIALIZE), 1);

    EXPECT_TRUE(proxy.Uninitialize());
    // Likewise the second Uninitialize does not deinitialise twice.
    EXPECT_TRUE(proxy.Uninitialize());
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_DEINITIALIZE), 1);
    EXPECT_FALSE(proxy.IsInitialized());
}

TEST_F(NetworkInterfaceProxyTest, QueryInterfaceReachesTheLibraryOnlyWhenInitialised)
{
    CNetworkInterfaceProxy proxy(m_strPath);
    EXPECT_EQ(proxy.QueryInterface(kNetworkInterfaceGeneratorName), nullptr);
    ASSERT_TRUE(proxy.LoadBlockDll());
    // Loaded but not initialised: the proxy still answers null without reaching the library, as
    // the zero count shows.
    EXPECT_EQ(proxy.QueryInterface(kNetworkInterfaceGeneratorName), nullptr)
        << "loaded is not initialised";
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_QUERY_INTERFACE), 0);

    ASSERT_TRUE(proxy.Initialize());
    EXPECT_NE(proxy.QueryInterface(kNetworkInterfaceGeneratorName), nullptr);
    // An unknown name is still passed to the library, which returns null; both calls count.
    EXPECT_EQ(proxy.QueryInterface("INoSuchInterface"), nullptr);
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_QUERY_INTERFACE), 2);
    EXPECT_EQ(m_pControl->GetLastQueryName(), "INoSuchInterface");

    proxy.Uninitialize();
    // After Uninitialize the proxy answers null again and the count stays at two.
    EXPECT_EQ(proxy.QueryInterface(kNetworkInterfaceGeneratorName), nullptr);
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_QUERY_INTERFACE), 2);
}

TEST_F(NetworkInterfaceProxyTest, UninitializeDeinitialisesAndUnloads)
{
    CNetworkInterfaceProxy proxy(m_strPath);
    ASSERT_TRUE(proxy.Initialize());
    // Initialise turns the fake's delivering on and deinitialise turns it off.
    EXPECT_TRUE(m_pControl->IsDelivering());
    EXPECT_TRUE(proxy.Uninitialize());
    EXPECT_FALSE(proxy.IsInitialized());
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_DEINITIALIZE), 1);
    EXPECT_FALSE(m_pControl->IsDelivering());

    // With the test's hold gone, Uninitialize must have unloaded the library.
    ReleaseControl();
    EXPECT_FALSE(IsLibraryLoaded(m_strPath));

    // Loaded afresh, and initialised again, by a later Initialize.
    ASSERT_TRUE(proxy.Initialize());
    m_pControl = std::make_unique<CFakeNetworkControl>();
    // A count of one, not two, shows the new load started from fresh state.
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_INITIALIZE), 1);
    EXPECT_TRUE(m_pControl->IsInitialized());
    proxy.Uninitialize();
}

TEST_F(NetworkInterfaceProxyTest, DestructorUninitialises)
{
    {
        CNetworkInterfaceProxy proxy(m_strPath);
        ASSERT_TRUE(proxy.Initialize());
    }
    // Leaving scope runs the destructor, which must deinitialise once.
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_DEINITIALIZE), 1);
    EXPECT_FALSE(m_pControl->IsInitialized());
    ReleaseControl();
    EXPECT_FALSE(IsLibraryLoaded(m_strPath));
}

TEST_F(NetworkInterfaceProxyTest, DestructorAfterAFailedInitializeUnloadsWithoutDeinitialising)
{
    m_pControl->SetFailMode(FAKENET_FAIL_INITIALIZE);
    {
        CNetworkInterfaceProxy proxy(m_strPath);
        EXPECT_FALSE(proxy.Initialize());
    }
    // The destructor must not deinitialise a library whose initialise failed, yet must still
    // unload it.
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_INITIALIZE), 1);
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_DEINITIALIZE), 0);
    ReleaseControl();
    EXPECT_FALSE(IsLibraryLoaded(m_strPath)) << "the proxy kept its handle on the library";
}

TEST_F(NetworkInterfaceProxyTest, UnloadedBehindAnInitialisedProxyLeavesNothingToCall)
{
    CNetworkInterfaceProxy proxy(m_strPath);
    ASSERT_TRUE(proxy.Initialize());
    // Unloads behind the proxy's back; the test's own hold keeps the library mapped, so its
    // counters stay readable.
    EXPECT_TRUE(proxy.FreeBlockDll());
    EXPECT_TRUE(proxy.IsInitialized()) << "FreeBlockDll leaves the flag alone";
    // With no library loaded, QueryInterface answers null without calling anything.
    EXPECT_EQ(proxy.QueryInterface(kNetworkInterfaceGeneratorName), nullptr);
    // Uninitialize clears the flag without calling deinitialise in the unloaded library.
    EXPECT_TRUE(proxy.Uninitialize());
    EXPECT_FALSE(proxy.IsInitialized());
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_QUERY_INTERFACE), 0);
    EXPECT_EQ(m_pControl->GetCount(FAKENET_COUNT_DEINITIALIZE), 0);
}
