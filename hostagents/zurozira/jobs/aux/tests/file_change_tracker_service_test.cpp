// The change tracker against the activity monitor's side of the local socket, run in this process: what each
// operation asks of the service and leaves in its folder.
#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <typeinfo>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::testing::bitmapFileBytes;
using platform::testing::BitmapFileHeader;
using platform::testing::writeActivityMonitorFile;
using platform::testing::writeTrackedFiles;

namespace {

// Unix seconds. The tests turn it into a file time with fileTimeOf wherever a bitmap's creation
// time has to lie on a known side of it.
constexpr int64_t kFileChangeTrackerServiceLastBackup = 1700000000;
constexpr uint64_t kGiB = 1ull << 30;

// Moves the epoch from 1970 back to 1601 and scales seconds to units of 100 ns: 1700000000 becomes
// 13344473600 seconds, then 133444736000000000. Adding 1 to the result is therefore a step of 100
// ns, not of a second.
uint64_t fileTimeOf(int64_t seconds) { return (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull; }

// A file that is missing or cannot be opened reads as an empty string, so callers cannot tell it
// from an empty file.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own platform root with a fixture volume and a config folder. The server is
// not started in SetUp: a test first writes the files or sets the fault it needs and then calls
// start() itself, or never does, as in the block size test.
class FileChangeTrackerServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        // C:\cfg is this folder under the test root, so settings written through ConnectorConfig
        // stay inside the test.
        fs::create_directories(root_.path() / "drives/C/cfg");
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    void TearDown() override
    {
        server_.stop();
        // The config object is a process-wide instance that outlives the fixture, so it must not
        // go on pointing into this test's root.
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
    }

    // A bitmap file of that id and creation time with `bitBytes` bytes of bits, blocks 1 and 2 set.
    static std::string bitmap(const std::string& name, uint64_t id, uint64_t created, size_t bitBytes = 16)
    {
        // Returns the name it was given, so that a call can stand directly inside the list passed
        // to writeTrackedFiles: the file is written while the list is being built.
        BitmapFileHeader header;
        header.bitmapId = id;
        header.creationTime = created;
        writeActivityMonitorFile(name, bitmapFileBytes(header, bitBytes, {1, 2}));
        return name;
    }

    // The ids of the bitmaps that tracked.txt lists for the file now, in its order.
    std::vector<uint64_t> bitmapIds(const std::wstring& path)
    {
        // Each line of tracked.txt is a path followed by its bitmap file names, separated by tabs.
        // The path is compared exactly, case included, so callers must spell it as it was written.
        std::vector<uint64_t> ids;
        std::string tracked = readFile(root_.path() / "activity_monitor/tracked.txt");
        size_t line = 0;
        while (line < tracked.size()) {
            size_t end = tracked.find('\n', line);
            std::string text = tracked.substr(line, end - line);
            line = end + 1;
            size_t tab = text.find('\t');
            // Widened character by character, which is right for ASCII paths only.
            std::string name = text.substr(0, tab);
            if (tab == std::string::npos || std::wstring(name.begin(), name.end()) != path)
                continue;
            // tab stands on the separator before the current name. For "D:\vm.vhdx", "b1", "b2"
            // the first round takes b1 up to the second tab; the next finds no further tab, takes
            // the rest as b2 and ends the loop.
            while (tab != std::string::npos) {
                size_t next = text.find('\t', tab + 1);
                std::string file = text.substr(tab + 1, next == std::string::npos ? next : next - tab - 1);
                std::string bytes = readFile(root_.path() / "activity_monitor" / file);
                // The id is 8 little-endian bytes at offset 80, hence the minimum of 88. A listed
                // file that is missing or too short yields 0, so a dangling entry shows up in the
                // comparison instead of disappearing.
                ids.push_back(
                    bytes.size() >= 88 ? platform::loadLe(reinterpret_cast<const uint8_t*>(bytes.data()) + 80, 8) : 0);
                tab = next;
            }
        }
        return ids;
    }

    // Declared before server_ so that it is built first and destroyed last: the server never
    // outlives the root it works in.
    core_testing::TempPlatformRoot root_{"change-tracker-service"};
    platform::ActivityMonitorServer server_;
};

// Index 0 keeps just the newest bitmap and index 1 removes just the newest; any other index tried
// here changes nothing and still succeeds. Removing the last bitmap also ends the tracking of the
// file.
TEST_F(FileChangeTrackerServiceTest, DeletesBitmapsByIndexAndStopsWithTheLastOne)
{
    // An hour before the backup. Each bitmap is created at t + id, so a higher id means a newer
    // bitmap, by 100 ns per step.
    const uint64_t t = fileTimeOf(kFileChangeTrackerServiceLastBackup - 3600);
    struct Case {
        const char* what;
        std::vector<uint64_t> ids; // created one after the other, oldest first
        int index;
        bool result;
        std::vector<uint64_t> left;
        bool stillTracked;
    };
    const Case cases[] = {
        {"one bitmap, index 1: tracking stops", {1}, 1, true, {}, false},
        {"one bitmap, index 0: nothing deleted", {1}, 0, true, {1}, true},
        {"three bitmaps, index 0: the two oldest go", {1, 2, 3}, 0, true, {3}, true},
        {"three bitmaps, index 1: the newest goes", {1, 2, 3}, 1, true, {1, 2}, true},
        {"another index: nothing", {1, 2}, 7, true, {1, 2}, true},
    };
    ASSERT_EQ(server_.start(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names;
        for (uint64_t id : c.ids)
            names.push_back(bitmap("b" + std::to_string(id), id, t + id));
        // Rewritten for every case while the server keeps running, which restores the bitmaps that
        // an earlier case deleted.
        writeTrackedFiles({{"D:\\vm.vhdx", names}, {"D:\\other.vhdx", {bitmap("o", 99, t)}}});
        // A new tracker per case, because a tracker keeps the list it has loaded and would
        // otherwise judge by the previous case's files.
        FileChangeTrackerImpl tracker;
        // The path differs in case from the listed one on purpose: the lookup must ignore case.
        EXPECT_EQ(tracker.deleteBitmaps(L"d:\\VM.vhdx", c.index), c.result);
        EXPECT_EQ(bitmapIds(L"D:\\vm.vhdx"), c.left);
        EXPECT_EQ(tracker.isTracked(L"D:\\vm.vhdx"), c.stillTracked);
        for (uint64_t id : c.ids) {
            // The list and the folder have to agree: a bitmap dropped from tracked.txt must lose
            // its file, and one still listed must keep it.
            bool kept = std::find(c.left.begin(), c.left.end(), id) != c.left.end();
            EXPECT_EQ(fs::exists(root_.path() / "activity_monitor" / ("b" + std::to_string(id))), kept) << id;
        }
        EXPECT_EQ(bitmapIds(L"D:\\other.vhdx"), std::vector<uint64_t>{99});
    }

    // A path the cache does not hold: nothing to delete, and nothing to select.
    FileChangeTrackerImpl tracker;
    // True here means there was nothing to do. A tracker that has lost the service returns false
    // from the same call, as the failed ping test shows.
    EXPECT_TRUE(tracker.deleteBitmaps(L"D:\\absent.vhdx", 0));
    EXPECT_TRUE(tracker.deleteBitmaps(L"D:\\absent.vhdx", 1));
    BitmapEntry entry;
    const char* reason = nullptr;
    EXPECT_FALSE(tracker.selectBitmap(L"D:\\absent.vhdx", entry, kFileChangeTrackerServiceLastBackup, reason));
    EXPECT_STREQ(reason, "no bitmaps");
}

// The oldest bitmap is the one selected, and it must not be newer than the backup. Creation
// exactly at the backup time still counts; one unit of 100 ns later is too late.
TEST_F(FileChangeTrackerServiceTest, SelectsByCreationTimeToTheHundredNanoseconds)
{
    const uint64_t at = fileTimeOf(kFileChangeTrackerServiceLastBackup);
    writeTrackedFiles({
        {"D:\\exact.vhdx", {bitmap("e1", 1, at), bitmap("e2", 2, at + 5)}},
        {"D:\\later.vhdx", {bitmap("l1", 3, at + 1), bitmap("l2", 4, at + 5)}},
        {"D:\\same.vhdx", {bitmap("s1", 5, at - 9), bitmap("s2", 6, at - 9), bitmap("s3", 7, at)}},
    });
    ASSERT_EQ(server_.start(), 0u);
    struct Case {
        const wchar_t* path;
        const char* reason;
        uint64_t id;
    };
    // In the last row s3, created exactly at the backup time, would qualify as well, but s1 and s2
    // are 900 ns older and win. The id of the failing row is not compared with anything.
    const Case cases[] = {
        {L"D:\\exact.vhdx", nullptr, 1},
        {L"D:\\later.vhdx", "bitmap is too new", 0},
        {L"D:\\same.vhdx", nullptr, 5}, // of two with one creation time, the first listed
    };
    FileChangeTrackerImpl tracker;
    for (const Case& c : cases) {
        BitmapEntry entry;
        const char* reason = nullptr;
        bool selected = tracker.selectBitmap(c.path, entry, kFileChangeTrackerServiceLastBackup, reason);
        EXPECT_EQ(selected, c.reason == nullptr) << c.id;
        if (c.reason)
            EXPECT_STREQ(reason, c.reason);
        else
            EXPECT_EQ(entry.bitmapId, c.id);
    }
}

// The outcome of the first Ping is kept for the life of the tracker object, so recovery takes a
// new tracker, not another call.
TEST_F(FileChangeTrackerServiceTest, AFailedPingLeavesTheTrackerWithoutTheServiceForGood)
{
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 1, 100), bitmap("b", 2, 200)}}});
    ASSERT_EQ(server_.start(), 0u);
    // The count of 1 makes just the first Ping fail; later ones would succeed, which is what gives
    // the second query below its meaning.
    platform::setFault("Ping", platform::RPC_S_CALL_FAILED, 1);
    FileChangeTrackerImpl tracker;
    EXPECT_FALSE(tracker.queryTrackedFiles());
    EXPECT_FALSE(tracker.queryTrackedFiles()); // the next Ping would answer: it is not asked
    EXPECT_FALSE(tracker.isTracked(L"D:\\vm.vhdx"));
    // False, although index 0 on two bitmaps would normally delete one: without the service the
    // tracker must not report success.
    EXPECT_FALSE(tracker.deleteBitmaps(L"D:\\vm.vhdx", 0));
    // The server itself is unharmed; the refusal belonged to the old object alone.
    EXPECT_TRUE(FileChangeTrackerImpl().queryTrackedFiles());
}

TEST_F(FileChangeTrackerServiceTest, BlockSizesFollowTheRangesOfTheSetting)
{
    const fs::path drive = root_.path() / "drives/C";
    // The stream creates the empty file that resize_file needs. Growing it that way writes no
    // data, so files of up to 200 GiB are practical where the file system supports holes.
    auto sparse = [&](const std::string& name, uint64_t size) {
        std::ofstream(drive / name).close();
        fs::resize_file(drive / name, size);
    };
    // This file and the next sit on either side of the 64 GiB limit, one byte apart, to show that
    // the limit itself belongs to the upper range.
    sparse("exact64", 64 * kGiB);
    sparse("below64", 64 * kGiB - 1);
    sparse("big", 200 * kGiB);
    struct Case {
        const char* setting; // null: the default
        const wchar_t* path;
        uint32_t blockSize;
        uint64_t size;
    };
    // A range gives a limit in GiB and a block size in KiB: with "64:8" a file below 64 GiB gets
    // 8192, and one at or above the last limit gets 65536. A setting without any range gives 65536
    // for every size. A missing file counts as size 0 and falls in the lowest range.
    const Case cases[] = {
        {nullptr, L"C:\\exact64", 16384, 64 * kGiB},
        {nullptr, L"C:\\below64", 8192, 64 * kGiB - 1},
        {nullptr, L"C:\\missing", 8192, 0},
        {nullptr, L"C:\\big", 32768, 200 * kGiB},
        {"64:8", L"C:\\below64", 8192, 64 * kGiB - 1},
        {"64:8", L"C:\\exact64", 65536, 64 * kGiB},
        {"nothing here", L"C:\\below64", 65536, 64 * kGiB - 1},
        {"", L"C:\\exact64", 65536, 64 * kGiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "default");
        if (c.setting)
            ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigBlockSizesForCBT, c.setting));
        else
            ASSERT_TRUE(ConnectorConfig::instance()->removeValue(kConfigBlockSizesForCBT));
        FileChangeTrackerImpl tracker;
        // Starts at 1 so that the expected 0 for the missing file proves that the call wrote it.
        uint64_t size = 1;
        EXPECT_EQ(tracker.chooseBlockSize(c.path, size), c.blockSize);
        EXPECT_EQ(size, c.size);
    }

    // Without a range the setting is read again at every call; with one, once per tracker.
    ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigBlockSizesForCBT, "none"));
    FileChangeTrackerImpl tracker;
    uint64_t size = 0;
    EXPECT_EQ(tracker.chooseBlockSize(L"C:\\below64", size), 65536u);
    ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigBlockSizesForCBT, "64:8"));
    EXPECT_EQ(tracker.chooseBlockSize(L"C:\\below64", size), 8192u);
    ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigBlockSizesForCBT, "64:4"));
    // Still 8192: the "64:8" ranges read by the previous call are kept, while a fresh reading of
    // "64:4" would give 4096.
    EXPECT_EQ(tracker.chooseBlockSize(L"C:\\below64", size), 8192u);

    // A setting that has a colon but does not parse throws, unlike text without one, which falls
    // back to 65536. In the last entry the first range would already fit the file, so the throw
    // shows that the whole setting is parsed before a size is chosen.
    for (const char* bad : {"64:", "x:8", "-1:8", "64:8|128:y"}) {
        ASSERT_TRUE(ConnectorConfig::instance()->setValue(kConfigBlockSizesForCBT, bad));
        // A tracker that already holds ranges would not look at the bad setting, so each one gets
        // a new tracker.
        FileChangeTrackerImpl fresh;
        EXPECT_THROW(fresh.chooseBlockSize(L"C:\\below64", size), std::bad_cast) << bad;
    }
}

TEST_F(FileChangeTrackerServiceTest, StartTrackingMakesABitmapSizedForTheFile)
{
    const fs::path drive = root_.path() / "drives/C";
    std::ofstream(drive / "disk.vhdx").close();
    fs::resize_file(drive / "disk.vhdx", kGiB);
    std::ofstream(drive / "tiny") << std::string(4095, 'x');
    ASSERT_EQ(server_.start(), 0u);
    core_testing::LogCapture log;

    FileChangeTrackerImpl tracker;
    // Loads the list before tracking starts, so that the isTracked check further down tests the
    // update of a loaded cache and not a first load.
    ASSERT_TRUE(tracker.queryTrackedFiles());
    GUID volume{};
    uint64_t fileId = 0, fileSize = 0;
    uint32_t blockSize = 0;
    const uint64_t id = tracker.startTracking(L"C:\\disk.vhdx", &volume, &fileId, &fileSize, &blockSize);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(fileSize, kGiB);
    EXPECT_EQ(blockSize, 8192u);
    struct stat st {};
    ASSERT_EQ(::stat((drive / "disk.vhdx").c_str(), &st), 0);
    // On this platform the file id is the inode number of the backing file.
    EXPECT_EQ(fileId, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(volume.Data1, 0x0c0c0c0cu);
    EXPECT_TRUE(tracker.isTracked(L"c:\\DISK.vhdx")); // the loaded cache learns of it
    char name[40];
    std::snprintf(name, sizeof name, "%016llx.bitmap", static_cast<unsigned long long>(id));
    const fs::path file = root_.path() / "activity_monitor" / name;
    // A 512-byte header plus one bit per block: 1 GiB / 8192 is 131072 blocks, and 131072 / 8 is
    // 16384 bytes.
    EXPECT_EQ(fs::file_size(file), 512u + 16384u);
    // What `xxd -l 4` shows of it.
    EXPECT_EQ(readFile(file).substr(0, 4), "EBRb");
    EXPECT_NE(log.text().find("Started change tracking for file: C:\\disk.vhdx; Bitmap id: 0x"), std::string::npos);

    // The output pointers are optional, so null is passed for those not wanted. An id of 0 is the
    // failure result, which is why no real bitmap may have it.
    EXPECT_EQ(tracker.startTracking(L"C:\\tiny", nullptr, nullptr, &fileSize, nullptr), 0u);
    EXPECT_EQ(fileSize, 4095u); // handed back although the service refused
    EXPECT_NE(log.text().find("Failed to start change tracking for file: C:\\tiny, status: "), std::string::npos);
    EXPECT_EQ(tracker.startTracking(L"C:\\absent", nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(FileChangeTrackerServiceTest, FetchesALargeBitmapWholeAndSynchronises)
{
    std::vector<uint64_t> blocks;
    // 200 KiB of bits cover 1638400 blocks. Steps of 997 from 0 to 1638071 set 1644 of them,
    // spread to the end and at shifting positions within the bytes, so a lost or moved piece
    // changes the comparison.
    for (uint64_t block = 0; block < 200 * 1024 * 8; block += 997)
        blocks.push_back(block);
    BitmapFileHeader header;
    header.bitmapId = 41;
    header.creationTime = 100;
    const std::string bytes = bitmapFileBytes(header, 200 * 1024, blocks);
    writeActivityMonitorFile("big", bytes);
    // "big" is the older of the two, 100 against 200, so selectBitmap picks it and the fetch below
    // gets the large file.
    writeTrackedFiles({{"D:\\vm.vhdx", {"big", bitmap("new", 42, 200)}}});
    ASSERT_EQ(server_.start(), 0u);
    core_testing::LogCapture log;

    FileChangeTrackerImpl tracker;
    BitmapEntry entry;
    const char* reason = nullptr;
    ASSERT_TRUE(tracker.selectBitmap(L"D:\\vm.vhdx", entry, kFileChangeTrackerServiceLastBackup, reason));
    std::shared_ptr<ChangeBitmap> fetched = tracker.getChangedBlocks(L"D:\\vm.vhdx", entry);
    ASSERT_TRUE(fetched);
    // Compared as cmp would, byte for byte.
    ASSERT_EQ(fetched->size(), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fetched->data()), fetched->size()),
              readFile(root_.path() / "activity_monitor/big"));
    EXPECT_TRUE(fetched->isReliable());
    EXPECT_EQ(countBitmapBits(*fetched), blocks.size());

    EXPECT_TRUE(tracker.synchronizeBitmaps(133500000000000000ull));
    EXPECT_NE(log.text().find("Synchronized bitmaps to 133500000000000000"), std::string::npos);
}

TEST_F(FileChangeTrackerServiceTest, AShortOrMalformedBitmapIsNeverTrusted)
{
    // "old" holds 512 bytes of bits after a 512-byte header, which makes the 1024 expected of
    // entry.size.
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("old", 1, 100, 512), bitmap("new", 2, 200)}}});
    ASSERT_EQ(server_.start(), 0u);
    // Tracker and entry are set up once. The cases then replace the file behind them, so the entry
    // keeps saying 1024 whatever the file really holds.
    FileChangeTrackerImpl tracker;
    BitmapEntry entry;
    const char* reason = nullptr;
    ASSERT_TRUE(tracker.selectBitmap(L"D:\\vm.vhdx", entry, kFileChangeTrackerServiceLastBackup, reason));
    ASSERT_EQ(entry.size, 1024u);

    BitmapFileHeader header;
    header.bitmapId = 1;
    header.creationTime = 100;
    header.fileId = 1;
    struct Case {
        const char* what;
        std::string file;
        bool fetched;
        bool reliable;
    };
    BitmapFileHeader wrongMagic = header;
    std::copy_n("EBRx", 4, wrongMagic.magic);
    std::string overlong = bitmapFileBytes(header, 512, {3});
    // Puts 4096 into the header field at offset 64 although the whole file is 1024 bytes long, so
    // the header describes bits beyond the data fetched.
    platform::storeLe(reinterpret_cast<uint8_t*>(overlong.data()) + 64, 4096, 4);
    // A short file is still handed back, just marked unreliable; a wrong magic or an impossible
    // layout gives a null pointer. The short one has 612 bytes, header included, against the 1024
    // listed.
    const Case cases[] = {
        {"as listed", bitmapFileBytes(header, 512, {3}), true, true},
        {"fewer bytes than listed", bitmapFileBytes(header, 100, {3}), true, false},
        {"another magic", bitmapFileBytes(wrongMagic, 512, {3}), false, false},
        {"bits past the buffer", overlong, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeActivityMonitorFile("old", c.file);
        std::shared_ptr<ChangeBitmap> fetched = tracker.getChangedBlocks(L"D:\\vm.vhdx", entry);
        ASSERT_EQ(static_cast<bool>(fetched), c.fetched);
        if (!fetched)
            continue;
        // The buffer has the listed size even when fewer bytes arrived, so its size says nothing
        // about completeness; isReliable has to be asked.
        EXPECT_EQ(fetched->size(), 1024u);
        EXPECT_EQ(fetched->isReliable(), c.reliable);
        EXPECT_TRUE(fetched->isBlockSet(3));
    }
}

// The folder's files and their bytes, the socket left out.
std::map<std::string, std::string> folderState(const fs::path& folder)
{
    // The map is sorted by name, so two snapshots compare equal whatever order the directory is
    // read in.
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // The socket appears when a server starts, which may be after the first snapshot, and it
        // is not a regular file that could be read.
        if (entry.path().filename() != "rpc.sock")
            state[entry.path().filename().string()] = readFile(entry.path());
    }
    return state;
}

// Runs every tracker operation; true when each one failed with the ERROR of the peer check.
bool everyOperationIsRefused()
{
    core_testing::LogCapture log;
    FileChangeTrackerImpl tracker;
    // Filled in by hand, because selectBitmap cannot supply an entry when the service is refused.
    BitmapEntry entry{1024, 100, 1};
    const char* reason = nullptr;
    // The chain stops at the first operation that succeeds, and the later ones then do not run.
    // Both callers create C:\disk.vhdx first, so that startTracking's 0 is not due to a missing
    // file.
    bool refused = !tracker.queryTrackedFiles() &&
                   !tracker.selectBitmap(L"D:\\vm.vhdx", entry, kFileChangeTrackerServiceLastBackup, reason) &&
                   !tracker.getChangedBlocks(L"D:\\vm.vhdx", entry) &&
                   tracker.startTracking(L"C:\\disk.vhdx", nullptr, nullptr, nullptr, nullptr) == 0 &&
                   !tracker.stopTracking(L"D:\\vm.vhdx") && !tracker.deleteBitmaps(L"D:\\vm.vhdx", 0) &&
                   !tracker.synchronizeBitmaps(1);
    const std::string text = log.text();
    // Counting the messages ties the failures to the peer check: an operation failing for another
    // reason would leave the count short of 4.
    size_t lines = 0;
    for (size_t at = text.find("Failed to set AuthInfo for RPC binding: "); at != std::string::npos;
         at = text.find("Failed to set AuthInfo for RPC binding: ", at + 1))
        ++lines;
    // The cache is asked for once; the operations that bind for themselves each log their own refusal.
    return refused && lines == 4 && text.find("ERROR") != std::string::npos;
}

// A bare number is enough, since chown, setgid and setuid need no account of that id.
constexpr uid_t kOtherUser = 65534;

TEST_F(FileChangeTrackerServiceTest, AsRootAServerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 1, 100), bitmap("b", 2, 200)}}});
    std::ofstream(root_.path() / "drives/C/disk.vhdx") << std::string(8192, 'x');
    const fs::path folder = root_.path() / "activity_monitor";
    // The folder and its files go to the other user so that the server can work there without
    // root. What is left to refuse is then its identity, not its file access.
    for (const auto& entry : fs::directory_iterator(folder))
        ASSERT_EQ(::chown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    ::chmod(root_.path().c_str(), 0755);
    const auto before = folderState(folder);

    // The child reports through the pipe once start() has returned, so the parent does not call
    // the service before it is up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The group goes first: after setuid the process no longer has the right to change it.
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            ::_exit(2);
        // Created after the change of user, so that the listening process is the other user's. The
        // child leaves with _exit, which skips the fixture's teardown and the rest of the test
        // run.
        platform::ActivityMonitorServer server;
        char verdict = server.start() == 0 ? 'y' : 'n';
        if (::write(ready[1], &verdict, 1) != 1)
            ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char verdict = 0;
    // If the child ends before writing, its end of the pipe closes and read returns 0, so the test
    // fails here instead of hanging. That relies on the parent having closed its own copy of the
    // write end.
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
    ::close(ready[0]);
    // EXPECT and not ASSERT, here and in the next check: a failure must still reach the kill and
    // waitpid below, or the child would stay behind in pause().
    EXPECT_EQ(verdict, 'y');
    EXPECT_TRUE(everyOperationIsRefused());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(folderState(folder), before);
}

TEST_F(FileChangeTrackerServiceTest, AsRootAClientOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 1, 100), bitmap("b", 2, 200)}}});
    std::ofstream(root_.path() / "drives/C/disk.vhdx") << std::string(8192, 'x');
    ASSERT_EQ(server_.start(), 0u);
    const fs::path folder = root_.path() / "activity_monitor";
    // Let the other user reach the socket, so that it is the server that refuses it.
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "rpc.sock").c_str(), 0777);
    // Taken after the server has started, so the comparison at the end covers just what the
    // refused client did.
    const auto before = folderState(folder);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Here the child is the client and the server stays with root in the parent. The exit
        // status carries the result: 0 for all refused, 1 for something let through, 2 when the
        // change of user failed.
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            ::_exit(2);
        ::_exit(everyOperationIsRefused() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails the
    // first half of the condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(folderState(folder), before);
    // The server goes on serving its own users.
    EXPECT_TRUE(FileChangeTrackerImpl().queryTrackedFiles());
}

} // namespace
