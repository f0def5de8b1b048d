/*
 * Checks how a file change tracker finds, picks and fetches bitmaps from an activity monitor
 * server that the fixture starts. Tests write bitmap files and the list of tracked files; the
 * tracker loads that list once, selectBitmap() chooses an entry from it, loading it first if need
 * be, and getChangedBlocks() fetches the bitmap the entry names. Both the loaded list and a failed
 * connection last as long as the tracker, so a test that wants a new view of the server makes a
 * new tracker.
 */
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"

#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using platform::testing::bitmapFileBytes;
using platform::testing::BitmapFileHeader;
using platform::testing::writeActivityMonitorFile;
using platform::testing::writeTrackedFiles;

namespace {

// Seconds since 1970 as a FILETIME.
uint64_t fileTimeOf(int64_t seconds) { return (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull; }

// In Unix seconds, as selectBitmap() takes it, whereas bitmap creation times are FILETIME ticks;
// fileTimeOf() converts between the two.
constexpr int64_t kLastBackup = 1700000000;

class FileChangeTrackerImplTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Faults are shared by all tests, so one left behind could make the server fail to start.
        platform::clearFaults();
        ASSERT_EQ(server_.start(), 0u);
    }
    void TearDown() override
    {
        server_.stop();
        platform::clearFaults();
    }

    // A bitmap file of that id and creation time with blocks 1 and 2 set.
    static std::string bitmap(const std::string& name, uint64_t id, uint64_t created)
    {
        BitmapFileHeader header;
        header.bitmapId = id;
        header.creationTime = created;
        writeActivityMonitorFile(name, bitmapFileBytes(header, 16, {1, 2}));
        return name;
    }

    core_testing::TempPlatformRoot root_{"change-tracker"};
    platform::ActivityMonitorServer server_;
};

// A file needs bitmaps of at least two different creation times, or it has no active one. The
// oldest is then taken, provided it is not newer than the last backup. two.vhdx gives id 4,
// created before id 5 though listed after it; exact.vhdx shows that a bitmap created in the very
// second of the backup still counts.
TEST_F(FileChangeTrackerImplTest, SelectsTheOldestOfSeveralBitmapsOrSaysWhyNot)
{
    const uint64_t before = fileTimeOf(kLastBackup - 3600), after = fileTimeOf(kLastBackup + 3600);
    // At 100 bytes this is shorter than a bitmap's header, so damaged.vhdx is left with one usable
    // bitmap and is refused like one.vhdx.
    writeActivityMonitorFile("short", std::string(100, '\0'));
    writeTrackedFiles({
        {"D:\\none.vhdx", {}},
        {"D:\\one.vhdx", {bitmap("o1", 1, before)}},
        {"D:\\new.vhdx", {bitmap("n1", 2, after), bitmap("n2", 3, after + 1)}},
        {"\\\\?\\D:\\two.vhdx", {bitmap("t2", 5, before + 1), bitmap("t1", 4, before)}},
        {"D:\\same.vhdx", {bitmap("s1", 6, before), bitmap("s2", 7, before)}}, // one creation time: one bitmap
        {"D:\\damaged.vhdx", {bitmap("d1", 8, before), "short"}},
        {"D:\\exact.vhdx", {bitmap("e1", 9, fileTimeOf(kLastBackup)), bitmap("e2", 10, after)}},
    });
    struct Case {
        const wchar_t* path;
        const char* reason; // null: selected
        uint64_t id;
    };
    const Case cases[] = {
        {L"D:\\none.vhdx", "no bitmaps", 0},
        {L"D:\\untracked.vhdx", "no bitmaps", 0},
        {L"D:\\one.vhdx", "no active bitmaps", 0},
        {L"D:\\new.vhdx", "bitmap is too new", 0},
        {L"d:\\TWO.vhdx", nullptr, 4}, // prefix dropped, case ignored, the oldest
        {L"D:\\same.vhdx", "no active bitmaps", 0},
        {L"D:\\damaged.vhdx", "no active bitmaps", 0},
        {L"D:\\exact.vhdx", nullptr, 9},
        {L"\\\\?\\D:\\exact.vhdx", nullptr, 9}, // the engine's long-path form names the same file
    };
    FileChangeTrackerImpl tracker;
    ASSERT_TRUE(tracker.queryTrackedFiles());
    for (const Case& c : cases) {
        // Narrowing character by character works because the paths are plain ASCII.
        SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
        BitmapEntry entry;
        const char* reason = nullptr;
        bool selected = tracker.selectBitmap(c.path, entry, kLastBackup, reason);
        if (c.reason) {
            EXPECT_FALSE(selected);
            EXPECT_STREQ(reason, c.reason);
        } else {
            ASSERT_TRUE(selected);
            EXPECT_EQ(entry.bitmapId, c.id);
            // 512 bytes of header and the 16 bytes of bits that bitmap() writes.
            EXPECT_EQ(entry.size, 528u);
        }
    }
    EXPECT_TRUE(tracker.isTracked(L"D:\\TWO.VHDX"));
    EXPECT_TRUE(tracker.isTracked(L"\\\\?\\d:\\two.vhdx"));
    EXPECT_FALSE(tracker.isTracked(L"D:\\untracked.vhdx"));
}

TEST_F(FileChangeTrackerImplTest, FetchesTheWholeBitmapAndCountsItsBits)
{
    // Creation times of 100 and 200 ticks lie far before the last backup. Two bitmaps are needed
    // for one to be selectable, and the older, id 21, is the one expected below.
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 21, 100), bitmap("b", 22, 200)}}});
    FileChangeTrackerImpl tracker;
    BitmapEntry entry;
    const char* reason = nullptr;
    ASSERT_TRUE(tracker.selectBitmap(L"D:\\vm.vhdx", entry, kLastBackup, reason));
    std::shared_ptr<ChangeBitmap> changes = tracker.getChangedBlocks(L"D:\\vm.vhdx", entry);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->bitmapId(), 21u);
    EXPECT_EQ(changes->size(), 528u);
    EXPECT_EQ(countBitmapBits(*changes), 2u);

    BitmapEntry gone = entry;
    // No bitmap has this id, and the fetch answers with null.
    gone.bitmapId = 99;
    EXPECT_FALSE(tracker.getChangedBlocks(L"D:\\vm.vhdx", gone));
    // The file shrank to nothing readable since it was listed: no bitmap, not a damaged one.
    writeActivityMonitorFile("a", std::string(10, '\0'));
    EXPECT_FALSE(tracker.getChangedBlocks(L"D:\\vm.vhdx", entry));
}

TEST_F(FileChangeTrackerImplTest, StoppedFilesAreNoLongerTracked)
{
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 1, 100)}}});
    FileChangeTrackerImpl tracker;
    ASSERT_TRUE(tracker.queryTrackedFiles());
    ASSERT_TRUE(tracker.isTracked(L"D:\\vm.vhdx"));
    // The long-path form and other capitals name the same file here too, and the tracker's own
    // list is updated at once.
    EXPECT_TRUE(tracker.stopTracking(L"\\\\?\\D:\\VM.vhdx"));
    EXPECT_FALSE(tracker.isTracked(L"D:\\vm.vhdx"));
    EXPECT_FALSE(tracker.stopTracking(L"D:\\vm.vhdx")); // the service no longer knows it
    FileChangeTrackerImpl next;                         // the next backup's tracker
    ASSERT_TRUE(next.queryTrackedFiles());
    EXPECT_FALSE(next.isTracked(L"D:\\vm.vhdx"));
}

TEST_F(FileChangeTrackerImplTest, AnUnreachableServiceFailsEverythingForTheTrackersLife)
{
    // The server is down before the tracker first needs it. The tracker remembers that failure, so
    // neither the list written below nor the restarted server changes its answers.
    server_.stop();
    FileChangeTrackerImpl tracker;
    BitmapEntry entry;
    const char* reason = nullptr;
    EXPECT_FALSE(tracker.queryTrackedFiles());
    EXPECT_FALSE(tracker.selectBitmap(L"D:\\vm.vhdx", entry, kLastBackup, reason));
    // Reason stays null when the service could not be reached, which sets this case apart from a
    // file that has no usable bitmap.
    EXPECT_EQ(reason, nullptr);
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 1, 100), bitmap("b", 2, 200)}}});
    EXPECT_FALSE(tracker.queryTrackedFiles()); // not asked again
    EXPECT_FALSE(tracker.getChangedBlocks(L"D:\\vm.vhdx", entry));
    ASSERT_EQ(server_.start(), 0u);
    EXPECT_FALSE(tracker.queryTrackedFiles());
    EXPECT_TRUE(FileChangeTrackerImpl().queryTrackedFiles()); // a new tracker binds
}

TEST_F(FileChangeTrackerImplTest, AFailedListingLeavesAnEmptyCacheMarkedLoaded)
{
    writeTrackedFiles({{"D:\\vm.vhdx", {bitmap("a", 1, 100), bitmap("b", 2, 200)}}});
    // The listing fails although the service was reached, so queryTrackedFiles() still gives true.
    // The list stays empty and counts as loaded, so the file remains unknown to this tracker.
    platform::setFault("ListFiles", 5, 1);
    FileChangeTrackerImpl tracker;
    EXPECT_TRUE(tracker.queryTrackedFiles());
    EXPECT_FALSE(tracker.isTracked(L"D:\\vm.vhdx"));
    EXPECT_TRUE(tracker.queryTrackedFiles()); // filled once, also when the listing ended early
    EXPECT_FALSE(tracker.isTracked(L"D:\\vm.vhdx"));
}

} // namespace
