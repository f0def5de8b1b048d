/*
 * Checks how reported writes, size changes and unreported changes end up in the bitmap files on
 * disk. A typical test creates a bitmap for a file id, moves the test clock on, calls an update
 * function inside logged(), and then reads the bitmap file back to compare its bits, flags and
 * time stamp. The log text gathered in log_ is checked as well, often for how many times a line
 * appears. The last test drops the single-threaded setting and runs writers against copies and
 * deletes of bitmaps of the same file.
 */
#include "hostagents/filterdriver/src/service/change_recording.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tests/bitmap_store_fixture.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace change_recording_test {

using ebr_testing::BitmapStoreTest;
using ebr_testing::kStoreFile;
using ebr_testing::kStoreVolume;
using ebr_testing::Pieces;
using ebr_testing::bitRange;
using ebr_testing::setBits;
using namespace std::chrono_literals;

// Copies the bytes out because a header field inside a string has no guaranteed alignment. The
// caller must make sure that eight bytes exist from the offset on.
uint64_t u64At(const std::string& bytes, size_t offset)
{
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(EbrSetBitsTest, SetsRunsClampedToTheBitmapAndNothingBeyond)
{
    struct SetCase {
        uint32_t start;
        uint32_t count;
        uint8_t bytes[4]; // the fourth byte lies past the 20-bit bitmap
    };
    // Bits count from the lowest bit of the first byte. A start of 3 and a count of 14 cover bits
    // 3 to 16: the top five bits of byte 0 (0xF8), all of byte 1, and the lowest bit of byte 2.
    const SetCase cases[] = {
        {3, 14, {0xF8, 0xFF, 0x01, 0}},
        {10, 3, {0, 0x1C, 0, 0}},
        {0, 8, {0xFF, 0, 0, 0}},
        {7, 2, {0x80, 0x01, 0, 0}},
        {0, 20, {0xFF, 0xFF, 0x0F, 0}},
        {16, 100, {0, 0, 0x0F, 0}}, // clamped
        {19, 0xFFFFFFFF, {0, 0, 0x08, 0}}, // no wrap-around
        {20, 5, {0, 0, 0, 0}},
        {21, 1, {0, 0, 0, 0}},
        {5, 0, {0, 0, 0, 0}},
    };
    ebr::SetLevelMask(0); // its trace lines
    for (const SetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ", " << c.count);
        // The bitmap reads this memory as 32-bit words, hence the alignment.
        alignas(4) uint8_t buffer[4] = {};
        platform::RTL_BITMAP bitmap{20, reinterpret_cast<uint32_t*>(buffer)};
        ebr::EbrSetBits(&bitmap, c.start, c.count);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4));
    }
    // Bits already set stay set.
    alignas(4) uint8_t buffer[4] = {0x01, 0, 0, 0};
    platform::RTL_BITMAP bitmap{20, reinterpret_cast<uint32_t*>(buffer)};
    ebr::EbrSetBits(&bitmap, 4, 1);
    // Bit 0 was set and bit 4 joins it: 0x01 | 0x10 = 0x11.
    EXPECT_EQ(buffer[0], 0x11);
    ebr::ResetServiceSettings();
}

class ChangeRecordingTest : public BitmapStoreTest {
protected:
    // A fresh bitmap of a file of its own (a 1,000,000-byte file: 245 blocks of 4096 bytes, 248 bits), loaded.
    uint64_t loadedBitmap()
    {
        // A new file id for each call keeps earlier bitmaps out of the next update, which is why
        // the write test can expect exactly one bitmap updated.
        ++fileId_;
        const uint64_t id = create(fileId_);
        // The pin loads the bitmap, and it is released at once so that the test holds nothing
        // while updates run.
        ebr::UnpinBitmap(logged([&] { return ebr::PinBitmapById(id); }));
        clock_.advance(1s); // events stamp a later time than the load
        return id;
    }
    // Builds the path from the current fileId_, so it fits only bitmaps created since that id was
    // last raised.
    std::string bytesOf(uint64_t id) { return readFile(fileOf(id, fileId_)); }

    uint64_t fileId_ = 0x5000;
};

TEST_F(ChangeRecordingTest, AWriteSetsTheBitsOfTheBlocksItTouches)
{
    struct WriteCase {
        uint64_t offset;
        uint32_t length;
        std::set<uint32_t> bits;
        bool sizeChanged;
    };
    // The touched blocks run from the start rounded down to the end rounded up. Offset 41060 with
    // length 12288 ends before byte 53348, inside block 13, so bits 10 to 13 are set. The same
    // rule explains the empty writes: at 8192 both ends give block 2 and nothing is set, while
    // 8193 rounds to 2 and 3 and sets bit 2.
    const WriteCase cases[] = {
        {5, 1, {0}, false},
        {4095, 2, {0, 1}, false},
        {8192, 0, {}, false},
        {8193, 0, {2}, false},
        {4096ull * 10 + 100, 4096 * 3, {10, 11, 12, 13}, false},
        {4096ull * 247, 4096, {247}, false},              // the last bit, up to the end
        {4096ull * 248, 0, {}, false},                    // nothing, at the end
        {4096ull * 246, 4096 * 4, {246, 247}, true},      // past the end: what fits, and the flag
        {4096ull * 248, 1, {}, true},                     // starts past the end
        {4096ull * 0x100000000ull, 1, {}, true},          // a block number beyond 32 bits
        {UINT64_MAX - 10, 4096, {}, true},                // near the top of the range: no wrap-around
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
        const uint64_t id = loadedBitmap();
        // The test clock stands still during the call, so the stamp can be compared for equality.
        const uint64_t now = platform::getSystemTimeAsFileTime();
        log_.clear();
        logged([&] { ebr::UpdateBitmapsForFile(fileId_, kStoreVolume, c.offset, c.length); });
        // Header offsets used throughout these tests: 48 holds the time of the last change, 62 the
        // size-changed flag, 63 the unreliable flag and 72 the file size at creation.
        const std::string bytes = bytesOf(id);
        EXPECT_EQ(setBits(bytes), c.bits);
        EXPECT_EQ(bytes[62], c.sizeChanged ? 1 : 0);
        EXPECT_EQ(bytes[63], 0);
        EXPECT_EQ(u64At(bytes, 48), now); // stamped, whatever it set
        EXPECT_NE(log_.find(" bitmaps updated\n"), std::string::npos);
        EXPECT_NE(log_.find("length " + std::to_string(c.length) + "; 1 bitmaps updated\n"), std::string::npos) << log_;
    }
}

TEST_F(ChangeRecordingTest, ASizeChangeMarksTheFileResizedAndAShrinkTheBlocksFromTheNewEndOn)
{
    struct SizeCase {
        uint64_t newSize;
        std::set<uint32_t> bits;
        bool sizeChanged;
    };
    // A shrink to 500000 bytes ends inside block 122 (500000 / 4096 is about 122.07), so that
    // partly cut block is marked too. Growth sets only the flag, and an unchanged size leaves even
    // the stamp alone.
    const SizeCase cases[] = {
        {500000, bitRange(122, 247), true},
        {2000000, {}, true},
        {1000000, {}, false},
        {0, bitRange(0, 247), true},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.newSize);
        const uint64_t id = loadedBitmap();
        const uint64_t loadedAt = u64At(bytesOf(id), 48);
        logged([&] { ebr::UpdateBitmapsForSizeChange(fileId_, kStoreVolume, c.newSize); });
        const std::string bytes = bytesOf(id);
        EXPECT_EQ(setBits(bytes), c.bits);
        EXPECT_EQ(bytes[62], c.sizeChanged ? 1 : 0);
        EXPECT_EQ(u64At(bytes, 48), c.sizeChanged ? platform::getSystemTimeAsFileTime() : loadedAt);
        EXPECT_EQ(u64At(bytes, 72), 1000000u); // the size at creation stays the reference
    }
}

TEST_F(ChangeRecordingTest, UnreportedChangesMarkEveryBitmapOfTheFileAndLogOncePerBitmap)
{
    ++fileId_;
    const uint64_t first = create(fileId_);
    // A different block size gives the same file a second bitmap.
    const uint64_t second = create(fileId_, 10, 65536);
    // The second one was already unreliable.
    std::string bytes = bytesOf(second);
    bytes[63] = 1;
    writeFile(fileOf(second, fileId_), bytes);
    clock_.advance(1s);

    log_.clear();
    logged([&] { ebr::MarkUntrackedChanges(fileId_, kStoreVolume); });
    // Both bitmaps get the new stamp, although only the one whose flag was still clear is logged.
    for (uint64_t id : {first, second}) {
        EXPECT_EQ(bytesOf(id)[63], 1);
        EXPECT_EQ(u64At(bytesOf(id), 48), platform::getSystemTimeAsFileTime());
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "Filter driver indicated unreported changes for Volume %s, FileId 0x%016llx, BitmapId 0x%016llx\n",
                  ebr_testing::kStoreVolumeText.c_str(), static_cast<unsigned long long>(fileId_),
                  static_cast<unsigned long long>(first));
    EXPECT_NE(log_.find(line), std::string::npos) << log_;
    // The first and last match being the same position means the line occurs exactly once.
    EXPECT_EQ(log_.find("Filter driver indicated"), log_.rfind("Filter driver indicated")) << log_;

    log_.clear();
    logged([&] { ebr::MarkUntrackedChanges(fileId_, kStoreVolume); });
    EXPECT_EQ(log_.find("Filter driver indicated"), std::string::npos) << log_;
}

TEST_F(ChangeRecordingTest, ABitmapWithoutABlockSizeIsOnlyMarkedUnreliable)
{
    // A damaged file: BlockSize 0 in the header, and a name that does not parse, so that it loads all the same.
    ++fileId_;
    const uint64_t created = create(fileId_);
    const fs::path file = fileOf(created, fileId_);
    std::string bytes = readFile(file);
    // Bytes 56 to 59 of the header hold the block size.
    std::memset(bytes.data() + 56, 0, 4);
    const fs::path damaged = file.parent_path() / "damaged";
    fs::remove(file);
    writeFile(damaged, bytes);
    // The cache still knows the bitmap under its old path; it has to forget that before the
    // damaged file is added under its own inode.
    ebr::ClearBitmapCacheForTesting();
    const std::wstring path = ebr::GetCbtRoot() + L"\\" + platform::fromUtf8(ebr_testing::kStoreVolumeText) +
                              L"\\" + platform::fromUtf8(fileFolder(fileId_).filename().string()) + L"\\damaged";
    ASSERT_EQ(hostOf(path), damaged);
    ebr::AddBitmap(kStoreVolume, fileId_, inodeOf(damaged), path);
    // Loading happens here, ahead of the clock step and the saved stamp, so that a stamp written
    // by the later updates would show as a difference.
    auto pins = logged([&] { return ebr::PinBitmapsForFile(kStoreVolume, fileId_, ebr::PinFor::Reading); });
    ASSERT_EQ(pins.size(), 1u) << log_;
    ebr::UnpinBitmaps(pins);
    clock_.advance(1s);
    const uint64_t loadedAt = u64At(readFile(damaged), 48);

    log_.clear();
    // The first call finds no block size and marks the bitmap unreliable. The two after it must
    // add no second log line, and even the shrink to 10 bytes must leave the size flag, the bits
    // and the stamp as they were.
    logged([&] {
        ebr::UpdateBitmapsForFile(fileId_, kStoreVolume, 8192, 100);
        ebr::UpdateBitmapsForSizeChange(fileId_, kStoreVolume, 10);
        ebr::UpdateBitmapsForFile(fileId_, kStoreVolume, 0, 1);
    });
    const std::string after = readFile(damaged);
    EXPECT_EQ(after[63], 1);
    EXPECT_EQ(after[62], 0);
    EXPECT_TRUE(setBits(after).empty());
    EXPECT_EQ(u64At(after, 48), loadedAt);
    EXPECT_NE(log_.find("has no block size: marking it unreliable\n"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("has no block size"), log_.rfind("has no block size")) << log_;
}

TEST_F(ChangeRecordingTest, ConcurrentWritersLeaveTheUnionOfTheirBitsWhileCopiesAndDeletesRun)
{
    ++fileId_;
    const uint64_t kept = create(fileId_, 64); // 512 bits
    std::set<uint32_t> expected;
    // Thread t writes runs of 5 blocks starting at every block 3k + t: its runs overlap the others' in every byte.
    auto writer = [&](uint32_t t) {
        // The offset moves in by t bytes and the length loses 2t, so a run starts and ends off the
        // block borders yet still touches five blocks. For t = 3 and start = 3 it covers bytes
        // 12291 to 32764, which are blocks 3 to 7.
        for (uint32_t start = t; start < 600; start += 3)
            ebr::UpdateBitmapsForFile(fileId_, kStoreVolume, 4096ull * start + t, 4096 * 5 - 2 * t);
    };
    // Computes the union without the service, cut off at the bitmap's 512 bits while the runs go
    // on to block 600 and beyond.
    for (uint32_t t = 0; t < 4; ++t)
        for (uint32_t start = t; start < 600; start += 3)
            for (uint32_t bit = start; bit < start + 5 && bit < 512; ++bit)
                expected.insert(bit);

    ebr::SetLevelMask(0); // thousands of lines otherwise
    std::atomic<bool> copiesFailed{false};
    std::thread copier([&] {
        for (uint32_t i = 0; i < 40; ++i) {
            uint64_t extra = 0;
            // Same instant, a block size of its own: a name of its own.
            if (!ebr::CreateNewBitmap(kStoreVolume, fileId_, 16, 8192 + 512 * i, 1000000, &extra))
                copiesFailed = true;
            Pieces copy;
            // A copy taken while writers are active may hold any mix of their bits, so only its
            // size is checked: a 512-byte header plus 64 bytes of bits.
            if (ebr::CopyBitmap(kept, copy.pipe()) != 0 || copy.joined().size() != 576)
                copiesFailed = true;
            GUID volume{};
            uint64_t fileId = 0;
            // Deleting hands back the file the bitmap belonged to, which shows that the right
            // entry was found.
            ebr::DeleteBitmapById(extra, volume, fileId);
            if (fileId != fileId_)
                copiesFailed = true;
        }
    });
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < 4; ++t)
        writers.emplace_back(writer, t);
    for (std::thread& thread : writers)
        thread.join();
    // The copier must have ended before its flag is read and before the idle bitmaps are unloaded.
    copier.join();
    EXPECT_FALSE(copiesFailed);

    ebr::UnloadIdleBitmaps(); // deletes the extra bitmaps a writer held when they were deleted
    auto left = ebr::BitmapsOfFile(kStoreVolume, fileId_);
    // Only the first bitmap may remain, both in the service's list and, as counted below, as a
    // file in the folder.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->BitmapId, kept);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fileFolder(fileId_)))
        ++files;
    EXPECT_EQ(files, 1u);
    const std::string bytes = bytesOf(kept);
    EXPECT_EQ(setBits(bytes), expected);
    EXPECT_EQ(bytes[62], 1); // the runs past block 511
    Pieces copy;
    // With all threads joined nothing changes the bitmap, so now the copy has to match the file
    // byte for byte.
    ASSERT_EQ(ebr::CopyBitmap(kept, copy.pipe()), 0u);
    EXPECT_EQ(copy.joined(), readFile(fileOf(kept, fileId_)));
}

} // namespace change_recording_test
