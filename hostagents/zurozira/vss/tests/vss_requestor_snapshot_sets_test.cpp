/*
 * Checks deletion of snapshot sets by id, clean-up of the sets listed in the registry, and the
 * revert of a volume to a set. The comma-separated PersistentSnapshotSets value is the state
 * behind the deletion tests: a test writes it, runs a requestor and compares what is left. Sets
 * are taken directly through the backup components, and the tests write their ids into the list
 * themselves. Device entries and drive files under the temporary root then show what was really
 * deleted or restored.
 */
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Makes vssObject public because initializeContext takes the object to set up as an argument, and
// DeleteVssSnapshotSet is called on its own after that.
class SetRequestor : public VssRequestor {
public:
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    using VssRequestor::vssObject;
};

// A disk manager whose volumes may refuse to come online.
class OfflineDisks : public VssDiskServices {
public:
    int getVolumeForFile(const std::string&, std::string&) override { return -1; }
    std::string getSystemVolume() override { return std::string(); }
    // An arbitrary non-zero result; the revert test looks for the same number in the log.
    int onlineVolume(const std::string&) override { return 87; }
    bool isPathOnClusterSharedVolume(const std::string&) override { return false; }
};

class SnapshotSetManagementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        // Creates the key but not the value, so the value exists only once a test calls setList.
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey),
                  0u);
    }
    void TearDown() override { platform::clearFaults(); }

    void setList(const std::wstring& list)
    {
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                                                L"PersistentSnapshotSets", platform::REG_SZ,
                                                platform::registryString(list)),
                  0u);
    }
    std::wstring list()
    {
        platform::RegistryValueData value;
        if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                                            L"PersistentSnapshotSets", value) != 0)
            return L"<none>";
        return platform::registryStringValue(value.data);
    }

    // A persistent snapshot set of the given volumes taken straight through the stand-in; its id.
    GUID takeSet(const std::vector<std::wstring>& volumes)
    {
        std::shared_ptr<platform::VssBackupComponents> components;
        EXPECT_EQ(platform::createVssBackupComponents(components), 0);
        EXPECT_EQ(components->initializeForBackup(), 0);
        // This context makes persistent snapshots, which outlive the components object released
        // when the function returns. It has to be set before the set is started.
        EXPECT_EQ(components->setContext(platform::VSS_CTX_APP_ROLLBACK), 0);
        GUID setId{}, snapshotId{};
        EXPECT_EQ(components->startSnapshotSet(setId), 0);
        for (const std::wstring& volume : volumes)
            EXPECT_EQ(components->addToSnapshotSet(volume, GUID{}, snapshotId), 0);
        std::shared_ptr<platform::VssAsync> async;
        EXPECT_EQ(components->prepareForBackup(async), 0);
        EXPECT_EQ(components->doSnapshotSet(async), 0);
        EXPECT_EQ(async->wait(platform::INFINITE_WAIT), 0);
        return setId;
    }

    std::wstring text(const GUID& id) { return platform::uuidToString(id); }

    core_testing::TempPlatformRoot root_{"vss-sets"};
    core_testing::LogCapture log_;
};

TEST_F(SnapshotSetManagementTest, DeletionEditsTheListAsItFindsIt)
{
    // The two ids differ in their last digit only, so removing the wrong piece from the list would
    // show.
    const std::wstring a = L"6a3b0c1e-0000-0000-0000-00000000000a", b = L"6a3b0c1e-0000-0000-0000-00000000000b";
    GUID idA{};
    ASSERT_EQ(platform::uuidFromString(a, idA), 0);
    struct Case {
        std::wstring before;
        std::wstring after;
    } cases[] = {
        {a + L"," + b + L"," + a, b + L"," + a},           // only the first A
        {a, L""},                                          // the last id leaves the empty text, not no value
        {b + L",," + a, b + L","},                         // the empty piece stays
        {L"6A3B0C1E-0000-0000-0000-00000000000A," + b, b}, // ids compare ignoring case
        {b, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.before));
        setList(c.before);
        SetRequestor requestor;
        // The context for all snapshots lets the deletion see sets whatever context they were
        // taken in.
        ASSERT_EQ(requestor.initializeContext(requestor.vssObject, platform::VSS_CTX_ALL, false, platform::VSS_BT_COPY),
                  0);
        // The service no longer knows the set: it counts as deleted.
        EXPECT_EQ(requestor.DeleteVssSnapshotSet(idA), 0);
        EXPECT_EQ(list(), c.after);
    }
    setList(a);
    // Any error other than an unknown set must leave the id in the list, so that a later clean-up
    // can try it again.
    platform::setFault("DeleteSnapshots", static_cast<uint32_t>(platform::VSS_E_UNEXPECTED));
    SetRequestor failing;
    ASSERT_EQ(failing.initializeContext(failing.vssObject, platform::VSS_CTX_ALL, false, platform::VSS_BT_COPY), 0);
    EXPECT_EQ(failing.DeleteVssSnapshotSet(idA), platform::VSS_E_UNEXPECTED);
    EXPECT_EQ(list(), a);
}

TEST_F(SnapshotSetManagementTest, CleanUpDeletesEveryListedSetAndSkipsWhatIsNoId)
{
    GUID first = takeSet({platform::testing::kVolumeE});
    GUID second = takeSet({platform::testing::kVolumeC});
    // Four pieces: an id, an empty piece, an id in braces and a plain id. Removing the first
    // leaves ",{second},second", and removing the last leaves ",{second}". The two pieces that do
    // not parse are logged with 1705 and kept, and the result is still 0.
    setList(text(first) + L",,{" + text(second) + L"}," + text(second));
    SetRequestor requestor;
    EXPECT_EQ(requestor.DeleteVssSnapshots(), 0);
    EXPECT_EQ(list(), L",{" + text(second) + L"}");
    // Devices are numbered in the order the snapshots were taken, so 1 belongs to the first set
    // and 2 to the second.
    EXPECT_FALSE(fs::exists(root_.path() / "devices" / "HarddiskVolumeShadowCopy1"));
    EXPECT_FALSE(fs::exists(root_.path() / "devices" / "HarddiskVolumeShadowCopy2"));
    // The two spaces are right: the text between them is the empty piece.
    EXPECT_NE(log_.text().find("UuidFromString for  failed: 1705"), std::string::npos);
    EXPECT_NE(log_.text().find("UuidFromString for {" + platform::toUtf8(text(second)) + "} failed: 1705"),
              std::string::npos);

    setList(L"");
    EXPECT_EQ(SetRequestor().DeleteVssSnapshots(), 0);
    setList(text(first));
    platform::setFault("InitializeForBackup", static_cast<uint32_t>(platform::VSS_E_UNEXPECTED));
    // When the VSS session cannot be opened, the list stays untouched. This call hands back the
    // original error, while deleteStaleSnapshotSets reduces the failure to -1.
    EXPECT_EQ(SetRequestor().DeleteVssSnapshots(), platform::VSS_E_UNEXPECTED);
    EXPECT_EQ(SetRequestor().deleteStaleSnapshotSets(), -1);
    EXPECT_EQ(list(), text(first));
}

TEST_F(SnapshotSetManagementTest, RevertRestoresTheVolumeAndDeletesOtherSetsWhenAsked)
{
    const fs::path live = root_.path() / "drives" / "E";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next set is taken. The sets thus hold "first" and "second", while "third" exists only on
    // the live drive.
    std::ofstream(live / "file") << "first";
    GUID first = takeSet({platform::testing::kVolumeE});
    std::ofstream(live / "file") << "second";
    // Covers two volumes, so it yields two devices: number 2 for E: and number 3 for C:.
    GUID second = takeSet({platform::testing::kVolumeE, platform::testing::kVolumeC});
    std::ofstream(live / "file") << "third";
    const std::string volume = "\\\\?\\volume{0E0E0E0E-0000-0000-0000-00000000000E}\\"; // case differs

    // With false as the last argument the revert leaves the other set's snapshot alone, which the
    // next revert needs in order to go forward to "second".
    EXPECT_EQ(SetRequestor().RevertVssSnapshot(volume, platform::toUtf8(text(first)), false), 0);
    std::string content;
    std::getline(std::ifstream(live / "file"), content);
    EXPECT_EQ(content, "first");
    EXPECT_TRUE(fs::exists(root_.path() / "devices" / "HarddiskVolumeShadowCopy2"));

    // With true the other set's snapshot of this volume, number 1, goes away. Number 3 stays,
    // since it is of C: and not of the volume being reverted.
    EXPECT_EQ(SetRequestor().RevertVssSnapshot(volume, platform::toUtf8(text(second)), true), 0);
    std::getline(std::ifstream(live / "file"), content);
    EXPECT_EQ(content, "second");
    EXPECT_FALSE(fs::exists(root_.path() / "devices" / "HarddiskVolumeShadowCopy1")) << "the other set's snapshot";
    EXPECT_TRUE(fs::exists(root_.path() / "devices" / "HarddiskVolumeShadowCopy3")) << "another volume's snapshot";

    // The first set lost its only snapshot in the revert above and can no longer be found.
    EXPECT_EQ(SetRequestor().RevertVssSnapshot(volume, platform::toUtf8(text(first)), true), platform::E_FAIL);
    EXPECT_NE(log_.text().find("Failed to find snapshotset"), std::string::npos);
    // The id is expected without braces here as well: the set exists, but its braced spelling is
    // refused.
    EXPECT_EQ(SetRequestor().RevertVssSnapshot(volume, "{" + platform::toUtf8(text(second)) + "}", true),
              platform::E_FAIL);
    SetRequestor offline;
    offline.setDiskServices(std::make_shared<OfflineDisks>());
    // The failure to bring the volume online is returned as E_FAIL; the disk manager's own code,
    // 87, appears only in the log.
    EXPECT_EQ(offline.RevertVssSnapshot(volume, platform::toUtf8(text(second)), true), platform::E_FAIL);
    EXPECT_NE(log_.text().find("online volume " + volume + " failed: 87"), std::string::npos);
}

} // namespace
