#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/common/volume_descriptor.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/scanfs/testing/one_thread_walk.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kVolumeG = L"\\\\?\\Volume{6a6a6a6a-0000-0000-0000-00000000006a}\\";
constexpr uint64_t kPartitionSectors = 32768; // 16 MiB

// What an entry says, by its path from the volume root: type, size, modification time.
using Listing = std::map<std::wstring, std::tuple<char, uint64_t, int64_t>>;

struct Scan {
    int result = -1;
    std::vector<std::pair<std::wstring, FilesystemScanner::Entry>> entries;
    std::vector<std::string> report;
};

void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Milliseconds of find's "%T@" (seconds with a fraction), truncated as the index truncates.
int64_t millisecondsOf(const std::string& seconds)
{
    size_t dot = seconds.find('.');
    std::string fraction = dot == std::string::npos ? "" : seconds.substr(dot + 1);
    fraction.resize(3, '0');
    return std::stoll(seconds.substr(0, dot)) * 1000 + std::stoll(fraction);
}

// F: on partition 1 of disk 1 holds the tree; H: on partition 2 is empty; G is mounted in F:\mnt, its files in
// that folder as a mounted volume's are.
class FilesystemScannerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string root = root_.path().string();
        platform::testing::writeMbrDisk(
            root, 1, 64 * platform::testing::kMiB, 0x5ca4f11e,
            {{0x07, 2048, kPartitionSectors}, {0x07, 2048 + kPartitionSectors, kPartitionSectors}});
        for (const char* folder : {"drives/F/mnt", "drives/H"})
            fs::create_directories(root_.path() / folder);
        const std::string xml =
            "<volumes>\n"
            "  <volume guid=\"{f1f1f1f1-0000-0000-0000-0000000000f1}\" letter=\"F\" disk=\"1\" offset=\"1048576\" "
            "fs=\"NTFS\" serial=\"305419896\" label=\"Scan\"/>\n"
            "  <volume guid=\"{a4a4a4a4-0000-0000-0000-0000000000a4}\" letter=\"H\" disk=\"1\" offset=\"" +
            std::to_string((2048 + kPartitionSectors) * 512) + "\" fs=\"NTFS\" serial=\"7\" label=\"Empty\"/>\n" +
            "  <volume guid=\"{6a6a6a6a-0000-0000-0000-00000000006a}\" folder=\"drives/F/mnt\" fs=\"NTFS\"/>\n"
            "</volumes>\n";
        ASSERT_EQ(platform::writeFileAtomically((root_.path() / "volumes.xml").string(), xml), 0);
        ASSERT_TRUE(platform::setVolumeMountPointW(L"F:\\mnt\\", kVolumeG));
    }
    void TearDown() override { platform::clearFaults(); }

    fs::path volumeF() const { return root_.path() / "drives/F"; }

    // Nested folders, a hard link, links to a folder and to a file, an empty folder, a 5 GiB sparse file, a path
    // past 260 characters, a named pipe, and a file of the volume mounted in F:\mnt.
    void buildTree()
    {
        const fs::path f = volumeF();
        writeText(f / "a/b/c/file1.txt", "one");
        writeText(f / "a/file2", "two two");
        fs::create_hard_link(f / "a/file2", f / "a/hard");
        fs::create_directory_symlink("a", f / "dirlink");
        fs::create_symlink("a/file2", f / "filelink");
        fs::create_directories(f / "empty");
        {
            std::ofstream(f / "sparse.bin").close();
        }
        fs::resize_file(f / "sparse.bin", 5ull << 30);
        fs::path deep = f / "deep";
        for (char c : {'x', 'y', 'z'})
            deep /= std::string(100, c);
        writeText(deep / "leaf.txt", "leaf");
        writeText(f / "mnt/g-only.txt", "on G");
        // Listed like any file, never opened: a reader would wait for a writer that never comes.
        ASSERT_EQ(::mkfifo((f / "a/pipe").c_str(), 0600), 0);
    }

    // What find lists below the folder, leaving out what lies inside F:\mnt (another volume's files).
    Listing found(const fs::path& folder)
    {
        int status = -1;
        std::string out =
            common_testing::shellOutput("find '" + folder.string() + "' -mindepth 1 -path '" + folder.string() +
                                            "/mnt/*' -prune -o -printf '%y %s %T@ %P\\n'",
                                        &status);
        EXPECT_EQ(status, 0);
        Listing listing;
        std::istringstream lines(out);
        std::string kind, size, time, path;
        while (lines >> kind >> size >> time && std::getline(lines >> std::ws, path)) {
            char type = kind == "d" ? 'D' : kind == "l" ? 'L' : 'F';
            std::replace(path.begin(), path.end(), '/', '\\');
            listing[L"\\" + utf8ToWide(path)] = {type, type == 'F' ? std::stoull(size) : 0, millisecondsOf(time)};
        }
        return listing;
    }

    static Listing listingOf(const Scan& scan)
    {
        Listing listing;
        for (const auto& [path, entry] : scan.entries)
            listing[path] = {entry.type, entry.size, entry.modificationTime};
        return listing;
    }

    // Scans the volume; the callback refuses the entry after `accepted` entries when that is not negative.
    static Scan scanned(const std::wstring& volume, const std::wstring& snapshot = L"", int accepted = -1)
    {
        Scan scan;
        FilesystemScanner scanner;
        scan.result = scanner.scan(
            volume, snapshot,
            [&](const std::wstring& path, const FilesystemScanner::Entry& entry) {
                scan.entries.emplace_back(path, entry);
                return accepted < 0 || static_cast<int>(scan.entries.size()) <= accepted;
            },
            [&](const std::string& line) { scan.report.push_back(line); });
        return scan;
    }

    static std::string volumeLine(const std::wstring& volume)
    {
        VolumeDescriptor descriptor;
        EXPECT_TRUE(getVolumeId(volume, &descriptor));
        return "VOLUME: " + descriptor.toString();
    }

    // Each folder's entries come together, the folders in the order they were delivered: breadth first.
    static void expectBreadthFirst(const Scan& scan)
    {
        std::map<std::wstring, size_t> folderOrder{{L"", 0}};
        size_t lastParent = 0;
        for (const auto& [path, entry] : scan.entries) {
            const std::wstring parent = path.substr(0, path.rfind(L'\\'));
            auto at = folderOrder.find(parent);
            ASSERT_NE(at, folderOrder.end()) << "listed before its folder: " << wideToUtf8(path);
            EXPECT_GE(at->second, lastParent) << "out of breadth-first order: " << wideToUtf8(path);
            lastParent = at->second;
            if (entry.type == 'D')
                folderOrder.emplace(path, folderOrder.size());
        }
    }

    core_testing::TempPlatformRoot root_{"fswalk"};
    core_testing::LogCapture log_;
};

TEST_F(FilesystemScannerTest, TheLiveVolumeGivesWhatFindGivesBreadthFirst)
{
    buildTree();
    Scan scan = scanned(L"F:");
    EXPECT_EQ(scan.result, 0) << log_.text();
    EXPECT_EQ(listingOf(scan), found(volumeF()));
    EXPECT_EQ(scan.entries.size(), listingOf(scan).size()); // nothing twice
    expectBreadthFirst(scan);
    const Listing listing = listingOf(scan);
    EXPECT_EQ(std::get<0>(listing.at(L"\\dirlink")), 'L');
    EXPECT_EQ(std::get<0>(listing.at(L"\\filelink")), 'L');
    EXPECT_EQ(std::get<0>(listing.at(L"\\mnt")), 'D');
    EXPECT_EQ(listing.count(L"\\mnt\\g-only.txt"), 0u); // the mount point is not entered
    EXPECT_EQ(listing.count(L"\\dirlink\\file2"), 0u);  // nor the link
    EXPECT_EQ(std::get<1>(listing.at(L"\\sparse.bin")), 5ull << 30);
    EXPECT_EQ(std::get<0>(listing.at(L"\\a\\pipe")), 'F');
    EXPECT_EQ(std::get<1>(listing.at(L"\\a\\pipe")), 0u);
    EXPECT_TRUE(std::any_of(listing.begin(), listing.end(), [](const auto& e) { return e.first.size() > 300; }));
    EXPECT_EQ(scan.report,
              (std::vector<std::string>{volumeLine(L"F:"),
                                        "INFO: F: was scanned using directory enumeration on the live volume"}));
}

// The folders are listed ahead on threads of their own: what comes out is still what one thread's walk gives,
// entry for entry in the same order (breadth first, each folder's entries in the order its listing has them).
TEST_F(FilesystemScannerTest, ManyFoldersComeInTheOrderOfAWalkOfOneThread)
{
    const fs::path f = volumeF();
    for (int i = 0; i < 40; ++i) {
        const fs::path top = f / ("top" + std::to_string(i));
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < (i + j) % 6; ++k)
                writeText(top / ("mid" + std::to_string(j)) / ("file" + std::to_string(k)), std::string(k, 'x'));
        fs::create_directories(top / "empty");
    }
    const std::vector<std::wstring> expected = scanfs_testing::walkedByOneThread(L"F:");
    Scan scan = scanned(L"F:");
    ASSERT_EQ(scan.result, 0) << log_.text();
    std::vector<std::wstring> paths;
    for (const auto& [path, entry] : scan.entries)
        paths.push_back(path);
    EXPECT_EQ(paths, expected);
    EXPECT_GT(paths.size(), 300u);
}

TEST_F(FilesystemScannerTest, ASnapshotIsReadAsItWasWithPathsRootedAtTheVolume)
{
    buildTree();
    const Listing before = found(volumeF());
    std::shared_ptr<platform::VssBackupComponents> components;
    ASSERT_EQ(platform::createVssBackupComponents(components), platform::S_OK);
    ASSERT_EQ(components->initializeForBackup(), platform::S_OK);
    ASSERT_EQ(components->setContext(platform::VSS_CTX_BACKUP), platform::S_OK);
    GUID setId{}, snapshotId{};
    ASSERT_EQ(components->startSnapshotSet(setId), platform::S_OK);
    ASSERT_EQ(
        components->addToSnapshotSet(L"\\\\?\\Volume{f1f1f1f1-0000-0000-0000-0000000000f1}\\", GUID{}, snapshotId),
        platform::S_OK);
    for (auto step :
         {&platform::VssBackupComponents::prepareForBackup, &platform::VssBackupComponents::doSnapshotSet}) {
        std::shared_ptr<platform::VssAsync> async;
        ASSERT_EQ(((*components).*step)(async), platform::S_OK);
        ASSERT_EQ(async->wait(platform::INFINITE_WAIT), platform::S_OK);
        platform::HRESULT status = 0;
        ASSERT_EQ(async->queryStatus(status), platform::S_OK);
        ASSERT_EQ(status, platform::VSS_S_ASYNC_FINISHED);
    }
    platform::VSS_SNAPSHOT_PROP properties;
    ASSERT_EQ(components->getSnapshotProperties(snapshotId, properties), platform::S_OK);
    writeText(volumeF() / "after-the-snapshot.txt", "later");

    Scan scan = scanned(L"F:", properties.m_pwszSnapshotDeviceObject);
    EXPECT_EQ(scan.result, 0) << log_.text();
    EXPECT_EQ(listingOf(scan), before);
    expectBreadthFirst(scan);
    EXPECT_EQ(scan.report,
              (std::vector<std::string>{volumeLine(L"F:"),
                                        "INFO: F: was scanned using directory enumeration on a VSS snapshot"}));
}

TEST_F(FilesystemScannerTest, AnEmptyVolumeGivesItsTwoReportLinesOnly)
{
    Scan scan = scanned(L"H:");
    EXPECT_EQ(scan.result, 0) << log_.text();
    EXPECT_TRUE(scan.entries.empty());
    EXPECT_EQ(scan.report,
              (std::vector<std::string>{volumeLine(L"H:"),
                                        "INFO: H: was scanned using directory enumeration on the live volume"}));
    // A root that lists nothing at all, not even "." and "..", as an empty FAT root does, is empty too.
    platform::setFault("FindFirstFileExW", 2); // ERROR_FILE_NOT_FOUND
    scan = scanned(L"H:");
    EXPECT_EQ(scan.result, 0) << log_.text();
    EXPECT_EQ(scan.report.size(), 2u);
}

TEST_F(FilesystemScannerTest, ARefusedEntryStopsTheWalkAtOnce)
{
    buildTree();
    Scan scan = scanned(L"F:", L"", 2);
    EXPECT_EQ(scan.result, 1);
    EXPECT_EQ(scan.entries.size(), 3u);
    EXPECT_EQ(scan.report, std::vector<std::string>{volumeLine(L"F:")});
}

TEST_F(FilesystemScannerTest, AListingThatFailsFailsTheVolume)
{
    buildTree();
    struct Case {
        const char* call;
        unsigned use;
        const char* message;
    } cases[] = {
        {"FindFirstFileExW", 2, "FindFirstFile(\\"},
        // Cut short after its first entry: the rest of the folder would be missing from the catalog unseen.
        {"FindNextFileW", 1, "FindNextFile(\\) failed: "},
        {"FindNextFileW", 20, "FindNextFile(\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.use));
        ASSERT_TRUE(log_.clear());
        platform::clearFaults();
        platform::setFault(c.call, 5, c.use); // ERROR_ACCESS_DENIED
        Scan scan = scanned(L"F:");
        EXPECT_EQ(scan.result, 1);
        EXPECT_EQ(scan.report, std::vector<std::string>{volumeLine(L"F:")});
        const std::string log = log_.text();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("failed: Access is denied [ERROR_ACCESS_DENIED]"), std::string::npos) << log;
    }
}

TEST_F(FilesystemScannerTest, NoPrivilegeOrNoVolumeIdentityMeansNoReport)
{
    buildTree();
    platform::setFault("AdjustTokenPrivileges", platform::ERROR_NOT_ALL_ASSIGNED);
    Scan scan = scanned(L"F:");
    EXPECT_EQ(scan.result, 1);
    EXPECT_TRUE(scan.report.empty());
    EXPECT_TRUE(scan.entries.empty());
    EXPECT_NE(log_.text().find("Insufficient privileges."), std::string::npos) << log_.text();
    platform::clearFaults();

    fs::create_directories(root_.path() / "drives/Q");
    scan = scanned(L"Q:"); // a folder of no volume: it has no identity
    EXPECT_EQ(scan.result, 1);
    EXPECT_TRUE(scan.report.empty());
    EXPECT_TRUE(scan.entries.empty());
}

} // namespace
