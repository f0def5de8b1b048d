/*
 * Checks the lookups between paths, drives, volumes and kernel device names on a simulated host
 * described by volumes.xml and a folder for each drive. A fixture supplies the volumes, and some
 * tests rewrite volumes.xml or add folders and expect the next call to see the change. Much of the
 * checking is about how the calls use a caller's buffer: what length they report, whether the
 * closing nul is counted, and that a buffer too small is left untouched.
 */
#include "hostagents/platform/volume_paths.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::testing::kVolumeC;
using platform::testing::kVolumeE;
using platform::testing::kVolumeMounted;

namespace {

class VolumePathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-volpaths-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    fs::path root_;
};

TEST_F(VolumePathsTest, VolumePathNameIsTheDeepestMountPoint)
{
    struct Case {
        std::wstring path;
        std::wstring expected; // empty: fails with ERROR_INVALID_NAME
    } cases[] = {
        {L"C:\\data\\x.txt", L"C:\\"},
        {L"c:/mnt/vol1/dir/f", L"c:\\mnt\\vol1\\"}, // the path's own spelling, as Windows gives it
        {L"C:\\MNT\\VOL1", L"C:\\MNT\\VOL1\\"},
        {L"C:\\mnt\\vol10\\f", L"C:\\"},
        {L"\\\\?\\E:\\x", L"\\\\?\\E:\\"},
        {L"Q:\\nowhere", L"Q:\\"},
        {std::wstring(kVolumeMounted) + L"f", kVolumeMounted},
        {L"\\\\server\\share\\x", L"\\\\server\\share\\"},
        {L"relative\\path", L""},
    };
    for (const auto& c : cases) {
        std::wstring name;
        bool ok = platform::getVolumePathNameW(c.path, name);
        EXPECT_EQ(ok, !c.expected.empty()) << std::string(c.path.begin(), c.path.end());
        if (ok)
            EXPECT_EQ(name, c.expected);
        else
            EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_NAME);
    }
}

TEST_F(VolumePathsTest, DrivesTheirTypesAndMountPoints)
{
    wchar_t drives[32];
    // A filler, so that a write into a buffer found too small would show.
    std::fill(std::begin(drives), std::end(drives), L'#');
    EXPECT_EQ(platform::getLogicalDriveStringsW(5, drives), 13u); // too small: the size needed, buffer untouched
    EXPECT_EQ(drives[0], L'#');
    // Three roots of three characters, each with its nul, make 12. The nul that closes the list is
    // left out of the count on success, but included, as 13, when the call reports the size it
    // needs.
    ASSERT_EQ(platform::getLogicalDriveStringsW(32, drives), 12u);
    // The length is given because the list holds nuls, where the string would otherwise end.
    EXPECT_EQ(std::wstring(drives, 13), std::wstring(L"C:\\\0E:\\\0R:\\\0\0", 13));

    EXPECT_EQ(platform::getDriveTypeW(L"C:\\"), platform::DRIVE_FIXED);
    EXPECT_EQ(platform::getDriveTypeW(L"r:\\"), platform::DRIVE_REMOVABLE);
    EXPECT_EQ(platform::getDriveTypeW(L"C:\\mnt\\vol1\\"), platform::DRIVE_FIXED);
    EXPECT_EQ(platform::getDriveTypeW(kVolumeE), platform::DRIVE_FIXED);
    // An existing folder that is no mount point counts as no root, just like an unused letter.
    EXPECT_EQ(platform::getDriveTypeW(L"C:\\mnt\\"), platform::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(platform::getDriveTypeW(L"Z:\\"), platform::DRIVE_NO_ROOT_DIR);

    std::vector<std::wstring> mountPoints;
    ASSERT_TRUE(platform::findVolumeMountPoints(kVolumeC, mountPoints));
    EXPECT_EQ(mountPoints, std::vector<std::wstring>{L"mnt\\vol1\\"});
    // A volume with nothing mounted in it and an unknown volume both fail; the last error tells
    // them apart.
    EXPECT_FALSE(platform::findVolumeMountPoints(kVolumeE, mountPoints));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NO_MORE_FILES);
    EXPECT_FALSE(
        platform::findVolumeMountPoints(L"\\\\?\\Volume{99999999-0000-0000-0000-000000000000}\\", mountPoints));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
}

// volumes.xml changed in place at its own size, its time stamps put back as they were: the volume calls see it at
// once all the same.
TEST_F(VolumePathsTest, VolumesXmlChangedInPlaceWithItsTimesPutBackIsSeenAtOnce)
{
    const std::string path = (root_ / "volumes.xml").string();
    // This read comes before the change, so that anything remembered from the old content would be
    // there to go stale.
    ASSERT_EQ(platform::getDriveTypeW(L"R:\\"), platform::DRIVE_REMOVABLE);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t letter = text.find("letter=\"R\"");
    ASSERT_NE(letter, std::string::npos);
    // The name, the equals sign and the quote take 8 characters, so this overwrites the R itself
    // and the size stays the same.
    text[letter + 8] = 'S';
    // The temporary stream is closed at the end of this statement. A flush after the times are put
    // back would move the modification time again.
    std::ofstream(path, std::ios::trunc) << text;
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    EXPECT_EQ(platform::getDriveTypeW(L"S:\\"), platform::DRIVE_REMOVABLE);
    EXPECT_NE(platform::getDriveTypeW(L"R:\\"), platform::DRIVE_REMOVABLE);
}

TEST_F(VolumePathsTest, LogicalDriveMaskAndShareRoots)
{
    // C, E and R from volumes.xml, and a drive folder without a volume.
    fs::create_directories(root_ / "drives" / "G");
    // A: is bit 0, so C, E, G and R are bits 2, 4, 6 and 17.
    EXPECT_EQ(platform::getLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 6) | (1u << 17));
    platform::clearFaults(); // uses count from here
    platform::setFault("GetLogicalDrives", platform::ERROR_ACCESS_DENIED, 1);
    // The fault turns the mask into 0, and the last error says why.
    EXPECT_EQ(platform::getLogicalDrives(), 0u);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);

    // A share is a remote drive while its folder is there; its case is kept.
    fs::create_directories(root_ / "unc" / "Server" / "Share");
    EXPECT_EQ(platform::getDriveTypeW(L"\\\\Server\\Share\\"), platform::DRIVE_REMOTE);
    EXPECT_EQ(platform::getDriveTypeW(L"\\\\Server\\Gone\\"), platform::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(platform::getDriveTypeW(L"\\\\Server\\Share\\dir\\"), platform::DRIVE_NO_ROOT_DIR);
}

TEST_F(VolumePathsTest, VolumePathNamesListTheRootThenFolderMountPoints)
{
    // E is also mounted in a folder whose path is longer than the buffer a caller starts with.
    std::wstring deep = L"C:\\" + std::wstring(250, L'd') + L"\\e";
    fs::create_directories(root_ / "drives" / "C" / std::string(250, 'd') / "e");
    // This replaces the fixture's file and holds E alone, which is why C's volume is not found at
    // the end.
    std::ofstream(root_ / "volumes.xml")
        << "<volumes>\n"
           "  <volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" mountpoint=\""
        << std::string(deep.begin(), deep.end()) << "\"/>\n</volumes>\n";
    std::wstring expected = L"E:\\" + std::wstring(1, L'\0') + deep + L"\\" + std::wstring(2, L'\0');

    std::vector<wchar_t> buffer(261, L'#');
    uint32_t length = 0;
    EXPECT_FALSE(platform::getVolumePathNamesForVolumeNameW(kVolumeE, buffer.data(), 261, &length));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_MORE_DATA);
    // On failure length is the size needed, so the same call succeeds once the buffer has grown to
    // it.
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(buffer[0], L'#');
    buffer.assign(length, L'#');
    ASSERT_TRUE(platform::getVolumePathNamesForVolumeNameW(kVolumeE, buffer.data(), length, &length));
    EXPECT_EQ(std::wstring(buffer.data(), length), expected);

    EXPECT_FALSE(platform::getVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}",
                                                            buffer.data(), length, &length));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_NAME);
    EXPECT_FALSE(platform::getVolumePathNamesForVolumeNameW(kVolumeC, buffer.data(), length, &length));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumePathsTest, KernelNamesOfFilesOnVolumes)
{
    // The temporary folder may be reached through a symbolic link, so the root is resolved before
    // host paths are built from it.
    const std::string r = fs::canonical(root_).string();
    EXPECT_EQ(platform::ntNameForHostPath(r + "/drives/C/data/x"), L"\\Device\\HarddiskVolume1\\data\\x");
    EXPECT_EQ(platform::ntNameForHostPath(r + "/drives/C"), L"\\Device\\HarddiskVolume1");
    EXPECT_EQ(platform::ntNameForHostPath(r + "/drives/E/x"), L"\\Device\\HarddiskVolume10\\x");
    // The file is below C's folder on the host, but the volume mounted at vol1 holds it, so the
    // name starts at that volume's device.
    EXPECT_EQ(platform::ntNameForHostPath(r + "/drives/C/mnt/vol1/d/f"), L"\\Device\\HarddiskVolume3\\d\\f");
    const std::string beside = r + "/drives/Ca/x"; // beside C's folder, not in it
    EXPECT_EQ(platform::ntNameForHostPath(beside), std::wstring(beside.begin(), beside.end()));
    // What lies on no volume comes back unchanged, even text that is not a path.
    EXPECT_EQ(platform::ntNameForHostPath("/etc/passwd"), L"/etc/passwd");
    EXPECT_EQ(platform::ntNameForHostPath("socket:[42]"), L"socket:[42]");

    // The volume device itself opens without backup semantics and is named by its device.
    std::wstring volume = kVolumeE;
    // Dropping the closing backslash turns the name of the root folder into that of the device.
    volume.pop_back();
    platform::HANDLE handle = platform::createFileW(volume, 0, 7, platform::OPEN_EXISTING, 0);
    ASSERT_NE(handle, platform::INVALID_HANDLE_VALUE);
    std::wstring name;
    EXPECT_EQ(platform::ntQueryObject(handle, platform::kObjectNameInformation, name), platform::STATUS_SUCCESS);
    EXPECT_EQ(name, L"\\Device\\HarddiskVolume10");
    EXPECT_EQ(platform::ntQueryObject(handle, 9, name), platform::STATUS_INVALID_INFO_CLASS);
    platform::closeHandle(handle);
    // A plain folder still needs backup semantics.
    EXPECT_EQ(platform::createFileW(L"C:\\mnt", 0, 7, platform::OPEN_EXISTING, 0), platform::INVALID_HANDLE_VALUE);
}

TEST_F(VolumePathsTest, FinalPathNameByHandle)
{
    fs::create_directories(root_ / "drives/C/mnt/vol1/dir");
    std::ofstream(root_ / "drives/C/mnt/vol1/dir/file.txt") << "x";
    std::ofstream(root_ / "outside.txt") << "x";
    platform::HANDLE file =
        platform::createFileW(L"C:\\mnt\\vol1\\dir\\file.txt", platform::GENERIC_READ, 7, platform::OPEN_EXISTING, 0);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    const std::wstring guidForm = std::wstring(kVolumeMounted) + L"dir\\file.txt";
    wchar_t buffer[260];
    // Success counts the characters without the nul, which makes 36 for the NT form below. A
    // buffer too small stays as it was, and the count returned then includes the nul.
    EXPECT_EQ(platform::getFinalPathNameByHandleW(file, buffer, 260, platform::VOLUME_NAME_GUID), guidForm.size());
    EXPECT_EQ(std::wstring(buffer), guidForm);
    const std::wstring ntForm = L"\\Device\\HarddiskVolume3\\dir\\file.txt";
    EXPECT_EQ(platform::getFinalPathNameByHandleW(file, buffer, 260, platform::VOLUME_NAME_NT), ntForm.size());
    EXPECT_EQ(std::wstring(buffer), ntForm);
    buffer[0] = L'#';
    EXPECT_EQ(platform::getFinalPathNameByHandleW(file, buffer, 10, platform::VOLUME_NAME_GUID), guidForm.size() + 1);
    EXPECT_EQ(buffer[0], L'#');
    // The drive-letter form is refused as a bad parameter, though the file does have a path with a
    // letter.
    EXPECT_EQ(platform::getFinalPathNameByHandleW(file, buffer, 260, platform::VOLUME_NAME_DOS), 0u);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
    platform::closeHandle(file);

    // The file is in the root but in no drive's folder, so there is no volume to name it by.
    platform::HANDLE outside = platform::handleFromFd(::open((root_ / "outside.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_NE(outside, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::getFinalPathNameByHandleW(outside, buffer, 260, platform::VOLUME_NAME_GUID), 0u);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_PATH_NOT_FOUND);
    platform::closeHandle(outside);
    EXPECT_EQ(platform::getFinalPathNameByHandleW(platform::INVALID_HANDLE_VALUE, buffer, 260, 1), 0u);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_HANDLE);
}

} // namespace
