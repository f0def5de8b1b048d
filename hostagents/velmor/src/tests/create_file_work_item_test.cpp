/*
 * Checks how the create-file item opens and sizes a target and which copy mode it picks for the
 * content items. The tests build a record with dataFor(), run the item once and read its decision
 * from the record: the copy method, the allocated ranges and the blocks sampled for verification.
 * A fake change tracker, installed before each fixture test, decides what is known about changes
 * in an existing target. The state of source and target when dataFor() is called matters, because
 * the record notes there whether the target existed.
 */
#include "hostagents/velmor/src/create_file_work_item.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

namespace {

// Stands in for the change tracker with answers set by the test. It counts the queries, so a test
// can tell a decision made without the tracker from one that asked it.
class FakeTracker : public FileChangeTracker {
public:
    bool queryTrackedFiles() override
    {
        ++queries;
        return true;
    }
    bool isTracked(const std::wstring& path) override
    {
        askedPath = path;
        return tracked;
    }
    // On failure the caller gets false together with the reason text, which the item is expected
    // to pass on as its own. On success the reason is left untouched.
    bool selectBitmap(const std::wstring&, BitmapEntry&, int64_t lastBackupTime, const char*& reason) override
    {
        askedTime = lastBackupTime;
        if (selectFailure)
            reason = selectFailure;
        return selectFailure == nullptr;
    }
    // The same bitmap is handed out on each call and is null unless the test has set one.
    std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring&, const BitmapEntry&) override { return bitmap; }
    bool stopTracking(const std::wstring&) override { return true; }
    uint64_t startTracking(const std::wstring&, GUID*, uint64_t*, uint64_t*, uint32_t*) override { return 0; }
    bool deleteBitmaps(const std::wstring&, int) override { return true; }
    bool synchronizeBitmaps(uint64_t) override { return true; }

    int queries = 0;
    bool tracked = true;
    const char* selectFailure = nullptr;
    std::shared_ptr<ChangeBitmap> bitmap;
    std::wstring askedPath;
    int64_t askedTime = -1;
};

// Reads the flags of the open descriptor itself, so it reports how the file was really opened. A
// failed fcntl counts as not direct.
bool openedDirect(const File& file)
{
    int flags = ::fcntl(platform::fdFromHandle(file.handle()), F_GETFL);
    return flags != -1 && (flags & O_DIRECT) != 0;
}

class CreateFileWorkItemTest : public CopyTestFixture {
protected:
    void SetUp() override
    {
        CopyTestFixture::SetUp();
        auto owned = std::make_unique<FakeTracker>();
        // The plain pointer is taken before ownership moves away, so that tests can still set up
        // the tracker. It is valid only as long as the tracker stays installed.
        tracker = owned.get();
        setFileChangeTracker(std::move(owned));
    }

    FakeTracker* tracker = nullptr;
};

TEST_F(CreateFileWorkItemTest, NewTargetsAreCreatedDirectOnlyFromTheThreshold)
{
    options->directIoThreshold = 4096;
    struct Case {
        size_t size;
        bool direct;
        uint64_t targetSize;
    };
    // A file the item made is left empty: the content items write all of it and the metadata item sets its length.
    for (const Case& c : {Case{4095, false, 0}, Case{4096, true, 0}, Case{5000, true, 0}}) {
        SCOPED_TRACE(c.size);
        makeFile("a", patternBytes(c.size, 1));
        // Removes the target of the previous case. Otherwise the record would see an existing file
        // and take the path that sizes it.
        std::filesystem::remove(hostFile("b"));
        auto data = dataFor("a", "b");
        ASSERT_FALSE(data->existed);
        {
            CreateFileWorkItem item(data);
            item.execute();
            // The lease is declared after the item and so is released before it; both are gone
            // when the file size is checked below.
            FileLease target = data->leaseTargetFile();
            EXPECT_TRUE(target->isOpen());
            EXPECT_EQ(openedDirect(*target), c.direct);
        }
        EXPECT_EQ(std::filesystem::file_size(hostFile("b")), c.targetSize);
        EXPECT_EQ(data->copyMethod, 0) << "a new file is copied in full";
        EXPECT_TRUE(logHas("Creating file C:\\data\\b; size " + std::to_string(c.size)));
        EXPECT_TRUE(logHas("Created file C:\\data\\b; size " + std::to_string(c.size)));
        EXPECT_EQ(tracker->queries, 0) << "a new file asks no tracker";
    }
}

TEST_F(CreateFileWorkItemTest, AnExistingTargetIsSizedToTheSource)
{
    makeFile("a", patternBytes(10000, 1));
    makeFile("b", patternBytes(30000, 2));
    auto data = dataFor("a", "b");
    ASSERT_TRUE(data->existed);
    CreateFileWorkItem(data).execute();
    // The older target is longer than the source, so its last 20000 bytes must be cut off before
    // any content is written.
    EXPECT_EQ(std::filesystem::file_size(hostFile("b")), 10000u);
    EXPECT_TRUE(logHas("Sizing file C:\\data\\b; size 10000"));
    EXPECT_TRUE(logHas("Sized file C:\\data\\b; size 10000"));
}

TEST_F(CreateFileWorkItemTest, ANameThatStaysTakenFailsAfterThirtyRetriesHalfASecondApart)
{
    platform::testing::FakeClock clock;
    makeFile("a", "abc");
    auto data = dataFor("a", "b"); // the analyzer found no target
    // The name is taken only after the record was built. The record still says that there is no
    // target, so the item tries to create a new file and meets the other one.
    makeFile("b", "held by another entry");
    try {
        CreateFileWorkItem(data).execute();
        FAIL() << "no exception";
    } catch (const VL_Exc& e) {
        EXPECT_NE(std::string(e.getMessage()).find("open(ReadWrite, CreateNew) failed for C:\\data\\b"),
                  std::string::npos)
            << e.getMessage();
        // Either of the two codes is accepted for a name that already exists.
        EXPECT_TRUE(e.getErrorCode() == 80 || e.getErrorCode() == 183) << e.getErrorCode();
    }
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), 30u) << "31 attempts";
    for (auto pause : sleeps)
        EXPECT_EQ(pause.count(), 500);
}

TEST(CreateFileWorkItem, TheFolderPointStreamIsKnownByItsNameWithoutCase)
{
    // The name must follow a colon, as a stream of some file, and must end the path. A plain file
    // of that name and a stream with a further suffix are both refused.
    EXPECT_TRUE(isFolderPointStream(L"C:\\x\\f.txt:evFolderPoint.XML"));
    EXPECT_FALSE(isFolderPointStream(L"C:\\x\\EVFolderPoint.xml"));
    EXPECT_FALSE(isFolderPointStream(L"C:\\x\\f.txt:EVFolderPoint.xml.bak"));
}

TEST_F(CreateFileWorkItemTest, ASparseSourceWithoutRangeQueriesIsCopiedLowSplashOverTheWholeFile)
{
    {
        std::ofstream out(hostFile("a"), std::ios::binary);
        out << "data";
    }
    std::filesystem::resize_file(hostFile("a"), 1 << 20); // a hole to the end makes it sparse
    auto data = dataFor("a", "b");
    ASSERT_TRUE(data->sourceMetadata.isSparse());
    // Error 1 from the range query is not fatal: the item falls back to one range over the whole
    // file and picks method 1. Error 5, used further down, makes it throw.
    platform::setFault("FSCTL_QUERY_ALLOCATED_RANGES", 1);
    CreateFileWorkItem(data).execute();
    EXPECT_EQ(data->copyMethod, 1);
    EXPECT_EQ(data->allocatedRanges, (ExtentList{{0, 1 << 20}}));

    platform::clearFaults();
    auto again = dataFor("a", "c");
    CreateFileWorkItem(again).execute();
    EXPECT_EQ(again->copyMethod, 0);
    ASSERT_FALSE(again->allocatedRanges.empty());
    EXPECT_EQ(again->allocatedRanges.front().offset, 0u);
    // The last range must end before 1 MiB, which shows that the hole after the four bytes of data
    // was left out. The fallback above ended exactly at 1 MiB.
    EXPECT_LT(again->allocatedRanges.back().offset + again->allocatedRanges.back().length, uint64_t(1) << 20);

    auto failing = dataFor("a", "d");
    platform::setFault("FSCTL_QUERY_ALLOCATED_RANGES", 5);
    EXPECT_THROW(CreateFileWorkItem(failing).execute(), VL_Exc);
}

TEST_F(CreateFileWorkItemTest, AnExistingTargetsCopyModeFollowsTheJobAndTheTracker)
{
    // Describes one combination of job options and tracker answers with the expected decision.
    // Where both an option and the tracker could decide, asksTracker tells which one must come
    // first.
    struct Case {
        const char* what;
        bool restore = false;
        bool ignoreCbt = false;
        const char* ignoreReason = "";
        bool lowSplash = false;
        bool tracked = true;
        const char* selectFailure = nullptr;
        std::optional<BitmapFixture> trackerBitmap;
        std::optional<BitmapFixture> presetBitmap; // a change record already in the file's record
        int32_t copyMethod;
        const char* reason;
        const char* line; // "" for none
        bool asksTracker;
    };
    const BitmapFixture reliable{65536, 1, {0}};
    // The last value marks the bitmap as unreliable. It must then not be used for an incremental
    // copy, even though the tracker delivers it.
    const BitmapFixture unreliable{65536, 1, {0}, false};
    const Case cases[] = {
        {"restore", true, false, "", true, true, nullptr, reliable, std::nullopt, 1, "no bitmap for restore",
         "Performing low splash copy for C:\\data\\a; size 20000 (19 KiB) [no bitmap for restore]", false},
        {"ignore-cbt", false, true, "", false, true, nullptr, reliable, std::nullopt, 0, "ignore CBT specified", "",
         false},
        {"ignore-cbt reason", false, true, "previous backup did not unmap", true, true, nullptr, reliable, std::nullopt,
         1, "previous backup did not unmap", "[previous backup did not unmap]", false},
        {"not tracked", false, false, "", true, false, nullptr, std::nullopt, std::nullopt, 1, "not tracked",
         "INFO.*[not tracked]", true},
        {"bitmap too new", false, false, "", true, true, "bitmap is too new", std::nullopt, std::nullopt, 1,
         "bitmap is too new", "WARN.*[bitmap is too new]", true},
        {"unreliable, low-splash", false, false, "", true, true, nullptr, unreliable, std::nullopt, 1, "unreliable",
         "WARN.*[unreliable]", true},
        {"unreliable, full", false, false, "", false, true, nullptr, unreliable, std::nullopt, 0, "unreliable", "",
         true},
        {"unreliable record, low-splash", false, false, "", true, false, nullptr, std::nullopt, unreliable, 1,
         "not tracked", "CBT is not reliable, performing low splash copy for C:\\data\\a; size 20000 (19 KiB)", true},
        {"unreliable record, full", false, false, "", false, false, nullptr, std::nullopt, unreliable, 0, "not tracked",
         "CBT is not reliable, performing full copy for C:\\data\\a; size 20000 (19 KiB)", true},
        {"reliable", false, false, "", true, true, nullptr, reliable, std::nullopt, 2, "",
         "Performing incremental copy for C:\\data\\a; size 20000 (19 KiB); BitmapId 0x0000000000001234; grain size "
         "64k",
         true},
    };
    // Options and tracker are shared by all cases, so each pass sets every field that a case can
    // change. A new field in Case needs the same treatment, or its value carries over to the next
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        options->restore = c.restore;
        options->ignoreCbt = c.ignoreCbt;
        options->ignoreCbtReason = c.ignoreReason;
        options->lowSplash = c.lowSplash;
        tracker->queries = 0;
        tracker->tracked = c.tracked;
        tracker->selectFailure = c.selectFailure;
        tracker->bitmap = c.trackerBitmap ? makeChangeBitmap(*c.trackerBitmap) : nullptr;
        makeFile("a", patternBytes(20000, 1));
        makeFile("b", patternBytes(20000, 2));
        options->fileSet = FileSet();
        options->fileSet.addSpecifiedFile(L"a"); // a file list logs every low-splash choice
        auto data = dataFor("a", "b");
        // Puts a bitmap into the record before the item runs. Together with an untracked file, the
        // reason stays "not tracked", while the log line speaks of the unreliable bitmap.
        if (c.presetBitmap)
            data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Bitmap, makeChangeBitmap(*c.presetBitmap), {}});
        CreateFileWorkItem item(data);
        item.execute();
        EXPECT_EQ(data->copyMethod, c.copyMethod);
        EXPECT_EQ(item.copyModeReason(), c.reason);
        // Restore and ignore-cbt settle the mode before the tracker is needed, so no query may
        // have been made for those cases.
        EXPECT_EQ(tracker->queries > 0, c.asksTracker);
        const std::string text = log.text();
        std::string line = c.line;
        if (line.empty()) {
            EXPECT_EQ(text.find("Performing"), std::string::npos) << text;
        } else {
            // The ".*" is no regular expression. The text after it is searched for in the log, and
            // the text before it, the level, must appear earlier on the same line. "INFO.*[not
            // tracked]" thus needs INFO between the line's start and "[not tracked]". Without ".*"
            // the whole text is searched for.
            size_t level = line.find(".*");
            std::string tail = level == std::string::npos ? line : line.substr(level + 2);
            size_t at = text.find(tail);
            ASSERT_NE(at, std::string::npos) << text;
            if (level != std::string::npos) {
                // Finds the newline before the match, so a level printed on an earlier line cannot
                // satisfy the check. With no newline the match is on the first line, which starts
                // at 0.
                size_t lineStart = text.rfind('\n', at);
                std::string head = text.substr(lineStart == std::string::npos ? 0 : lineStart, at - lineStart);
                EXPECT_NE(head.find(line.substr(0, level)), std::string::npos) << head;
            }
        }
        // Only an incremental copy has a block map and a sample to check; both ends of the range 0
        // to 16383 are in the sample even for this small file.
        if (c.copyMethod == 2) {
            EXPECT_TRUE(data->hasBlockMap());
            EXPECT_EQ(data->randomVerifyBlocks.count(0), 1u);
            EXPECT_EQ(data->randomVerifyBlocks.count(16383), 1u);
        }
    }
}

TEST_F(CreateFileWorkItemTest, AChangeTrackedVirtualDiskIsCopiedIncrementallyWithASampleSizedByItsSize)
{
    options->rctIds = "{instance},{vm}";
    makeFile("a.vhdx", patternBytes(8192, 1));
    makeFile("b.vhdx", patternBytes(8192, 2));
    for (auto [size, count] : {std::pair<uint64_t, size_t>{uint64_t(1) << 40, 16}, {(uint64_t(1) << 41), 8}}) {
        SCOPED_TRACE(size);
        log.clear();
        auto data = dataFor("a.vhdx", "b.vhdx");
        // The sample depends on this size: 1 TiB gives 16 draws and 2 TiB gives 8. The logged size
        // comes from the entry's virtual size instead, so it is 1073741824 in both passes.
        data->sourceSize = size;
        RctDiskEntry entry;
        entry.virtualSize = uint64_t(1) << 30;
        data->rctInfo = &entry;
        // The disks are declared attached by hand, with made-up device paths. The two files
        // therefore need not be real disk images and hold only pattern bytes.
        data->useAlternatePaths = true;
        data->alternateSourcePath = "\\\\.\\PhysicalDrive3";
        data->alternateTargetPath = "\\\\.\\PhysicalDrive4";
        // Two extents of 1 MiB each make the 2 MiB in the log line; the single unmapped extent of
        // 2 MiB is reported separately.
        data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Extents, nullptr, {{0, 1 << 20}, {8 << 20, 1 << 20}}});
        data->unmapExtents = {{4 << 20, 2 << 20}};
        CreateFileWorkItem(data).execute();
        EXPECT_EQ(data->copyMethod, 2);
        EXPECT_TRUE(logHas("Performing incremental copy for C:\\data\\a.vhdx (\\\\.\\PhysicalDrive3 => "
                           "\\\\.\\PhysicalDrive4); size 1073741824 (1.00 GiB); RCT; 2 extents (2 MiB; unmap 2 MiB)"))
            << log.text();
        const std::set<uint64_t>& sample = data->randomVerifyBlocks;
        EXPECT_EQ(sample.count(0), 1u);
        EXPECT_EQ(sample.count(16383), 1u);
        EXPECT_GE(sample.size(), count);
        // The bounds of the two passes, 16 to 18 and 8 to 10, do not overlap, so a sample sized
        // for the wrong disk fails.
        EXPECT_LE(sample.size(), count + 2);
        EXPECT_EQ(std::filesystem::file_size(hostFile("b.vhdx")), 8192u) << "an attached disk is not sized";
    }
}

TEST(CreateFileWorkItem, RandomSamplesDrawDistinctBlocksAndAddTheFirstAndLast)
{
    for (uint32_t count : {16u, 8u}) {
        for (uint32_t seed : {1u, 2u, 1700000000u}) {
            std::set<uint64_t> sample = makeRandomBlockSample(count, 16383, seed);
            EXPECT_EQ(sample.count(0), 1u);
            EXPECT_EQ(sample.count(16383), 1u);
            // The first and last block are added after the draw and may have been drawn already. A
            // count of 16 therefore gives 16, 17 or 18 blocks, and fewer than 16 would mean that
            // repeated draws were lost.
            EXPECT_GE(sample.size(), count);
            EXPECT_LE(sample.size(), count + 2);
            // The upper limit is itself a valid block, so the largest number in the ordered set
            // may equal it but not pass it.
            EXPECT_LE(*sample.rbegin(), 16383u);
        }
    }
}

} // namespace
