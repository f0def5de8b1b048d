// The MFT scan of a real NTFS volume: a partition of a simulated disk formatted by mkntfs, mounted through ntfs-3g
// on the loop tier and filled there, then scanned live and compared with what ntfsls lists of the partition and
// what find and ntfs-3g's time attribute tell over the mount. Needs root, loop devices, FUSE and the NTFS tools;
// skipped otherwise. With ZUR_WRITE_NTFS_FIXTURE naming a folder it also writes the partition (gzip) and its
// listing there: the kept image of tests/data, which the image-tier tests scan without root.
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/test_data.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "hostagents/zurozira/flr/scanfs/testing/ntfs_image.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mft_scanner_loop_test {

using scanfs_testing::NtfsListing;

constexpr uint64_t kFixtureSectors = 32768; // 16 MiB

int quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class MftScannerLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the loop tier needs root";
        for (const char* tool : {"losetup", "mkntfs", "ntfs-3g", "ntfsls", "ntfsinfo", "findmnt", "setfattr"})
            if (quietly(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || quietly("losetup -f") != 0)
            GTEST_SKIP() << "no loop device or FUSE here";
        root_ = std::make_unique<core_testing::TempPlatformRoot>("mftloop");
        image_ = (root_->path() / "disks" / "1.img").string();
        fs::create_directories(root_->path() / "disks");
        platform::testing::writeMbrDisk(root_->path().string(), 1, 24 * platform::testing::kMiB, 0x10a7f5,
                                        {{0x07, 2048, kFixtureSectors}});
        std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
        ASSERT_EQ(volumes.size(), 1u);
        platform::VolumeFormatRequest request;
        request.fileSystem = L"NTFS";
        request.label = L"Catalog";
        std::string words;
        ASSERT_EQ(platform::formatSimVolume(volumes[0].guidPath, request, &words), 0u) << words;
        std::ofstream(root_->path() / "loop-tier") << "";
        volume_ = volumes[0].guidPath;
        ASSERT_TRUE(platform::setVolumeMountPointW(L"N:\\", volume_));
        mounted_ = platform::hostPath(L"N:\\");
        ASSERT_EQ(quietly("findmnt -n -M '" + mounted_ + "'"), 0) << "the volume is mounted for real";
    }
    void TearDown() override
    {
        if (!root_)
            return;
        platform::deleteVolumeMountPointW(L"N:\\");
        quietly("findmnt -rn -o TARGET | grep '^" + root_->path().string() + "' | xargs -r -n1 umount -l");
        quietly("losetup -j " + image_ + " -O NAME -n | xargs -r -n1 losetup -d");
        root_.reset();
    }

    // What find and ntfs-3g's times tell of the mounted tree; counts as the scan counts them.
    NtfsListing found(std::string& counts)
    {
        int status = -1;
        const std::string out =
            common_testing::shellOutput("find '" + mounted_ + "' -mindepth 1 -printf '%y %s %i %P\\n'", &status);
        EXPECT_EQ(status, 0);
        NtfsListing listing;
        std::set<std::string> inodes;
        uint64_t files = 0, directories = 0, links = 0;
        std::istringstream lines(out);
        std::string kind, inode, path;
        uint64_t size = 0;
        while (lines >> kind >> size >> inode && std::getline(lines >> std::ws, path)) {
            const char type = kind == "d" ? 'D' : kind == "l" ? 'L' : 'F';
            uint8_t times[32] = {};
            const std::string full = mounted_ + "/" + path;
            EXPECT_GE(::lgetxattr(full.c_str(), "system.ntfs_times", times, sizeof times), 16) << path;
            std::replace(path.begin(), path.end(), '/', '\\');
            listing[L"\\" + utf8ToWide(path)] = {type, type == 'F' ? size : 0,
                                                 indexTimeFromFileTime(platform::loadLe(times, 8)),
                                                 indexTimeFromFileTime(platform::loadLe(times + 8, 8))};
            if (type == 'D')
                ++directories;
            else if (type == 'L')
                ++links;
            else {
                ++files;
                inodes.insert(inode);
            }
        }
        counts = "INFO: Unique Files " + std::to_string(inodes.size()) + ", Hardlinks " +
                 std::to_string(files - inodes.size()) + ", Directories " + std::to_string(directories) +
                 ", Symlinks " + std::to_string(links);
        return listing;
    }

    std::unique_ptr<core_testing::TempPlatformRoot> root_;
    core_testing::LogCapture log_;
    std::string image_;
    std::string mounted_;
    std::wstring volume_;
};

TEST_F(MftScannerLoopTest, TheLiveVolumeListsAsNtfsToolsAndNtfs3gSeeIt)
{
    ASSERT_EQ(quietly("bash '" + testDataDir() + "/fill-ntfs-fixture.sh' '" + mounted_ + "'"), 0);
    // Mounted again: ntfs-3g shows a folder given reparse data only once it reads it anew, and the volume device
    // here reads the disk image under the loop device, which sees what ntfs-3g wrote once it is flushed.
    ASSERT_TRUE(platform::deleteVolumeMountPointW(L"N:\\"));
    ASSERT_TRUE(platform::setVolumeMountPointW(L"N:\\", volume_));
    ASSERT_EQ(quietly("findmnt -n -M '" + mounted_ + "'"), 0);

    std::vector<std::pair<std::wstring, FilesystemScanner::Entry>> entries;
    std::vector<std::string> report;
    MftScanner scanner;
    ASSERT_EQ(scanner.scan(
                  L"N:", L"",
                  [&](const std::wstring& path, const FilesystemScanner::Entry& entry) {
                      entries.emplace_back(path, entry);
                      return true;
                  },
                  [&](const std::string& line) { report.push_back(line); }),
              0)
        << log_.text();
    NtfsListing scanned;
    for (const auto& [path, entry] : entries)
        scanned[path] = {entry.type, entry.size, entry.creationTime, entry.modificationTime};
    EXPECT_EQ(entries.size(), scanned.size()); // each name once

    std::string counts;
    const NtfsListing expected = found(counts);
    EXPECT_EQ(scanned, expected);
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].rfind("VOLUME: volume=N:|pt=MBR|", 0), 0u) << report[0];
    EXPECT_EQ(report[1], "INFO: N: was scanned using direct MFT access on the live volume");
    EXPECT_EQ(report[2], counts);

    // The partition as ntfsls reads it.
    const std::string partition = (root_->path() / "partition.img").string();
    ASSERT_EQ(quietly("dd if=" + image_ + " of=" + partition + " bs=1M skip=1 count=16 conv=sparse"), 0);
    std::set<std::wstring> paths;
    for (const auto& [path, entry] : scanned)
        paths.insert(path);
    EXPECT_EQ(paths, scanfs_testing::ntfslsPaths(partition));

    // The fixture holds what it claims.
    EXPECT_EQ(scanned.count(L"\\ALONGF~1.TXT"), 0u);
    EXPECT_EQ(std::get<0>(scanned.at(L"\\folder link")), 'L');
    EXPECT_EQ(std::get<1>(scanned.at(L"\\sparse.bin")), 10ull << 30);
    EXPECT_EQ(scanned.at(L"\\hard link"), scanned.at(L"\\a\\file2"));
    EXPECT_EQ(std::get<1>(scanned.at(L"\\streams.txt")), 7u);
    EXPECT_EQ(quietly("ntfsinfo -F /many/spilled " + partition + " | grep -q 'ATTRIBUTE_LIST'"), 0)
        << "the spilled file has an attribute list";
    EXPECT_EQ(quietly("ntfsinfo -F /A\\ Long\\ File\\ Name.txt " + partition + " | grep -q 'ALONGF~1.TXT'"), 0)
        << "the long name has its DOS name";

    if (const char* keep = std::getenv("ZUR_WRITE_NTFS_FIXTURE")) {
        ASSERT_EQ(std::system(("gzip -9 -n -c " + partition + " > '" + keep + "/ntfs-fixture.img.gz'").c_str()), 0);
        scanfs_testing::writeListing(std::string(keep) + "/ntfs-fixture.txt", expected, counts);
    }
}

} // namespace mft_scanner_loop_test
