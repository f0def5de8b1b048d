/*
 * Exercises folder mount points through the platform layer, on a scratch directory that stands in
 * for the Windows drives. Each test gets a fresh root, published through ZUROZIRA_PLATFORM_ROOT,
 * so that C:\mnt\m is the host folder drives/C/mnt/m below it. The mount point tests mark a folder
 * with a volume name, view it through attributes, listing and reparse data, and check the last
 * error of refused calls. Two further tests cover the removal of drive roots and the deletion of
 * registry values. Faults and the environment variable belong to the whole process, so teardown
 * resets them along with the directory.
 */
#include "hostagents/platform/folder_mount_points.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::testing::kVolumeC;
using platform::testing::kVolumeE;

namespace {

class FolderMountPointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("zur-foldermount-" + std::to_string(::getpid()));
        // A run that ended before TearDown can leave its directory behind, and process ids are
        // reused. Removing a path that does not exist is no error.
        fs::remove_all(root_);
        // The folder to be marked is made empty, because a folder with content does not take a
        // mark.
        fs::create_directories(root_ / "drives" / "C" / "mnt" / "m");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // A fatal failure here makes gtest skip the test body, while TearDown still runs.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        // A test may end with a fault still set, and it would otherwise hit the next test in this
        // process.
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // What the layer reports of a path: its attributes, its listing's reparse tag, its reparse data.
    struct Seen {
        uint32_t attributes = 0;
        // Stays 0 both for an entry without a tag and for a path the search does not find.
        uint32_t listedTag = 0;
        bool readable = false;
        // Set only when the path opened but its data did not read; when the open itself fails,
        // readable is false and this stays 0.
        uint32_t readError = 0;
        uint32_t tag = 0;
        std::wstring target;
    };
    // Asks by three independent routes and asserts nothing itself, so a route that fails just
    // leaves its defaults for the test to judge.
    static Seen look(const std::wstring& path)
    {
        Seen seen;
        seen.attributes = platform::getFileAttributesW(path);
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(path, data, false);
        if (search != platform::INVALID_HANDLE_VALUE) {
            seen.listedTag = data.reparseTag;
            platform::findClose(search);
        }
        platform::HANDLE handle = platform::openReparsePoint(path);
        if (handle != platform::INVALID_HANDLE_VALUE) {
            seen.readable = platform::readReparseTarget(handle, seen.tag, seen.target);
            // Taken before closeHandle, which could replace the last error.
            seen.readError = seen.readable ? 0 : platform::getLastError();
            platform::closeHandle(handle);
        }
        return seen;
    }

    fs::path root_;
};

TEST_F(FolderMountPointsTest, AMarkedFolderIsAMountPointOfItsVolumeUntilTheVolumeGoes)
{
    ASSERT_TRUE(platform::setFolderMountPoint(L"C:\\mnt\\m\\", kVolumeE));
    Seen seen = look(L"C:\\mnt\\m");
    EXPECT_EQ(seen.attributes, platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(seen.listedTag, platform::IO_REPARSE_TAG_MOUNT_POINT);
    ASSERT_TRUE(seen.readable);
    EXPECT_EQ(seen.tag, platform::IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_EQ(seen.target, kVolumeE);
    std::wstring volume;
    // The lookup takes the drive letter in either case: the mark was set under "C:" and is found
    // under "c:".
    ASSERT_TRUE(platform::getVolumeNameForVolumeMountPointW(L"c:\\mnt\\m\\", volume));
    EXPECT_EQ(volume, kVolumeE);

    // The volume leaves the host: the folder still names it, its reparse data no longer reads, and the volume's
    // own name leads nowhere (a stale mount point).
    ASSERT_EQ(platform::writeFileAtomically((root_ / "volumes.xml").string(),
                                            "<volumes><volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" "
                                            "letter=\"C\"/></volumes>\n"),
              0);
    seen = look(L"C:\\mnt\\m");
    EXPECT_EQ(seen.listedTag, platform::IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_FALSE(seen.readable);
    EXPECT_EQ(seen.readError, platform::ERROR_INVALID_REPARSE_DATA);
    // The name comes from the folder's mark, so the lookup still succeeds although the volume is
    // no longer listed in volumes.xml.
    ASSERT_TRUE(platform::getVolumeNameForVolumeMountPointW(L"C:\\mnt\\m\\", volume));
    EXPECT_EQ(volume, kVolumeE);
    // The same string is path and result here, so its content is not relied on afterwards.
    EXPECT_FALSE(platform::getVolumeNameForVolumeMountPointW(volume, volume));

    // Taking the mark away leaves a plain folder.
    ASSERT_TRUE(platform::deleteFolderMountPoint(L"C:\\mnt\\m"));
    seen = look(L"C:\\mnt\\m");
    EXPECT_EQ(seen.attributes, platform::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(seen.listedTag, 0u);
    // A read error other than 0 also shows that a plain folder still opens this way; it is the
    // read that fails.
    EXPECT_EQ(seen.readError, platform::ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(platform::deleteFolderMountPoint(L"C:\\mnt\\m"));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(platform::getVolumeNameForVolumeMountPointW(L"C:\\mnt\\m\\", volume));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_A_REPARSE_POINT);
}

TEST_F(FolderMountPointsTest, OnlyAnEmptyFolderTakesAMarkOfAKnownVolume)
{
    // "full" is not empty because it holds "x", while "x" itself is empty. The cases on full\x can
    // therefore fail only because of the volume name.
    fs::create_directories(root_ / "drives/C/full/x");
    std::ofstream(root_ / "drives/C/file") << "x";
    // The link leads to the folder marked next, yet the expected error is ERROR_DIRECTORY and not
    // ERROR_DIR_NOT_EMPTY: the link itself is judged, not its target.
    fs::create_directory_symlink(root_ / "drives/C/mnt/m", root_ / "drives/C/link");
    // Done before the table runs, so that its second case meets a folder that already carries a
    // mark.
    ASSERT_TRUE(platform::setFolderMountPoint(L"C:\\mnt\\m", kVolumeC));
    struct Case {
        const wchar_t* folder;
        std::wstring volume;
        uint32_t error;
    } cases[] = {
        {L"C:\\full", kVolumeE, platform::ERROR_DIR_NOT_EMPTY},
        {L"C:\\mnt\\m", kVolumeE, platform::ERROR_DIR_NOT_EMPTY}, // already a mount point
        {L"C:\\file", kVolumeE, platform::ERROR_DIRECTORY},
        {L"C:\\link", kVolumeE, platform::ERROR_DIRECTORY},
        {L"C:\\missing", kVolumeE, platform::ERROR_FILE_NOT_FOUND},
        {L"C:\\full\\x", L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", platform::ERROR_INVALID_PARAMETER},
        {L"C:\\full\\x", L"E:\\", platform::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(platform::setFolderMountPoint(c.folder, c.volume)) << c.folder;
        EXPECT_EQ(platform::getLastError(), c.error) << c.folder;
    }
    // A symbolic link reports its own tag, never the mark of the folder it leads to.
    Seen link = look(L"C:\\link");
    EXPECT_EQ(link.listedTag, platform::IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(link.tag, platform::IO_REPARSE_TAG_SYMLINK);

    // Without the fault this call would have a valid empty folder and a known volume. The
    // attributes checked afterwards show that the failed call left no mark.
    platform::setFault("SetFolderMountPoint", platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platform::setFolderMountPoint(L"C:\\full\\x", kVolumeE));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(look(L"C:\\full\\x").attributes, platform::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FolderMountPointsTest, DriveAndVolumeRootsAreNeverRemoved)
{
    for (const wchar_t* root :
         {L"E:", L"E:\\", L"e:/", L"\\\\?\\E:\\", L"\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\"}) {
        EXPECT_FALSE(platform::removeDirectoryW(root));
        EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    }
    // The error code alone would not prove that the directory behind the drive survived.
    EXPECT_TRUE(fs::is_directory(root_ / "drives" / "E"));
    // An ordinary folder does go, even with a trailing backslash, so the refusals above come from
    // the paths being roots.
    EXPECT_TRUE(platform::removeDirectoryW(L"C:\\mnt\\m\\"));
    EXPECT_FALSE(fs::exists(root_ / "drives" / "C" / "mnt" / "m"));
}

TEST_F(FolderMountPointsTest, RegistryValuesAreDeletedOnlyThroughAKeyOpenedForSetting)
{
    ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, L"System\\MountedDevices"), 0u);
    std::vector<uint8_t> data = {1, 2, 3};
    ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, L"System\\MountedDevices",
                                            L"\\DosDevices\\E:", platform::REG_BINARY, data),
              0u);
    platform::HKEY reading = nullptr, setting = nullptr;
    ASSERT_EQ(platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, L"System\\MountedDevices", 0,
                                      platform::KEY_QUERY_VALUE, &reading),
              0u);
    // The refused call must leave the value in place, since the deletion through the other handle
    // has to find it.
    EXPECT_EQ(platform::regDeleteValueW(reading, L"\\DosDevices\\E:"), platform::ERROR_ACCESS_DENIED);
    // The key was created with capitals and is opened in lower case: key paths match without
    // regard to case, and so do value names below.
    ASSERT_EQ(platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, L"system\\mounteddevices", 0,
                                      platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE, &setting),
              0u);
    EXPECT_EQ(platform::regDeleteValueW(setting, L"\\dosdevices\\e:"), 0u);
    // Not found under its first spelling either, so the lower-case deletion took this very value.
    EXPECT_EQ(platform::regDeleteValueW(setting, L"\\DosDevices\\E:"), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(platform::regDeleteValueW(nullptr, L"x"), platform::ERROR_INVALID_HANDLE);
    platform::regCloseKey(reading);
    platform::regCloseKey(setting);
}

} // namespace
