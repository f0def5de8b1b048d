#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

namespace {

TEST(VssRequestorTest, ListedSnapshotSetsAreNeverReportedAsDeleted)
{
    core_testing::TempPlatformRoot root("vss-requestor");
    core_testing::LogCapture log;
    std::unique_ptr<VssRequestor> requestor = createVssRequestor();
    EXPECT_EQ(requestor->deleteStaleSnapshotSets(), 0); // no value: nothing left behind

    platform::Registry& registry = platform::registry();
    auto persist = [&](const std::wstring& sets) {
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey), 0u);
        ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                                    L"PersistentSnapshotSets", platform::REG_SZ, platform::registryString(sets)),
                  0u);
    };
    persist(L"");
    EXPECT_EQ(requestor->deleteStaleSnapshotSets(), 0);
    EXPECT_EQ(log.text().find("ERROR: COM function"), std::string::npos);

    persist(L"{6a3b0c1e-0000-0000-0000-000000000001},{6a3b0c1e-0000-0000-0000-000000000002}");
    EXPECT_EQ(requestor->deleteStaleSnapshotSets(), -1);
    EXPECT_NE(log.text().find("ERROR: COM function CreateVssBackupComponents failed: "), std::string::npos);
    EXPECT_NE(log.text().find("{6a3b0c1e-0000-0000-0000-000000000002} were not deleted"), std::string::npos);
}

} // namespace
