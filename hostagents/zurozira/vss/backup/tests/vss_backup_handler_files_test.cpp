/*
 * Tests the parts of the backup handler that measure files, list the files of a volume and read
 * the previous backup's catalog. Sizes are compared with an independent count made through lstat
 * and a walk of the directory. The other tests build applications or catalog text in memory and
 * check what the handler returns. The fixture owns only the service, and the handler is reached
 * through it, so replacing the service also replaces the handler.
 */
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writers = VssWriterNames;

// What `stat -c '%b*%B'` says a file takes on disk.
uint64_t blocksOf(const fs::path& path)
{
    // Zeroed, so that after a failed lstat, which is recorded as a test failure, the result is 0
    // and not garbage.
    struct stat status {};
    // lstat describes a link itself and does not go to its target.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // st_blocks counts units of 512 bytes whatever the file system's block size. A file of 5000
    // bytes on 4096-byte blocks takes two of them: 16 units, or 8192 bytes.
    return static_cast<uint64_t>(status.st_blocks) * 512;
}

// The sum over `find <folder> -type f`, of the entries of the folder the filter takes (and everything below a
// folder it takes).
uint64_t findTypeF(const fs::path& folder, const std::function<bool(const std::string&)>& take)
{
    uint64_t total = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!take(entry.path().filename().string()))
            continue;
        // Has to come before the tests below, since is_regular_file and is_directory look through
        // a link to its target.
        if (entry.is_symlink())
            continue;
        if (entry.is_regular_file()) {
            total += blocksOf(entry.path());
        } else if (entry.is_directory()) {
            // By default the recursive iterator does not descend into linked folders, which is
            // what ends the walk at the link "up".
            for (const fs::directory_entry& below : fs::recursive_directory_iterator(entry.path()))
                if (!below.is_symlink() && below.is_regular_file())
                    total += blocksOf(below.path());
        }
    }
    return total;
}

// Writes real bytes, so that the file takes up blocks, and makes the folders above it as needed.
void writeFile(const fs::path& path, size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
}

std::string lower(std::string text)
{
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class VssBackupHandlerFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // There is no session here, so only calls that do without one can be tested with this
        // fixture.
        service_ = std::make_unique<VssBackupService>(nullptr, nullptr, createApplicationVssRequestor());
    }
    // The handler belongs to the service: a reference kept across a new service_ would dangle.
    VssBackupHandler& handler() { return *service_->getHandler(); }

    core_testing::TempPlatformRoot root_{"vss-backup-handler-files"};
    core_testing::LogCapture log_;
    std::unique_ptr<VssBackupService> service_;
};

// Compares getFileSpecSize with the walk above over a folder holding what could make them differ:
// names in capitals, a folder whose name matches the pattern, a sparse file, links and a pipe.
TEST_F(VssBackupHandlerFilesTest, FileSpecSizeIsWhatFindCountsAndFollowsNoLink)
{
    const fs::path db = root_.path() / "drives/D/db";
    writeFile(db / "one.mdf", 5000);
    writeFile(db / "TWO.MDF", 70000);
    writeFile(db / "log.ldf", 90000);
    // The folder itself matches *.mdf, so what lies below it counts whatever its name: deep.dat
    // and top.ndf are included.
    writeFile(db / "tree.mdf/inner/deep.dat", 12345);
    writeFile(db / "tree.mdf/top.ndf", 4096);
    // A sparse file: a hole, then data.
    {
        std::ofstream sparse(db / "sparse.mdf");
        // Skips 8 MiB before three bytes are written. The length becomes 8388611 bytes, while the
        // blocks in use can be far fewer, so a count by length would show.
        sparse.seekp(8 * 1024 * 1024);
        sparse << "end";
    }
    // A link to the folder's parent (below a matching folder, endless when followed), a link to a file, a FIFO.
    fs::create_directory_symlink(root_.path() / "drives/D", db / "tree.mdf/inner/up");
    fs::create_symlink(db / "log.ldf", db / "link.mdf");
    // Matches *.mdf by name but is no regular file, so it adds nothing. Opening it to read could
    // block for want of a writer.
    ASSERT_EQ(::mkfifo((db / "pipe.mdf").c_str(), 0600), 0);

    const auto mdf = [](const std::string& name) {
        const std::string l = lower(name);
        // The length is tested first because size() - 4 would wrap around for a shorter name.
        return l.size() >= 4 && l.compare(l.size() - 4, 4, ".mdf") == 0;
    };
    const struct {
        const char* spec;
        uint64_t expected;
    } cases[] = {
        {"D:\\db\\*.mdf", findTypeF(db, mdf)},
        {"D:\\db\\*", findTypeF(db, [](const std::string&) { return true; })},
        {"D:\\db\\t?ee.mdf", findTypeF(db, [](const std::string& name) { return name == "tree.mdf"; })},
        {"D:\\db\\log.ldf", blocksOf(db / "log.ldf")},
        {"D:\\missing\\*.mdf", 0},
        {"D:\\db\\missing.mdf", 0},
    };
    // Makes sure the expected sum covers more than one file, so that the comparison below is not
    // between two trivial values.
    EXPECT_GT(cases[0].expected, blocksOf(db / "one.mdf"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        EXPECT_EQ(getFileSpecSize(platform::fromUtf8(c.spec)), c.expected);
    }
}

TEST_F(VssBackupHandlerFilesTest, FilesOnAVolumeAreListedAndFileSystemOrSystemStateVolumesAreNotApplicationVolumes)
{
    // The database has one fileset, C:\data with *.mdf, so its files belong to volume C: only.
    auto database = std::make_shared<VssApplication>("DB1", "DB1", writers::kSqlServerWriter,
                                                     writers::kSqlServerWriter, "HOST", "HOST\\DB1");
    auto logical = std::make_shared<LogicalComponent>("DB1", "DB1", writers::kSqlServerWriter,
                                                      writers::kSqlServerWriter, 0, 0);
    logical->addPhysicalComponent(std::make_shared<PhysicalComponent>(
        "db", "db", "file", "", 0, 0, std::make_shared<FilesetDesc>("C:\\data", "*.mdf", false, false)));
    database->addLogicalComponent(logical);
    auto fileSystem = std::make_shared<VssApplication>("e:\\", "e:\\", "FileSystem", "FileSystem", "e:\\", "e:\\");
    auto systemState = std::make_shared<VssApplication>("HOST", "HOST", "SystemState", "SystemState", "", "");

    const struct {
        const char* name;
        VssBackupHandler::ApplicationList applications;
        const char* mountPoint;
        // The expected return value; databaseFiles tells whether the database's file pattern must
        // be listed. They differ beside a system state, where the files are listed though the
        // answer is false.
        bool applicationVolume;
        bool databaseFiles;
    } cases[] = {
        {"a database's volume", {database, fileSystem}, "C:\\", true, true},
        {"a file system's own volume, in another case", {database, fileSystem}, "E:\\", false, false},
        {"any volume beside the system state", {database, systemState}, "C:\\", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry put in beforehand must be gone afterwards: the call replaces the list and does
        // not add to it.
        std::vector<std::string> files{"stale"};
        EXPECT_EQ(handler().getApplicationFilesOnVolume(c.mountPoint, c.applications, files, false),
                  c.applicationVolume);
        // Expects the pattern exactly once, so a duplicate entry fails as well.
        EXPECT_EQ(std::count(files.begin(), files.end(), "C:\\data\\*.mdf"), c.databaseFiles ? 1 : 0);
        EXPECT_EQ(std::count(files.begin(), files.end(), "stale"), 0);
    }
}

// Covers the two facts taken from the catalog, the host and the time. They are read independently:
// a catalog of another node still gives its consistency point, and one without a time zone still
// gives its host.
TEST_F(VssBackupHandlerFilesTest, ThePreviousBackupsHostAndConsistencyPointComeFromItsCatalog)
{
    Host host;
    ASSERT_EQ(host.initialize(), 0);
    // Swaps the case of each letter in this machine's own name, so the match succeeds only if it
    // ignores case.
    std::string otherCase = host.getHostName();
    for (char& c : otherCase)
        c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    // With isdst true, GMT-0800 counts as seven hours behind: 12:00 local is 19:00 UTC, which is
    // 1709294400 + 25200 = 1709319600. Without the time zone the point cannot be placed and stays
    // 0.
    const std::string point = "consistencyPoint=\"2024-03-01 12:00:00\" isdst=\"true\" timeZone=\"GMT-0800\"";
    const struct {
        const char* name;
        std::string catalog;
        bool thisNode;
        uint64_t consistencyPoint;
    } cases[] = {
        {"this host in another case",
         "<catalog><hostObjectMetadata><backupHost hostName=\"" + otherCase + "\" " + point +
             "/></hostObjectMetadata></catalog>",
         true, 1709319600},
        {"no time zone", "<catalog><hostObjectMetadata><backupHost hostName=\"" + otherCase +
                             "\" consistencyPoint=\"2024-03-01 12:00:00\" isdst=\"true\"/></hostObjectMetadata></catalog>",
         true, 0},
        {"another node", "<catalog><hostObjectMetadata><backupHost hostName=\"node-b\" " + point +
                             "/></hostObjectMetadata></catalog>",
         false, 1709319600},
        {"not a catalog", "garbage", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // A new service brings a new handler, so what one catalog set cannot pass for the result
        // of the next.
        service_ = std::make_unique<VssBackupService>(nullptr, nullptr, createApplicationVssRequestor());
        FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        std::fputs(c.catalog.c_str(), stream);
        // fputs leaves the stream at its end and it is handed over like that, so the handler must
        // go back to the start itself.
        handler().checkLastBackupHost({{"Catalog.xml", stream}});
        // The stream remains the test's to close. The getters below are called after that, so they
        // must answer from values already read.
        std::fclose(stream);
        EXPECT_EQ(handler().isLastBackupOnThisNode(), c.thisNode);
        EXPECT_EQ(handler().getLastConsistencyPoint(), c.consistencyPoint);
        // Compared as a std::string, since == on two char pointers would compare addresses.
        if (c.name == std::string("another node")) {
            EXPECT_NE(log_.text().find("Last backup was performed on a different node (node-b). current node (" +
                                       host.getHostName() + ")"),
                      std::string::npos);
        }
    }
    // Without a catalog nothing changes.
    handler().checkLastBackupHost({});
    // The last case left the answer at false, and the call without a catalog must not turn it to
    // true.
    EXPECT_FALSE(handler().isLastBackupOnThisNode());
}

} // namespace
