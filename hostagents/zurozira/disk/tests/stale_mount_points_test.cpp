/*
 * Checks the two cleanups that remove traces of volumes no longer there:
 * removeUnmountedEmptyDirectories for folders under the mount root, and cleanupOSMountPointCache
 * for values of the MountedDevices registry key. The fixture supplies the manager, the folder
 * helpers and a volume E that can be taken away, and SetUp creates the key. Tests fill folders or
 * values, run one cleanup and compare what is left. Both cleanups return 0 in all the cases here,
 * even when the registry fails, so the log and the remaining entries carry the proof.
 */
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class StaleMountPointsTest : public disk_testing::MountRootFixture {
protected:
    static constexpr const wchar_t* kKey = L"System\\MountedDevices";

    void SetUp() override
    {
        MountRootFixture::SetUp();
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, kKey), 0u);
    }
    void setValue(const std::wstring& name, const std::vector<uint8_t>& data)
    {
        // The data identifies the volume: a drive letter belongs to a volume when its bytes equal
        // those of the volume's own record.
        ASSERT_EQ(
            platform::registry().setValue(platform::RegistryRoot::LocalMachine, kKey, name, platform::REG_BINARY, data),
            0u);
    }
    std::vector<std::wstring> valueNames()
    {
        std::vector<platform::RegistryValueData> values;
        platform::registry().enumValues(platform::RegistryRoot::LocalMachine, kKey, values);
        std::vector<std::wstring> names;
        // The names stay in the order of enumeration, and the expected lists below rely on that
        // order.
        for (const auto& value : values)
            names.push_back(value.name);
        return names;
    }
};

TEST_F(StaleMountPointsTest, OnlyUnheldEmptyOrStaleFoldersUnderTheMountRootGo)
{
    const std::string root = "C:\\Windows\\tal\\";
    for (const char* name : {"held1", "held2", "empty", "gone"})
        makeFolder(root + name);
    // Creates the folder full along with the file in it, which is what keeps that folder from
    // being removed.
    makeFile(root + "full\\f");
    makeFile(root + "file");
    makeFolder(root + "live");
    ASSERT_TRUE(platform::setFolderMountPoint(L"C:\\Windows\\tal\\live", platform::testing::kVolumeC));
    // The mount has to be made while volume E exists; removeVolumeE then turns it into a stale
    // one.
    mountE(root + "gone");
    // Both held folders are empty and would go like the one named empty. This one is registered in
    // other letter case and with a trailing backslash, so the comparison has to ignore both.
    manager_.addJobAssignedMountPoint("Job_a", "c:\\windows\\TAL\\HELD1\\");
    manager_.addJobAssignedMountPoint("Job_b", root + "held2");
    removeVolumeE();
    EXPECT_EQ(manager_.removeUnmountedEmptyDirectories(), 0);

    EXPECT_TRUE(isFolder(root + "held1"));
    EXPECT_TRUE(isFolder(root + "held2"));
    EXPECT_TRUE(isFolder(root + "full"));
    EXPECT_TRUE(isFolder(root + "live"));
    EXPECT_TRUE(exists(root + "file"));
    EXPECT_FALSE(exists(root + "empty"));
    EXPECT_FALSE(exists(root + "gone"));
    EXPECT_TRUE(
        logged("removeUnmountedEmptyDirectories: path C:\\Windows\\tal\\empty is empty directory. removing it"));
    EXPECT_TRUE(logged("removeUnmountedEmptyDirectories: mountpoint C:\\Windows\\tal\\gone is stale, removing it"));

    // Without a mount root there is nothing to walk.
    fs::remove_all(host("C:\\Windows\\tal"));
    EXPECT_EQ(manager_.removeUnmountedEmptyDirectories(), 0);
}

TEST_F(StaleMountPointsTest, TheVolumesRecordsAndItsDriveLettersGoAndNothingElse)
{
    std::vector<uint8_t> device(300, 0x5a); // longer than the first read's buffer
    // Holds 301 bytes, the first 300 equal to device, while #{other} below gets only the first
    // 299. Both have to survive, so the length counts as well as the content.
    std::vector<uint8_t> longer = device;
    longer.push_back(0);
    setValue(L"\\??\\Volume{e}", device);
    // Stands right behind the volume's own record on purpose: if values were deleted during a walk
    // by index, the next one would move up and be skipped.
    setValue(L"\\DosDevices\\E:", device);
    setValue(L"\\DosDevices\\F:", {1, 2, 3});
    setValue(L"\\??\\Volume{f}", {1, 2, 3});
    setValue(L"\\DosDevices\\G:", longer);
    setValue(L"#{other}", std::vector<uint8_t>(device.begin(), device.end() - 1));
    setValue(L"\\DosDevices\\H:", device);

    EXPECT_EQ(manager_.cleanupOSMountPointCache("\\\\?\\Volume{e}\\"), 0);
    EXPECT_EQ(valueNames(),
              (std::vector<std::wstring>{L"\\DosDevices\\F:", L"\\??\\Volume{f}", L"\\DosDevices\\G:", L"#{other}"}));
    EXPECT_TRUE(
        logged("cleanupOSMountPointCache - Deleted Registry HKLM\\System\\MountedDevices Entry=\\DosDevices\\E:"));

    // Without a trailing backslash; a volume without a record and a missing key change nothing.
    EXPECT_EQ(manager_.cleanupOSMountPointCache("\\\\?\\Volume{f}"), 0);
    // F: goes with the record of volume f, as both hold the bytes 1, 2, 3.
    EXPECT_EQ(valueNames(), (std::vector<std::wstring>{L"\\DosDevices\\G:", L"#{other}"}));
    EXPECT_EQ(manager_.cleanupOSMountPointCache("\\\\?\\Volume{none}\\"), 0);
    EXPECT_EQ(valueNames().size(), 2u);
    ASSERT_EQ(platform::registry().deleteKey(platform::RegistryRoot::LocalMachine, kKey, true), 0u);
    EXPECT_EQ(manager_.cleanupOSMountPointCache("\\\\?\\Volume{e}\\"), 0);
}

TEST_F(StaleMountPointsTest, RegistryFailuresAreLoggedAndEndTheWork)
{
    setValue(L"\\??\\Volume{e}", {7});
    setValue(L"\\DosDevices\\E:", {7});
    // Deleting fails: each failure is logged.
    platform::setFault("RegDeleteValueW", 5);
    // Failed deletions do not change the result, so a caller learns of them only from the log.
    EXPECT_EQ(manager_.cleanupOSMountPointCache("\\\\?\\Volume{e}\\"), 0);
    EXPECT_TRUE(
        logged("cleanupOSMountPointCache - RegDeleteValue for HKLM\\System\\MountedDevices Entry=\\DosDevices\\E: "
               "failed: "));
    EXPECT_EQ(valueNames().size(), 2u);
    // Without this, the values would survive the next part because of the deletion fault, and the
    // enumeration failure would prove nothing.
    platform::clearFaults();

    // A registry that fails every enumeration: the walk ends and nothing is deleted.
    platform::setFault("RegEnumValueW", 1011);
    EXPECT_EQ(manager_.cleanupOSMountPointCache("\\\\?\\Volume{e}\\"), 0);
    EXPECT_TRUE(logged("cleanupOSMountPointCache - RegEnumValueA failed: "));
    EXPECT_EQ(valueNames().size(), 2u);
}

} // namespace
