/*
 * Follows bitmaps through the store: found on disk at start-up, loaded when pinned, updated,
 * copied, unloaded when idle and deleted. A catalogue entry (BitmapData) can exist without a
 * mapped file; a pin loads the file into the entry's Record and counts as a use until it is given
 * back. Deleting a pinned bitmap just marks its entry as discarded, and a later UnloadIdleBitmaps
 * pass removes the file. The tests watch this from both sides, through the entries and through the
 * file's bytes, where 60 is the closed-cleanly flag and 63 the unreliable flag.
 */
#include "hostagents/filterdriver/src/service/bitmap_store.h"

#include "hostagents/filterdriver/src/service/change_recording.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tests/bitmap_store_fixture.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace bitmap_store_test {

using ebr_testing::BitmapStoreTest;
using ebr_testing::kStoreFile;
using ebr_testing::kOtherFile;
using ebr_testing::kStoreVolume;
using ebr_testing::kStoreVolumeText;
using ebr_testing::Pieces;
using namespace std::chrono_literals;

TEST_F(BitmapStoreTest, StartUpFindsTheBitmapsOfEachFileFolderInListingOrderWithoutMappingThem)
{
    const uint64_t first = create();
    const uint64_t second = create();
    const uint64_t other = create(kOtherFile);
    const fs::path volume = fileFolder(kStoreFile).parent_path();
    // The decoys below get the bytes of a valid bitmap, so the scan can pass over them only
    // because of their place or folder name.
    const std::string firstBytes = readFile(fileOf(first));
    // What the scan passes over: a file in the volume folder, and folders not named by 16 hexadecimal digits (or
    // naming FileId 0 or all ones).
    writeFile(volume / "0000000000005678", firstBytes);
    for (const char* folder : {"5678", "00000000000056789", "000000000000567g", "0000000000000000", "ffffffffffffffff"})
        writeFile(volume / folder / "01d6379e51a6a00000001000", firstBytes);
    // Empties the catalogue, so that whatever is found afterwards comes from the scan of the disk.
    ebr::ClearBitmapCacheForTesting();

    logged([] { ebr::InitBitmapManager(); });

    // The listing's order, as the folder gives it.
    std::vector<uint64_t> listed;
    // Starts as invalid for the first call; the loop then hands the same handle back until the
    // listing ends.
    platform::HANDLE search = platform::INVALID_HANDLE_VALUE;
    platform::FindData entry;
    const std::wstring folder = ebr::GetCbtRoot() + L"\\" + platform::fromUtf8(kStoreVolumeText) + L"\\0000000000000abc";
    while (ebr::NextDirectoryEntry(folder, search, entry))
        listed.push_back(inodeOf(hostOf(folder + L"\\" + entry.name)));
    std::vector<uint64_t> found;
    for (auto& data : ebr::BitmapsOfFile(kStoreVolume, kStoreFile)) {
        found.push_back(data->BitmapId);
        EXPECT_EQ(data->Record, nullptr);
        // Mapping and taking into use would have cleared this flag.
        EXPECT_EQ(readFile(hostOf(data->Path))[60], 1); // still closed cleanly: not mapped
    }
    EXPECT_EQ(found, listed);
    // A folder's listing need not follow the order of creation, so the two ids are compared as
    // sorted lists.
    std::sort(found.begin(), found.end());
    std::vector<uint64_t> both{first, second};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(found, both);
    ASSERT_EQ(ebr::BitmapsOfFile(kStoreVolume, kOtherFile).size(), 1u);
    EXPECT_EQ(ebr::BitmapsOfFile(kStoreVolume, kOtherFile)[0]->BitmapId, other);
    // 0x5678 and 0x56789 are what a laxer parser would read from the decoy names.
    for (uint64_t ignored : {0x5678ull, 0x56789ull, 0ull, ~0ull})
        EXPECT_TRUE(ebr::BitmapsOfFile(kStoreVolume, ignored).empty()) << ignored;
    EXPECT_NE(log_.find("Adding bitmap FileName " + platform::toUtf8(folder) + "\\"), std::string::npos) << log_;
}

TEST_F(BitmapStoreTest, AFileShortOfItsBitsIsDiscardedAtItsFirstLookupAndDeletedByTheNextPass)
{
    const uint64_t id = create();
    const fs::path file = fileOf(id);
    // Leaves the header and 8 of the 31 bit bytes, so the size the header claims no longer fits:
    // 512 + 31 = 543 is more than 520.
    fs::resize_file(file, 520);
    EXPECT_TRUE(logged([] { return ebr::PinBitmapsForFile(kStoreVolume, kStoreFile, ebr::PinFor::Reading); }).empty());
    EXPECT_NE(log_.find("is corrupted: header(512) + bitmap size(31) > file size (520)\n"), std::string::npos);
    ASSERT_NE(dataOf(id), nullptr);
    EXPECT_TRUE(dataOf(id)->Discarded);
    EXPECT_EQ(ebr::PinBitmapById(id), nullptr); // never loaded again
    // Discarding marks the entry and leaves the file alone; the UnloadIdleBitmaps pass below
    // deletes the file and drops the entry.
    EXPECT_TRUE(fs::exists(file));

    logged([] { ebr::UnloadIdleBitmaps(); });
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(ebr::BitmapsOfFile(kStoreVolume, kStoreFile).empty());
}

TEST_F(BitmapStoreTest, ABitmapDeletedWhilePinnedStaysUntilItsPinIsGivenBack)
{
    const uint64_t kept = create();
    const uint64_t deleted = create();
    // Taken before the deletion, because fileOf finds the path through the catalogue entry, which
    // goes away with the bitmap.
    const fs::path deletedFile = fileOf(deleted);
    auto pins = logged([] { return ebr::PinBitmapsForFile(kStoreVolume, kStoreFile, ebr::PinFor::Recording); });
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0]->BitmapId, kept); // the file's order
    EXPECT_EQ(pins[1]->UseCount.load(), 1);

    // DeleteBitmapById reports through these two which file the bitmap belonged to.
    GUID volume{};
    uint64_t fileId = 0;
    logged([&] { ebr::DeleteBitmapById(deleted, volume, fileId); });
    EXPECT_EQ(volume, kStoreVolume);
    EXPECT_EQ(fileId, kStoreFile);
    EXPECT_TRUE(fs::exists(deletedFile));
    EXPECT_NE(pins[1]->Header, nullptr); // still mapped for its holder
    EXPECT_EQ(ebr::PinBitmapById(deleted), nullptr);
    auto again = logged([] { return ebr::PinBitmapsForFile(kStoreVolume, kStoreFile, ebr::PinFor::Reading); });
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->BitmapId, kept);
    // Gives back just the second lookup's pin; those in pins are still held for the passes below.
    ebr::UnpinBitmaps(again);

    // A pass while the pin is held leaves it; the first pass after it is given back deletes it.
    logged([] { ebr::UnloadIdleBitmaps(); });
    EXPECT_TRUE(fs::exists(deletedFile));
    ebr::UnpinBitmaps(pins);
    logged([] { ebr::UnloadIdleBitmaps(); });
    EXPECT_FALSE(fs::exists(deletedFile));
    // The kept bitmap was unpinned in the same call, but it is not discarded, so the pass leaves
    // its entry.
    ASSERT_EQ(ebr::BitmapsOfFile(kStoreVolume, kStoreFile).size(), 1u);

    // Deleting the last one erases the file's entry; an unknown id names nobody.
    const fs::path keptFile = fileOf(kept);
    // Nobody holds a pin on this one any more, so its file goes at once, without waiting for a
    // pass.
    logged([&] { ebr::DeleteBitmapById(kept, volume, fileId); });
    EXPECT_FALSE(fs::exists(keptFile));
    EXPECT_TRUE(ebr::BitmapsOfFile(kStoreVolume, kStoreFile).empty());
    EXPECT_TRUE(fs::exists(keptFile.parent_path())); // folders are left for the clean-up
    // volume and fileId still hold the previous answer, so the checks below prove that an unknown
    // id resets both to zero.
    ebr::DeleteBitmapById(kept, volume, fileId);
    EXPECT_EQ(volume, GUID{});
    EXPECT_EQ(fileId, 0u);
}

TEST_F(BitmapStoreTest, DeletingAFilesBitmapsLeavesPinnedOnesDiscarded)
{
    const uint64_t pinned = create();
    const uint64_t loose = create();
    const uint64_t unrelated = create(kOtherFile);
    const fs::path pinnedFile = fileOf(pinned);
    const fs::path looseFile = fileOf(loose);
    ebr::PinnedBitmap pin = logged([&] { return ebr::PinBitmapById(pinned); });
    ASSERT_NE(pin, nullptr);

    logged([] { ebr::DeleteBitmapsForFile(kStoreVolume, kStoreFile); });
    EXPECT_FALSE(fs::exists(looseFile));
    EXPECT_TRUE(fs::exists(pinnedFile));
    // The entry of the pinned bitmap has to stay, since the later pass finds the file to delete
    // through it.
    auto left = ebr::BitmapsOfFile(kStoreVolume, kStoreFile);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0]->Discarded);
    // A discarded bitmap is not handed out for recording either, so changes that arrive from now
    // on do not reach it.
    EXPECT_TRUE(ebr::PinBitmapsForFile(kStoreVolume, kStoreFile, ebr::PinFor::Recording).empty());

    ebr::UnpinBitmap(pin);
    logged([] { ebr::UnloadIdleBitmaps(); });
    EXPECT_FALSE(fs::exists(pinnedFile));
    EXPECT_TRUE(ebr::BitmapsOfFile(kStoreVolume, kStoreFile).empty());
    EXPECT_TRUE(fs::exists(fileOf(unrelated, kOtherFile)));
}

TEST_F(BitmapStoreTest, TheScannerUnloadsBitmapsIdleForTheTimeOutAndShutdownUnloadsTheRest)
{
    logged([] { ebr::InitBitmapManager(); });
    // The scanner has to be waiting on the clock before the clock is moved. The count rises by one
    // after each advance, which shows that the scanner has made its pass and waits again before
    // the results are checked.
    ASSERT_TRUE(clock_.awaitWait(10s, 1));
    const uint64_t idle = create();
    const uint64_t busy = create(kOtherFile);
    const uint64_t held = create(0x123);
    // Pinning loads the bitmap and unpinning at once leaves it loaded without a holder, which is
    // where idle time starts to count.
    for (uint64_t id : {idle, busy})
        ebr::UnpinBitmap(logged([&] { return ebr::PinBitmapById(id); }));
    ebr::PinnedBitmap pin = logged([&] { return ebr::PinBitmapById(held); });
    ASSERT_NE(pin, nullptr);

    // Half the time-out: nothing goes. Then an event on one of them restarts its time.
    clock_.advance(300s);
    ASSERT_TRUE(clock_.awaitWait(10s, 2));
    EXPECT_NE(dataOf(idle)->Record, nullptr);
    logged([] { ebr::UpdateBitmapsForFile(kOtherFile, kStoreVolume, 0, 1); });
    // The first bitmap has now gone 600 s without use, the full time-out, while the one updated in
    // between has gone 300 s.
    clock_.advance(300s);
    ASSERT_TRUE(clock_.awaitWait(10s, 3));
    EXPECT_EQ(dataOf(idle)->Record, nullptr);
    EXPECT_EQ(readFile(fileOf(idle))[60], 1); // ClosedClean
    EXPECT_NE(dataOf(busy, kOtherFile)->Record, nullptr);
    EXPECT_EQ(readFile(fileOf(busy, kOtherFile))[60], 0);
    EXPECT_NE(dataOf(held, 0x123)->Record, nullptr);

    clock_.advance(3600s);
    ASSERT_TRUE(clock_.awaitWait(10s, 4));
    EXPECT_EQ(dataOf(busy, kOtherFile)->Record, nullptr);
    EXPECT_NE(dataOf(held, 0x123)->Record, nullptr); // pinned: stays

    logged([] { ebr::ShutdownBitmapManager(); });
    EXPECT_NE(log_.find("Bitmap idle scanner thread exiting...\n"), std::string::npos) << log_;
    // Shutdown unloads a pinned bitmap too, unlike the idle scanner, and closes its file cleanly.
    EXPECT_EQ(dataOf(held, 0x123)->Record, nullptr);
    EXPECT_EQ(readFile(fileOf(held, 0x123))[60], 1);
    EXPECT_EQ(ebr::BitmapsOfFile(kStoreVolume, 0x123).size(), 1u); // entries stay
    // The pin outlives the unloading, so giving it back after the shutdown has to work.
    ebr::UnpinBitmap(pin);
}

TEST_F(BitmapStoreTest, ACopyIsTheWholeFileInPiecesOfAtMost64KiBThenAnEmptyOne)
{
    struct CopyCase {
        uint32_t bitmapSize;
        std::vector<size_t> pieces;
    };
    // The file is 512 bytes longer than its bits: 100000 makes 100512 = 65536 + 34976, and 65024
    // makes exactly 65536, which must give one full piece and no extra one before the empty end
    // piece.
    const CopyCase cases[] = {
        {0, {512, 0}},
        {100000, {65536, 34976, 0}},
        {65024, {65536, 0}},
    };
    uint64_t fileId = 0x100;
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.bitmapSize);
        const uint64_t id = create(++fileId, c.bitmapSize);
        // Sets the last bit, so the end of the copy is not just zeros: the write starts in block 8
        // * bitmapSize - 1, which is bit 7 of the last byte, 0x80. A bitmap without bits has none
        // to set.
        if (c.bitmapSize > 0)
            logged([&] { ebr::UpdateBitmapsForFile(fileId, kStoreVolume, 4096ull * (8 * c.bitmapSize - 1), 1); });
        Pieces copy;
        EXPECT_EQ(logged([&] { return ebr::CopyBitmap(id, copy.pipe()); }), 0u);
        std::vector<size_t> sizes;
        for (const std::string& piece : copy.pieces)
            sizes.push_back(piece.size());
        EXPECT_EQ(sizes, c.pieces);
        const fs::path file = fileOf(id, fileId);
        EXPECT_EQ(copy.joined(), readFile(file));
        if (c.bitmapSize > 0) {
            EXPECT_EQ(static_cast<uint8_t>(copy.joined().back()), 0x80);
        }
        EXPECT_NE(log_.find("Copied BitmapId "), std::string::npos);
        EXPECT_EQ(dataOf(id, fileId)->Record->UseCount.load(), 0); // the pin is given back
    }

    Pieces none;
    log_.clear();
    EXPECT_EQ(logged([&] { return ebr::CopyBitmap(0x7777, none.pipe()); }), 1168u);
    // Not even the empty end piece is sent, so the receiver does not mistake an unknown bitmap for
    // a finished copy.
    EXPECT_TRUE(none.pieces.empty());
    EXPECT_NE(log_.find("Failed to find BitmapId 0x0000000000007777 to copy\n"), std::string::npos) << log_;
}

TEST_F(BitmapStoreTest, BitmapsAreVerifiedSinceATimeWhenEachOfThemWas)
{
    // A file without bitmaps is not verified, not even since time 0.
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 0));
    ebr::SetVerifiedTime(kStoreVolume, kStoreFile, 500); // no entry: nothing to stamp
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 0));

    const uint64_t first = create();
    create();
    // A new bitmap starts with verified time 0, so it passes for 0 and fails for 1. The comparison
    // includes the time itself, as the checks for 100 and 101 show.
    EXPECT_TRUE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 0));
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 1));
    ebr::SetVerifiedTime(kStoreVolume, kStoreFile, 100);
    EXPECT_TRUE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 100));
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 101));
    dataOf(first)->VerifiedTime = 99; // one bitmap behind is enough to fail
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(kStoreVolume, kStoreFile, 100));
}

TEST_F(BitmapStoreTest, AChangeMissedWhileTheBitmapCannotBeLoadedMarksItUnreliableAtItsNextLoad)
{
    const uint64_t id = create();
    const fs::path file = fileOf(id);
    const std::string before = readFile(file);

    // A reader that cannot load it marks nothing.
    platform::setFault("CreateFile", 5);
    EXPECT_TRUE(logged([] { return ebr::PinBitmapsForFile(kStoreVolume, kStoreFile, ebr::PinFor::Reading); }).empty());
    platform::clearFaults();
    auto read = logged([] { return ebr::PinBitmapsForFile(kStoreVolume, kStoreFile, ebr::PinFor::Reading); });
    ASSERT_EQ(read.size(), 1u);
    ebr::UnpinBitmaps(read);
    // A read that failed lost no change, so the load after it leaves the unreliable flag clear.
    EXPECT_EQ(readFile(file)[63], 0);
    logged([] {
        ebr::ShutdownBitmapManager(); // unloaded: the next lookup loads it again
    });

    // A write that cannot be recorded.
    platform::setFault("CreateFile", 5);
    log_.clear();
    // The file cannot be opened, so neither the bit nor the unreliable mark can be written. The
    // loss is remembered in memory, in the entry's MissedChanges, until a load succeeds.
    logged([] { ebr::UpdateBitmapsForFile(kStoreFile, kStoreVolume, 0, 4096); });
    platform::clearFaults();
    EXPECT_NE(log_.find("Failed to open bitmap "), std::string::npos) << log_;
    EXPECT_NE(log_.find("; 0 bitmaps updated\n"), std::string::npos) << log_;
    EXPECT_EQ(readFile(file).substr(512), before.substr(512)); // no bit
    EXPECT_EQ(readFile(file)[63], 0);

    // The next successful load, by whatever lookup, says so at WARN; a copy shows it.
    ebr::SetLevelMask(1u << ebr::kBitmapWarn);
    log_.clear();
    Pieces copy;
    // The copy loads the bitmap through a pin of its own, and the mark is written before the bytes
    // are read, so the copied header already carries it.
    EXPECT_EQ(logged([&] { return ebr::CopyBitmap(id, copy.pipe()); }), 0u);
    // Room for 0x, 16 digits and the closing zero: 2 + 16 + 1 = 19.
    char idText[19];
    std::snprintf(idText, sizeof idText, "0x%016llx", static_cast<unsigned long long>(id));
    EXPECT_EQ(log_, std::string("Marking BitmapId ") + idText + " for Volume " + kStoreVolumeText +
                        ", FileId 0x0000000000000abc unreliable because changes arrived while it could not be "
                        "loaded\n");
    ASSERT_GT(copy.joined().size(), 63u);
    EXPECT_EQ(copy.joined()[63], 1);
    EXPECT_EQ(readFile(file)[63], 1);
    // Cleared once the mark is in the file; from then on byte 63 carries the fact and a later load
    // has nothing to report.
    EXPECT_FALSE(dataOf(id)->MissedChanges); // said once
}

} // namespace bitmap_store_test
