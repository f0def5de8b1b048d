/*
 * Calls the functions that answer a cluster node's remote calls directly, without a network. The
 * fixture installs a scripted tracker as the process-wide one. A test sets which files fail or are
 * tracked, passes one input set per file to a handler, then reads the status and outputs from the
 * RemoteCallResult and the recorded calls from the tracker. The statuses tell a full success, a
 * partial failure and a complete failure apart.
 */
#include "hostagents/zurozira/cluster/remote/cluster_remote_calls.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap_text.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// A tracker that fails for the files it is told to and keeps one bitmap for the files it tracks.
class ScriptedTracker : public FileChangeTracker {
public:
    bool queryTrackedFiles() override { return true; }
    bool isTracked(const std::wstring& path) override { return tracked.count(path) != 0; }
    // The reason and the id are filled in whatever the path; the return value alone says whether
    // the file has a bitmap.
    bool selectBitmap(const std::wstring& path, BitmapEntry& entry, int64_t, const char*& reason) override
    {
        reason = "no bitmaps";
        entry.bitmapId = 7;
        return isTracked(path);
    }
    std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring&, const BitmapEntry&) override
    {
        // The path and the entry are ignored, so a test that sets bytes gets them back for
        // whichever file is tracked.
        return std::make_shared<ChangeBitmap>(bytes);
    }
    bool stopTracking(const std::wstring& path) override { return failing.count(path) == 0; }
    uint64_t startTracking(const std::wstring&, GUID*, uint64_t*, uint64_t*, uint32_t*) override { return 0; }
    bool deleteBitmaps(const std::wstring& path, int) override { return failing.count(path) == 0; }
    bool synchronizeBitmaps(uint64_t fileTime) override
    {
        syncedAt = fileTime;
        return syncWorks;
    }
    uint64_t startTrackingById(const std::wstring& path, const GUID& volume, const std::string& signature,
                               uint64_t fileId, uint64_t fileSize, uint32_t blockSize) override
    {
        // The call is recorded before the failure is decided, so a refused file appears in started
        // too. An empty list therefore proves that the handler never reached the tracker.
        started.push_back({path, volume.Data1, signature, fileId, fileSize, blockSize});
        // Zero means failure here, unlike in the bool methods: the case where all three files
        // return it expects the all-failed status.
        return failing.count(path) ? 0 : 1;
    }

    struct Start {
        std::wstring path;
        // Just the first field of the volume GUID, enough to show that the text was parsed.
        uint32_t volumeData1;
        std::string signature;
        uint64_t fileId, fileSize;
        uint32_t blockSize;
    };
    std::set<std::wstring> failing;
    std::set<std::wstring> tracked;
    std::vector<uint8_t> bytes;
    bool syncWorks = true;
    uint64_t syncedAt = 0;
    std::vector<Start> started;
};

class ClusterRemoteCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<ScriptedTracker>();
        // Ownership moves away on the next line, so the raw pointer is taken first. It is for
        // scripting and reading the tracker until TearDown replaces it.
        tracker_ = owned.get();
        setFileChangeTracker(std::move(owned));
    }
    void TearDown() override { setFileChangeTracker(nullptr); }

    std::vector<RemoteCallInputs> files(const std::vector<std::string>& names, const RemoteCallInputs& extra = {})
    {
        std::vector<RemoteCallInputs> sets;
        for (const std::string& name : names) {
            // Each file gets its own copy of the shared inputs, and its name is then set over any
            // "filename" among them.
            RemoteCallInputs set = extra;
            set["filename"] = name;
            sets.push_back(set);
        }
        return sets;
    }

    core_testing::LogCapture log_;
    ScriptedTracker* tracker_ = nullptr;
};

// Start, stop and delete share one scheme: 0 when no file fails, one status when some do (15, 16,
// 17) and another when none succeeds (9, 10, 11).
TEST_F(ClusterRemoteCallsTest, PerFileFunctionsAnswerAllSomeOrNoneFailed)
{
    // The values are picked to be checked below: 0000002a is 42 in hex, and the file id is the
    // largest unsigned 64-bit number, which a signed parse could not hold.
    const RemoteCallInputs start = {{"volume-guid", "0000002a-0000-0000-0000-000000000000"},
                                    {"volume-id", "0a0b"},
                                    {"file-id", "18446744073709551615"},
                                    {"file-size", "4096"},
                                    {"grain-size", "65536"}};
    struct Case {
        const char* name;
        std::function<void(const std::vector<RemoteCallInputs>&, RemoteCallResult&)> function;
        RemoteCallInputs extra;
        std::set<std::wstring> failing;
        int status;
    } cases[] = {
        {"start, none failing", handleStartTracking, start, {}, 0},
        {"start, one failing", handleStartTracking, start, {L"E:\\b.vhdx"}, 15},
        {"start, all failing", handleStartTracking, start, {L"E:\\a.vhdx", L"E:\\b.vhdx", L"E:\\c.vhdx"}, 9},
        {"stop, one failing", handleStopTracking, {}, {L"E:\\b.vhdx"}, 16},
        {"stop, all failing", handleStopTracking, {}, {L"E:\\a.vhdx", L"E:\\b.vhdx", L"E:\\c.vhdx"}, 10},
        {"delete, none failing", handleDeleteBitmap, {{"index", "1"}}, {}, 0},
        {"delete, one failing", handleDeleteBitmap, {{"index", "0"}}, {L"E:\\c.vhdx"}, 17},
        {"delete, index no number", handleDeleteBitmap, {{"index", "x"}}, {}, 11},
    };
    for (const Case& c : cases) {
        // Replaces the failing set for this case, while started keeps growing over the cases.
        // Entry 0 examined after the loop thus comes from the first case.
        tracker_->failing = c.failing;
        RemoteCallResult result;
        c.function(files({"E:\\a.vhdx", "E:\\b.vhdx", "E:\\c.vhdx"}, c.extra), result);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_TRUE(result.outputs.empty()) << c.name;
    }
    ASSERT_FALSE(tracker_->started.empty());
    EXPECT_EQ(tracker_->started[0].path, L"E:\\a.vhdx");
    EXPECT_EQ(tracker_->started[0].volumeData1, 42u);
    EXPECT_EQ(tracker_->started[0].signature, "0a0b");
    EXPECT_EQ(tracker_->started[0].fileId, UINT64_MAX);
    EXPECT_EQ(tracker_->started[0].blockSize, 65536u);

    // A set whose numbers do not read is a failed file, never a file tracked under a made-up id.
    tracker_->started.clear();
    RemoteCallResult result;
    RemoteCallInputs bad = start;
    // The text starts with digits, so a parser that stops at the first letter would take it as 12.
    // With one file in the call, its failure is a failure of all, hence 9.
    bad["file-id"] = "12abc";
    handleStartTracking(files({"E:\\a.vhdx"}, bad), result);
    EXPECT_EQ(result.status, 9);
    EXPECT_TRUE(tracker_->started.empty());
}

TEST_F(ClusterRemoteCallsTest, OldestBitmapsAreNumberedOverTheFilesThatHaveOne)
{
    // The factor 7 is odd, so each run of 256 bytes holds every byte value once: 0, 7, 14 and so
    // on, with 259 wrapping to 3 at index 37. Zero and high bytes are thereby covered in the round
    // trip through compression and base64.
    for (int i = 0; i < 4096; ++i)
        tracker_->bytes.push_back(static_cast<uint8_t>(i * 7));
    tracker_->tracked = {L"E:\\second.vhdx"};
    RemoteCallResult result;
    handleGetOldestBitmap(files({"E:\\first.vhdx", "E:\\second.vhdx"}), result);
    EXPECT_EQ(result.status, 0);
    // One name and one bitmap: the untracked first file leaves no gap, so the second file gets
    // number 0.
    ASSERT_EQ(result.outputs.size(), 2u);
    EXPECT_EQ(result.outputs["filename0"], "E:\\second.vhdx");
    std::shared_ptr<ChangeBitmap> back = decompressFromBase64(result.outputs["bitmap0"]);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<uint8_t>(back->data(), back->data() + back->size()), tracker_->bytes);

    // No file with a bitmap and no file at all give the same status, 14.
    tracker_->tracked.clear();
    RemoteCallResult none;
    handleGetOldestBitmap(files({"E:\\first.vhdx"}), none);
    EXPECT_EQ(none.status, 14);
    RemoteCallResult empty;
    handleGetOldestBitmap({}, empty);
    EXPECT_EQ(empty.status, 14);
}

TEST_F(ClusterRemoteCallsTest, SyncBitmapsAnswersTwoWhenTheFlushFails)
{
    RemoteCallResult result;
    handleSyncBitmaps({RemoteCallInputs()}, result);
    EXPECT_EQ(result.status, 0);
    // syncedAt starts at 0, so this also fails if the handler never passes a time on.
    EXPECT_GT(tracker_->syncedAt, 116444736000000000ULL);
    tracker_->syncWorks = false;
    // The result is reused, so the handler must overwrite the earlier 0.
    handleSyncBitmaps({RemoteCallInputs()}, result);
    EXPECT_EQ(result.status, 2);
}

} // namespace
