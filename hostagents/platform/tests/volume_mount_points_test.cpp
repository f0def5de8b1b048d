/*
 * Mounts and unmounts volumes on letters and folders of a simulated host and checks that the
 * different views of a mount agree afterwards: the paths of a volume, the volume at a path, the
 * drive mask, the drive type and the host path. The volumes come from a fixture written into a
 * fresh root folder, so a test may change them freely. The later tests cover the errors of refused
 * calls, and the VDS object as a second way to the same mount points.
 */
#include "hostagents/platform/volume_mount_points.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::testing::kVolumeC;
using platform::testing::kVolumeE;
using platform::testing::kVolumeR;

namespace {

class VolumeMountPointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-volmount-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // Two empty folders for the tests to mount on; a folder with entries in it would be
        // refused.
        fs::create_directories(root_ / "drives" / "C" / "mnt" / "m");
        fs::create_directories(root_ / "drives" / "C" / "mnt" / "n");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    std::vector<std::wstring> pathsOf(const std::wstring& volume)
    {
        wchar_t buffer[512];
        uint32_t length = 0;
        std::vector<std::wstring> paths;
        EXPECT_TRUE(platform::getVolumePathNamesForVolumeNameW(volume, buffer, 512, &length));
        for (size_t at = 0; at < length && buffer[at];) {
            paths.emplace_back(buffer + at);
            at += paths.back().size() + 1;
        }
        return paths;
    }
    // A failure comes back as an empty string, which the tests read as nothing mounted there.
    std::wstring volumeAt(const std::wstring& mountPoint)
    {
        std::wstring name;
        return platform::getVolumeNameForVolumeMountPointW(mountPoint, name) ? name : L"";
    }

    fs::path root_;
};

TEST_F(VolumeMountPointsTest, LettersAndFoldersComeAndGo)
{
    // R's volume gives up its own letter first: a volume that already has one is refused a second.
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"R:\\"));
    EXPECT_TRUE(pathsOf(kVolumeR).empty());
    ASSERT_TRUE(platform::setVolumeMountPointW(L"q:\\", kVolumeR));
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\mnt\\m\\", kVolumeR));
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\mnt\\n\\", kVolumeR));
    // The letter leads and the folders follow; the q: given above comes back as Q:.
    EXPECT_EQ(pathsOf(kVolumeR), (std::vector<std::wstring>{L"Q:\\", L"C:\\mnt\\m\\", L"C:\\mnt\\n\\"}));
    EXPECT_EQ(volumeAt(L"Q:\\"), kVolumeR);
    EXPECT_EQ(volumeAt(L"C:\\mnt\\m\\"), kVolumeR);
    // A: is bit 0, so Q: is bit 16.
    EXPECT_TRUE(platform::getLogicalDrives() & (1u << ('Q' - 'A')));

    // Mount points match without regard to case. The mount goes, but the folder under it must stay
    // on the host.
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"C:\\MNT\\M\\"));
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"Q:\\"));
    EXPECT_EQ(pathsOf(kVolumeR), (std::vector<std::wstring>{L"C:\\mnt\\n\\"}));
    EXPECT_TRUE(fs::is_directory(root_ / "drives" / "C" / "mnt" / "m"));
    EXPECT_FALSE(platform::getLogicalDrives() & (1u << ('Q' - 'A')));

    // The fixture's folder-mounted volume loses its folder the same way.
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"C:\\mnt\\vol1\\"));
    EXPECT_TRUE(pathsOf(platform::testing::kVolumeMounted).empty());
}

TEST_F(VolumeMountPointsTest, FoldersMountedByTheCallAreFoundAsMountPointsOfTheirVolume)
{
    // A volume in a folder of another, one in a folder of its own, and the fixture's folder-mounted volume.
    ASSERT_TRUE(platform::createDirectoryW(L"C:\\mnt\\self"));
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\mnt\\m\\", kVolumeR));
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\mnt\\self\\", kVolumeC));
    std::vector<std::wstring> folders;
    // Folders come back relative to the volume's root, with a closing backslash. They are sorted
    // so that the test does not depend on the order of the call.
    ASSERT_TRUE(platform::findVolumeMountPoints(kVolumeC, folders));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::wstring>{L"mnt\\m\\", L"mnt\\self\\", L"mnt\\vol1\\"}));
    // A mounted folder has the type of the volume mounted in it, here R's removable one, not that
    // of C: around it.
    EXPECT_EQ(platform::getDriveTypeW(L"C:\\mnt\\m\\"), platform::DRIVE_REMOVABLE);
    EXPECT_EQ(platform::getDriveTypeW(L"c:\\MNT\\self"), platform::DRIVE_FIXED);

    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"C:\\mnt\\m\\"));
    // The vector still holds three names from the call before; finding two shows that the call
    // replaces its content.
    ASSERT_TRUE(platform::findVolumeMountPoints(kVolumeC, folders));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::wstring>{L"mnt\\self\\", L"mnt\\vol1\\"}));
    EXPECT_EQ(platform::getDriveTypeW(L"C:\\mnt\\m\\"), platform::DRIVE_NO_ROOT_DIR);
}

TEST_F(VolumeMountPointsTest, ALetterLeadsWhereTheVolumesGuidPathLed)
{
    // A volume known by its GUID alone, as a partition of a disk is before anything mounts it.
    const std::wstring volume = L"\\\\?\\Volume{7a7a7a7a-0000-0000-0000-00000000007a}\\";
    // Without its closing backslash the name stands for the volume device rather than for its root
    // folder.
    const std::wstring device = volume.substr(0, volume.size() - 1);
    ASSERT_TRUE(platform::appendVolumeElement("guid=\"{7a7a7a7a-0000-0000-0000-00000000007a}\""));
    // Taken while the volume has no letter, as the path that the later lookups are compared with.
    // A letter leading to a folder of its own would hide the file written here.
    const std::string before = platform::hostPath(volume + L"notes.txt");
    fs::create_directories(fs::path(before).parent_path());
    std::ofstream(before) << "kept";

    ASSERT_TRUE(platform::setVolumeMountPointW(L"Q:\\", volume));
    EXPECT_EQ(pathsOf(volume), std::vector<std::wstring>{L"Q:\\"});
    EXPECT_EQ(volumeAt(L"Q:\\"), volume);
    // The letter, the GUID path and the device all lead to the same folder.
    EXPECT_EQ(platform::hostPath(L"Q:\\notes.txt"), before);
    EXPECT_EQ(platform::hostPath(volume + L"notes.txt"), before);
    platform::HANDLE opened =
        platform::createFileW(device, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                              platform::OPEN_EXISTING, 0);
    ASSERT_NE(opened, platform::INVALID_HANDLE_VALUE);
    platform::closeHandle(opened);

    // Once the letter is gone the GUID path still leads there, and the letter is free.
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"Q:\\"));
    EXPECT_TRUE(pathsOf(volume).empty());
    EXPECT_EQ(platform::hostPath(volume + L"notes.txt"), before);
    EXPECT_FALSE(platform::getLogicalDrives() & (1u << ('Q' - 'A')));
    std::ifstream in(before);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "kept");
}

TEST_F(VolumeMountPointsTest, RefusalsSayWhy)
{
    // Names need their closing backslash, and a well-formed GUID that belongs to no volume is a
    // bad parameter. A letter in use, a volume that already has a letter and a folder with entries
    // in it share ERROR_DIR_NOT_EMPTY.
    struct Case {
        const wchar_t* mountPoint;
        const wchar_t* volume;
        uint32_t error;
    } cases[] = {
        {L"Q:", kVolumeR, platform::ERROR_INVALID_NAME},
        {L"Q:\\", L"\\\\?\\Volume{0f0f0f0f-0000-0000-0000-00000000000f}", platform::ERROR_INVALID_NAME},
        {L"Q:\\", L"\\\\?\\Volume{99999999-0000-0000-0000-000000000099}\\", platform::ERROR_INVALID_PARAMETER},
        {L"E:\\", kVolumeR, platform::ERROR_DIR_NOT_EMPTY},
        {L"Q:\\", kVolumeE, platform::ERROR_DIR_NOT_EMPTY},
        {L"C:\\mnt\\", kVolumeR, platform::ERROR_DIR_NOT_EMPTY},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(platform::setVolumeMountPointW(c.mountPoint, c.volume));
        EXPECT_EQ(platform::getLastError(), c.error);
    }
    // An unused letter is not found, whereas an existing folder with nothing mounted on it is no
    // reparse point.
    struct DeleteCase {
        const wchar_t* mountPoint;
        uint32_t error;
    } deletes[] = {
        {L"C:\\mnt\\m", platform::ERROR_INVALID_NAME},
        {L"Q:\\", platform::ERROR_FILE_NOT_FOUND},
        {L"C:\\mnt\\m\\", platform::ERROR_NOT_A_REPARSE_POINT},
    };
    for (const DeleteCase& c : deletes) {
        EXPECT_FALSE(platform::deleteVolumeMountPointW(c.mountPoint));
        EXPECT_EQ(platform::getLastError(), c.error);
    }
    // 87 is ERROR_INVALID_PARAMETER. R's volume still has its letter, so getting this error rather
    // than ERROR_DIR_NOT_EMPTY shows that the fault answers first.
    platform::setFault("SetVolumeMountPointW", 87);
    EXPECT_FALSE(platform::setVolumeMountPointW(L"Q:\\", kVolumeR));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(volumeAt(L"Q:\\"), L"");
}

TEST_F(VolumeMountPointsTest, VdsAccessPathsAreTheVolumesMountPoints)
{
    std::shared_ptr<platform::VdsVolumeMF> mf = platform::makeVdsVolumeMF(kVolumeR);
    EXPECT_EQ(mf->mount(), platform::S_OK);
    ASSERT_EQ(mf->addAccessPath(L"C:\\mnt\\m\\"), platform::S_OK);
    std::vector<std::wstring> paths;
    ASSERT_EQ(mf->queryAccessPaths(paths), platform::S_OK);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"R:\\", L"C:\\mnt\\m\\"}));
    // With R: gone the volume has no letter, so the refusal of E: comes from E: being in use, and
    // Q: below fails through the fault alone.
    ASSERT_EQ(mf->deleteAccessPath(L"R:\\", true), platform::S_OK);
    EXPECT_EQ(mf->addAccessPath(L"E:\\"), platform::hresultFromWin32(platform::ERROR_DIR_NOT_EMPTY));
    // The value set here is already an HRESULT and comes back as it is, unlike the Win32 error
    // above, which is wrapped.
    platform::setFault("AddAccessPath", static_cast<uint32_t>(platform::E_INVALIDARG));
    EXPECT_EQ(mf->addAccessPath(L"Q:\\"), platform::E_INVALIDARG);

    EXPECT_EQ(platform::volumeFlags(kVolumeR), 0u);
    ASSERT_TRUE(platform::setVolumeAttribute("{0f0f0f0f-0000-0000-0000-00000000000f}", "readonly", "true"));
    EXPECT_EQ(platform::volumeFlags(kVolumeR), platform::VDS_VF_READONLY);

    // An object can be made for a volume that does not exist; mount then reports it as deleted.
    std::shared_ptr<platform::VdsVolumeMF> gone =
        platform::makeVdsVolumeMF(L"\\\\?\\Volume{99999999-0000-0000-0000-000000000099}\\");
    EXPECT_EQ(gone->mount(), platform::VDS_E_OBJECT_DELETED);
}

} // namespace
