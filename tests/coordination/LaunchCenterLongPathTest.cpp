// Quillmoor.ini lines have no length limit: a library deep in the file system
// is loaded from the path as written.
#include <filesystem>

#include "coordination/LaunchCenterFixture.h"
#include "support/DeepFolder.h"
#include "support/TempDir.h"

namespace
{
TEST_F(CLaunchCenterTest, LibraryNamedByAThousandCharacterPathIsLoaded)
{
    const CTempDir deepRoot("deep");
    const std::string strLibrary =
        MakeDeepFolder(deepRoot.Path(), 1000) + "/libquillmoor-fakenetblock.so";
    ASSERT_GE(strLibrary.size(), 1000u);
    // A link, so that the loader finds the very library this test watches.
    std::filesystem::create_symlink(
        std::filesystem::absolute(CFakeNetworkControl::GetLibraryPath()), strLibrary);
    WriteIni(LauncherIni("Zone1", {"Store"}, {"Store"}, strLibrary));
    ASSERT_TRUE(m_pCenter->Initialize());
    EXPECT_EQ(m_Fake.GetCount(FAKENET_COUNT_INITIALIZE), 1);
    EXPECT_EQ(m_Fake.GetInterfaceName(), "Launcher");
    EXPECT_EQ(m_pCenter->GetStartFlowControl()->GetServerInfoByOrder(0)->strServerName,
              "Store@Zone1");
}
} // namespace
