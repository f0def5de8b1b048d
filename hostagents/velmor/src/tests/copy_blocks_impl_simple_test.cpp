/*
 * Runs the full, low-splash and incremental copies of CopyBlocksImplSimple over small files and
 * compares the resulting target, byte for byte, with one computed in the test. A test calls
 * prepare() to make both files, their record and the open leases, then copier() for a strategy,
 * and gives the copy method the same range as the constructor. Counters in the record start anew
 * with each prepare(), but the job statistics, options and log are shared by all rounds of a loop
 * and are reset where a check depends on them.
 */
#include "hostagents/velmor/src/copy_blocks_impl_simple.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace {

// The size in which the strategy reads and writes, 524288 bytes. Expected counts and log texts
// below are worked out from it, so it has to match the strategy.
constexpr uint64_t kPiece = 512 * 1024;

// Holds the record and the two leases that a test hands to the strategy. They are replaced by each
// prepare(), so references to the earlier files must not be kept across it.
class CopyBlocksImplSimpleTest : public CopyTestFixture {
protected:
    // The record of C:\data\a copied to C:\data\b (both made first) with both sides leased and open.
    void prepare(const std::string& source, const std::string& target, uint32_t targetFlags = 0)
    {
        makeFile("a", source);
        makeFile("b", target);
        data = dataFor("a", "b");
        sourceFile = data->leaseSourceFile();
        targetFile = data->leaseTargetFile();
        // The lease hands out a target that is already open, so other flags take effect only after
        // closing and opening it again. The open keeps the existing content.
        if (targetFlags) {
            targetFile->close();
            ASSERT_TRUE(targetFile->open(File::kWrite, File::kOpenExisting, targetFlags));
        }
    }
    std::unique_ptr<CopyBlocksImplSimple> copier(uint64_t offset, uint64_t length)
    {
        return std::make_unique<CopyBlocksImplSimple>(data, offset, length);
    }
    // The expected target: the old one with [offset, offset + length) taken from the source.
    static std::string spliced(std::string target, const std::string& source, uint64_t offset, uint64_t length)
    {
        // The range must lie inside the source: substr() would return fewer bytes past its end,
        // and replace() would then shorten the target. Callers clip the length first.
        target.replace(offset, length, source.substr(offset, length));
        return target;
    }

    // Declared before the leases, so that the leases are destroyed first.
    std::shared_ptr<WorkItemData> data;
    FileLease sourceFile;
    FileLease targetFile;
};

TEST_F(CopyBlocksImplSimpleTest, FullCopiesLeaveTheRangeEqualAndStopQuietlyAtTheEndOfALiveSource)
{
    struct Case {
        const char* what;
        size_t size;
        uint64_t offset;
        uint64_t length;
    };
    // The second case ends in a piece of 123 bytes, the third must leave the pieces before and
    // after its range alone, and the last asks for 1048576 bytes of a 5000-byte file.
    const Case cases[] = {
        {"small file", 5000, 0, 5000},
        {"three pieces", 3 * kPiece + 123, 0, 3 * kPiece + 123},
        {"a range inside", 3 * kPiece, kPiece, kPiece},
        {"source ends inside the range", 5000, 0, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const std::string source = patternBytes(c.size, 1);
        const std::string target = patternBytes(c.size, 2);
        prepare(source, target);
        // The statistics belong to the whole job and would otherwise add up over the cases.
        statistics->copiedBytes = 0;
        statistics->examinedBytes = 0;
        copier(c.offset, c.length)->CopyFull(*sourceFile, *targetFile, c.offset, c.length, true);
        // For the last case this is min(1048576, 5000 - 0) = 5000; for the range inside it is
        // min(524288, 1048576) = 524288.
        const uint64_t copied = std::min<uint64_t>(c.length, c.size - c.offset);
        EXPECT_EQ(hostContent("b"), spliced(target, source, c.offset, copied));
        EXPECT_EQ(data->bytesCopied.load(), copied);
        EXPECT_EQ(statistics->copiedBytes.load(), copied);
        EXPECT_EQ(statistics->examinedBytes.load(), copied);
        // The log names the range asked for, not the bytes copied: the last case reports 0 -
        // 1048576 although only 5000 bytes were there.
        EXPECT_TRUE(logHas("Completed copying C:\\data\\a, byte range " + std::to_string(c.offset) + " - " +
                           std::to_string(c.offset + c.length)));
    }
}

TEST_F(CopyBlocksImplSimpleTest, ADirectTargetGetsWholeBlocksWhoseTailIsZerosNotAnEarlierPiece)
{
    const std::string source = patternBytes(kPiece + 100, 3);
    // The kernel copies the bytes as they are, through the cache, whatever the files were opened with.
    prepare(source, "", File::kUnbuffered);
    copier(0, source.size())->CopyFull(*sourceFile, *targetFile, 0, source.size(), true);
    EXPECT_EQ(hostContent("b"), source);
    EXPECT_EQ(data->bytesCopied.load(), source.size());

    // Where it cannot, the pieces go through the buffer with direct writes.
    platform::setFault("CopyFileRange", platform::ERROR_NOT_SUPPORTED);
    prepare(source, "", File::kUnbuffered);
    copier(0, source.size())->CopyFull(*sourceFile, *targetFile, 0, source.size(), true);
    platform::clearFaults();
    // The source has 524288 + 100 bytes. The last 100 become a 4096-byte write, so the file ends
    // at 528384.
    const std::string written = hostContent("b");
    ASSERT_EQ(written.size(), kPiece + 4096) << "the last piece is rounded up to a whole block";
    EXPECT_EQ(written.substr(0, source.size()), source);
    // The 3996 bytes after the data must be zeros. Without clearing, a reused buffer would put
    // bytes of the first piece there.
    EXPECT_EQ(written.substr(source.size()), std::string(4096 - 100, '\0'));
    EXPECT_EQ(data->bytesCopied.load(), source.size()) << "the rounding is not counted";
}

TEST_F(CopyBlocksImplSimpleTest, LowSplashWritesOnlyThePiecesThatDiffer)
{
    const std::string source = patternBytes(3 * kPiece, 4);
    std::string target = source;
    // Changes one byte at offset 524305, in the second of three pieces. That is enough to have the
    // whole piece written again, but not its neighbours.
    target[kPiece + 17] ^= 0x5a;
    prepare(source, target);
    copier(0, source.size())->CopyLowSplash(*sourceFile, *targetFile, 0, source.size());
    EXPECT_EQ(hostContent("b"), source);
    EXPECT_EQ(statistics->targetWrites.count.load(), 1u);
    EXPECT_EQ(data->bytesCopied.load(), kPiece);
    EXPECT_EQ(statistics->copiedBytes.load(), kPiece);
    // Skipped and copied bytes add up to the examined ones: 1048576 + 524288 = 1572864.
    EXPECT_EQ(data->bytesSkipped.load(), 2 * kPiece);
    EXPECT_EQ(statistics->lowSplashIgnoredBytes.load(), 2 * kPiece);
    EXPECT_EQ(statistics->examinedBytes.load(), 3 * kPiece);
    EXPECT_FALSE(data->shortRead.load());
}

TEST_F(CopyBlocksImplSimpleTest, LowSplashComparesAShortLastPieceOverTheSourcesBytesOnly)
{
    const std::string source = patternBytes(5000, 5);
    // The target agrees with the source over 5000 bytes and goes on with 3192 others. Comparing
    // the full 8192 would find a difference and write.
    std::string target = source + std::string(8192 - 5000, 'x');
    prepare(source, target);
    copier(0, 5000)->CopyLowSplash(*sourceFile, *targetFile, 0, 5000);
    EXPECT_EQ(data->bytesSkipped.load(), 8192u) << "the target moves on by what it returned";
    EXPECT_EQ(data->bytesCopied.load(), 0u);
    // Examined bytes follow what the source returned, skipped bytes what the target returned, so
    // the two counters differ here.
    EXPECT_EQ(statistics->examinedBytes.load(), 5000u);
    EXPECT_FALSE(data->shortRead.load());
    // The surplus of the target stays: this copy does not cut the file to the length of the
    // source.
    EXPECT_EQ(hostContent("b"), target);
}

TEST_F(CopyBlocksImplSimpleTest, LowSplashOverASourceThatEndsFirstMarksTheFileOnALiveCopyAndFailsASnapshot)
{
    for (bool snapshot : {false, true}) {
        SCOPED_TRACE(snapshot);
        options->snapshotJob = snapshot;
        const std::string source = patternBytes(kPiece, 6);
        // The target has two pieces and the source only one, so the second read finds no bytes at
        // offset 524288.
        prepare(source, source + patternBytes(kPiece, 7));
        auto strategy = copier(0, 2 * kPiece);
        // A live file may shrink during the copy, so the early end is only recorded in shortRead
        // and logged. For a snapshot the same end is an error.
        if (!snapshot) {
            strategy->CopyLowSplash(*sourceFile, *targetFile, 0, 2 * kPiece);
            EXPECT_TRUE(data->shortRead.load());
            EXPECT_TRUE(logHas("Unexpected EOF while reading C:\\data\\a at offset 524288"));
            continue;
        }
        try {
            strategy->CopyLowSplash(*sourceFile, *targetFile, 0, 2 * kPiece);
            FAIL() << "no exception";
        } catch (const VL_Exc& e) {
            EXPECT_EQ(e.getMessage(), "bytes read count mismatch at offset 524288: 0 != 524288, C:\\data\\a");
        }
    }
}

TEST_F(CopyBlocksImplSimpleTest, IncrementalOverABitmapCopiesRunsOfChangedBlocksAsOnePiece)
{
    const uint64_t grain = 4096;
    struct Case {
        const char* what;
        BitmapFixture bitmap;
        uint64_t sourceBlocks;
        uint64_t offset;
        uint64_t length;
        std::vector<std::pair<uint64_t, uint64_t>> copied; // byte ranges expected on the target
        std::vector<uint64_t> marked;                      // blocks of the block map
        std::vector<const char*> lines;
    };
    // Bits 1 and 2 are neighbours and become one copy of 8192 bytes at 4096; bit 9 starts at
    // 36864, past the range end at 32768. The grown file was 12288 bytes when its bitmap was made,
    // so the remaining 28672 bytes are copied whatever the bits say, and those blocks are not
    // marked. In the shrunken file ten blocks need ten bits, hence two bytes, but the bitmap has
    // one, whose last bit is 7.
    const Case cases[] = {
        {"runs merged, a bit past the range ignored",
         {4096, 2, {1, 2, 5, 9}},
         10,
         0,
         8 * grain,
         {{grain, 2 * grain}, {5 * grain, grain}},
         {1, 2, 5},
         {"CopyIncremental - copying C:\\data\\a, offset 4096, length 8192",
          "CopyIncremental - copying C:\\data\\a, offset 20480, length 4096"}},
        {"grown file",
         {4096, 2, {0}, true, true, 3 * grain},
         10,
         0,
         10 * grain,
         {{0, grain}, {3 * grain, 7 * grain}},
         {0},
         {"File C:\\data\\a grew from 12 KiB to 40 KiB, copying bytes offset 12288, length 28672"}},
        {"shrunken file with a bitmap smaller than computed",
         {4096, 1, {7}, true, true, 100 * grain},
         10,
         0,
         10 * grain,
         {{7 * grain, grain}},
         {7},
         {"File C:\\data\\a shrank from 409600 to 40960, recomputing bitmap size to 2",
          "Computed bitmap size is greater than size reported by driver",
          "Original File Size: 409600; New File Size: 40960; Block Size: 4096; Original bitmap Size: 1; Computed "
          "bitmap size: 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const std::string source = patternBytes(c.sourceBlocks * grain, 8);
        const std::string target = patternBytes(c.sourceBlocks * grain, 9);
        prepare(source, target);
        // The changes and the block map must both be in place before the copy, which reads the
        // first and marks the second.
        data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Bitmap, makeChangeBitmap(c.bitmap), {}});
        data->initBlockMap(c.sourceBlocks);
        copier(c.offset, c.length)->CopyIncremental(*sourceFile, *targetFile, c.offset, c.length);
        // Starts from the old target and puts in only the listed runs, so a block copied without
        // need fails the comparison as much as a missing one.
        std::string expected = target;
        for (auto [offset, length] : c.copied)
            expected = spliced(expected, source, offset, length);
        EXPECT_EQ(hostContent("b"), expected);
        // Checks the unmarked blocks too; a mark too many is also a failure.
        for (uint64_t block = 0; block < c.sourceBlocks; ++block)
            EXPECT_EQ(data->isBlockMarked(block), std::find(c.marked.begin(), c.marked.end(), block) != c.marked.end())
                << block;
        for (const char* line : c.lines)
            EXPECT_TRUE(logHas(line)) << line << "\n" << log.text();
    }
    // The log is cleared at the start of each case, so the count covers the last one only.
    EXPECT_EQ(logCount("Copying C:\\data\\a, byte range"), 1u) << "the last case copies one run";
}

TEST_F(CopyBlocksImplSimpleTest, IncrementalOverExtentsClipsToTheRangeAndCountsTheGapsAsExamined)
{
    const std::string source = patternBytes(32768, 10);
    const std::string target = patternBytes(32768, 11);
    prepare(source, target);
    // Against the range 8192 to 24576, the first extent ends before it, the second is cut to 8192
    // - 12288, the third lies inside and the fourth begins just where the range ends. Two pieces
    // of 4096 bytes are left.
    data->setChangedBlocks(
        ChangedBlocks{ChangedBlocks::Extents, nullptr, {{0, 4096}, {4096, 8192}, {16384, 4096}, {24576, 4096}}});
    data->initBlockMap(8);
    copier(8192, 16384)->CopyIncremental(*sourceFile, *targetFile, 8192, 16384);
    EXPECT_EQ(hostContent("b"), spliced(spliced(target, source, 8192, 4096), source, 16384, 4096));
    // Copied are 8192 - 12288 and 16384 - 20480; the gap and the tail add 4096 bytes each, which
    // makes 16384. Progress thus reaches the full range even if little has changed.
    EXPECT_EQ(statistics->examinedBytes.load(), 16384u) << "copied pieces, the gap between them and the tail";
    EXPECT_EQ(data->bytesCopied.load(), 8192u);
    // Blocks are counted from the start of the file, not of the range: 8192 / 4096 = 2 and 16384 /
    // 4096 = 4.
    for (uint64_t block = 0; block < 8; ++block)
        EXPECT_EQ(data->isBlockMarked(block), block == 2 || block == 4) << block;

    // The record still says Extents but now carries a bitmap as well. Such a contradiction is
    // refused, not settled in favour of one of them.
    data->changedBlocks.bitmap = makeChangeBitmap({});
    EXPECT_THROW(copier(0, 4096)->CopyIncremental(*sourceFile, *targetFile, 0, 4096), std::runtime_error);
}

TEST_F(CopyBlocksImplSimpleTest, LockedOrCorruptSourceRangesOfALiveCopyAreSkippedWithOneWarning)
{
    struct Case {
        uint32_t error;
        bool snapshot;
        bool skipped;
    };
    // Errors 33 and 1392 are skipped on a live copy. Error 5 fails even there, and 33 fails once
    // the source is a snapshot, so both the code and the kind of job decide.
    for (const Case& c :
         {Case{33, false, true}, Case{1392, false, true}, Case{5, false, false}, Case{33, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.error << (c.snapshot ? " snapshot" : " live"));
        log.clear();
        options->snapshotJob = c.snapshot;
        statistics->copiedBytes = 0;
        statistics->examinedBytes = 0;
        const std::string target = patternBytes(3 * kPiece, 13);
        prepare(patternBytes(3 * kPiece, 12), target);
        // The fault has no call limit, so each of the three pieces fails to read.
        platform::setFault("ReadFile", c.error);
        auto strategy = copier(0, 3 * kPiece);
        if (c.skipped) {
            strategy->CopyFull(*sourceFile, *targetFile, 0, 3 * kPiece, true);
            // Three ranges are skipped but only the first is reported. The error code is kept in
            // the record, where it can still be seen after the copy returned normally.
            EXPECT_EQ(logCount("Skipping byte range"), 1u) << "one warning a file";
            EXPECT_TRUE(logHas("Skipping byte range 0 - 524288 in C:\\data\\a due to "));
            EXPECT_EQ(data->firstReadError.load(), static_cast<int32_t>(c.error));
            // Skipped ranges count neither as copied nor as examined, so the totals show that
            // bytes are missing.
            EXPECT_EQ(statistics->copiedBytes.load(), 0u);
            EXPECT_EQ(statistics->examinedBytes.load(), 0u);
        } else {
            try {
                strategy->CopyFull(*sourceFile, *targetFile, 0, 3 * kPiece, true);
                ADD_FAILURE() << "no exception";
            } catch (const VL_Exc& e) {
                // rfind() with position 0 tests for a prefix; the system's own error text follows
                // it and is not compared.
                EXPECT_EQ(e.getMessage().rfind("read of 524288 bytes at offset 0 failed for C:\\data\\a: ", 0), 0u)
                    << e.getMessage();
                EXPECT_EQ(e.getErrorCode(), static_cast<int32_t>(c.error));
            }
        }
        platform::clearFaults();
        EXPECT_EQ(hostContent("b"), target) << "nothing was written over the unreadable ranges";
    }
}

TEST_F(CopyBlocksImplSimpleTest, TheEndOfABlockDeviceOrAttachedDiskEndsTheJobWith64)
{
    for (bool blockDevice : {true, false}) {
        SCOPED_TRACE(blockDevice);
        log.clear();
        options->blockDeviceCopy = blockDevice;
        // The range begins exactly where the 4096-byte source ends, so the first read already
        // returns nothing.
        prepare(patternBytes(4096, 14), patternBytes(8192, 15));
        // Each round sets just one of the two conditions, which shows that either is enough. An
        // ordinary live file would stop quietly at this point.
        data->useAlternatePaths = !blockDevice;
        try {
            copier(4096, 4096)->CopyFull(*sourceFile, *targetFile, 4096, 4096, true);
            FAIL() << "no exception";
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), 64);
        }
        EXPECT_TRUE(logHas("Expected to read 4096 bytes but read EOF from C:\\data\\a at offset 4096"));
    }
}

TEST_F(CopyBlocksImplSimpleTest, AZeroWriteIntoAVirtualDiskBlockNotYetAllocatedIsPrecededByOnes)
{
    // A disk block of 1 MiB holds two pieces of 512 KiB, so block 0 receives two zero pieces and
    // block 1 two pieces of data.
    const uint64_t block = 1 << 20;
    const std::string source = std::string(block, '\0') + patternBytes(block, 16);
    prepare(source, patternBytes(2 * block, 17));
    data->useAlternatePaths = true;
    data->vhdxAllocationMap.blockSize = block;
    data->vhdxAllocationMap.resize(4);
    copier(0, source.size())->CopyFull(*sourceFile, *targetFile, 0, source.size(), true);
    // The non-zero bytes must be written before the zeros; in the other order they would remain in
    // the target.
    EXPECT_EQ(hostContent("b"), source);
    // The first zero piece sets the bit of block 0, and the second finds it set and needs no
    // forced write.
    EXPECT_EQ(statistics->vhdxAllocationBytes.load(), kPiece) << "only the first zero piece of the block";
    EXPECT_EQ(statistics->targetWrites.count.load(), 5u) << "four pieces and one forced write";
    EXPECT_TRUE(data->vhdxAllocationMap.test(0));
    EXPECT_FALSE(data->vhdxAllocationMap.test(1)) << "a block that receives data allocates itself";
    EXPECT_TRUE(logHas("Forcing write at offset 0 on C:\\data\\b of non-zero data to cause block allocation"));
}

TEST(CopyBlocksImpl, AllZeroTestCoversEveryByte)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool zero;
    };
    // The lengths lie on both sides of eight bytes, and the odd byte sits first, last or in the
    // middle, so a test that works in larger units cannot miss a remainder. An empty range counts
    // as zero, and its pointer may be null, since data() of an empty vector may return that.
    const Case cases[] = {
        {{}, true},
        {{0, 0, 0}, true},
        {{0, 0, 1}, false},
        {std::vector<uint8_t>(8, 0), true},
        {{0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, false},
        {std::vector<uint8_t>(4096, 0), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CopyBlocksImpl::isAllZero(c.bytes.data(), c.bytes.size()), c.zero) << c.bytes.size();
    // The size comes before the offset; both are plain numbers, so swapped arguments would show
    // only in the text.
    EXPECT_EQ(CopyBlocksImpl::formatIoRequest("write", 4096, 8192), "write of 4096 bytes at offset 8192");
}

} // namespace
