/*
 * Runs the pipelined copier beside the simple one and under injected failures, and checks the
 * target bytes, counters, log lines and exceptions a copy leaves behind. A test calls prepare to
 * make and lease both files, gets a strategy for one range from copier, and passes the leased
 * files to one of its Copy methods. The record, the leases and the counters are shared through the
 * fixture, and prepare replaces or resets them. So settings on the record, such as copyMethod, and
 * injected faults have to come after prepare and before the copy.
 */
#include "hostagents/velmor/src/copy_blocks_impl_thread_pool.h"

#include "hostagents/platform/faults.h"
#include "hostagents/velmor/src/copy_blocks_impl_simple.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

// The tests' counts, offsets and expected messages rest on the copier reading and writing in units
// of this size: 512 * 1024 gives the 524288 in the message texts, and the third piece starts at
// 1048576. A different piece size in the copier means changing all of them together.
constexpr uint64_t kPiece = 512 * 1024;

enum class Mode { Full, LowSplash, Incremental };

const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::Full: return "full";
    case Mode::LowSplash: return "low splash";
    case Mode::Incremental: return "incremental";
    }
    return "?";
}

// What one copy left behind, to hold the two copiers against each other.
struct Outcome {
    std::string content;
    // Taken from the shared statistics, whereas bytesCopied below comes from the file's own
    // record, so the two are compared separately.
    uint64_t copiedBytes = 0;
    uint64_t examinedBytes = 0;
    uint64_t bytesCopied = 0;
    uint64_t sourceReads = 0;
    uint64_t targetWrites = 0;
};

// Linux lists each thread of the process as one entry of /proc/self/task, so counting the entries
// counts the threads.
size_t threadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

class CopyBlocksImplThreadPoolTest : public CopyTestFixture {
protected:
    // The statistics outlive a single copy, so without this a second copy in the same test would
    // be checked against the sum of both.
    void resetCounters()
    {
        statistics->copiedBytes = 0;
        statistics->examinedBytes = 0;
        statistics->lowSplashIgnoredBytes = 0;
        statistics->sourceReads.count = 0;
        statistics->targetWrites.count = 0;
    }

    // The record of C:\data\a copied to C:\data\<target>, both made with the given bytes, both sides leased.
    void prepare(const std::string& source, const std::string& targetName, const std::string& target,
                 uint32_t targetFlags = 0)
    {
        makeFile("a", source);
        makeFile(targetName, target);
        // The record is made after both files have been written, so it describes files that
        // already hold their bytes.
        data = dataFor("a", targetName);
        sourceFile = data->leaseSourceFile();
        targetFile = data->leaseTargetFile();
        if (targetFlags) {
            // Flags take effect only when a file is opened, so the leased target is closed and
            // opened again with them. The fatal assertion compiles only in a function that returns
            // void, which prepare therefore has to stay.
            targetFile->close();
            ASSERT_TRUE(targetFile->open(File::kWrite, File::kOpenExisting, targetFlags));
        }
        // Done last, so that nothing the setup may have counted is charged to the copy under test.
        resetCounters();
    }

    // Returns either copier through the common base, so the same Copy call can drive both. Callers
    // give the Copy method the same offset and length again.
    std::unique_ptr<CopyBlocksImpl> copier(bool pipelined, uint64_t offset, uint64_t length)
    {
        if (pipelined)
            return std::make_unique<CopyBlocksImplThreadPool>(data, offset, length);
        return std::make_unique<CopyBlocksImplSimple>(data, offset, length);
    }

    // Copies [0, length) in ranges of at most chunk bytes, as a file's copy-blocks items do.
    Outcome copy(bool pipelined, Mode mode, const std::string& source, const std::string& target, uint64_t length,
                 uint64_t chunk, bool unbuffered)
    {
        // Each copier writes a target of its own name, while the source is made anew with the same
        // bytes.
        const std::string name = pipelined ? "pipelined" : "simple";
        prepare(source, name, target, unbuffered ? File::kUnbuffered : 0);
        // The Copy method is chosen by the switch below, not by this number; the number keeps the
        // record in step with it.
        data->copyMethod = mode == Mode::LowSplash ? 1 : mode == Mode::Incremental ? 2 : 0;
        if (mode == Mode::Incremental) {
            // The changed blocks are the first one and two in the middle, rounded down to a block
            // start. For 2633828 bytes, half is 1316914 and the extent starts at 1314816. The size
            // check keeps the second extent inside the source: at 16384 bytes it starts at 8192
            // and ends exactly at 16384.
            std::vector<Extent> extents{{0, 4096}};
            if (source.size() >= 4 * 4096)
                extents.push_back({(source.size() / 2) & ~uint64_t(4095), 8192});
            data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Extents, nullptr, extents});
            // The extra block covers a partial tail: 5000 / 4096 + 1 is 2. An empty source still
            // gets a map of one block.
            data->initBlockMap(source.size() / 4096 + 1);
        }
        uint64_t offset = 0;
        // The body runs before the test, so a length of 0 still makes one Copy call with a count
        // of 0. The chunk must not be 0, or a nonzero length would never be used up. With 2633828
        // bytes and chunks of 1048576, the counts are 1048576, 1048576 and 536676.
        do {
            const uint64_t count = std::min(chunk, length - offset);
            auto strategy = copier(pipelined, offset, count);
            switch (mode) {
            case Mode::Full: strategy->CopyFull(*sourceFile, *targetFile, offset, count, true); break;
            case Mode::LowSplash: strategy->CopyLowSplash(*sourceFile, *targetFile, offset, count); break;
            case Mode::Incremental: strategy->CopyIncremental(*sourceFile, *targetFile, offset, count); break;
            }
            offset += count;
        } while (offset < length);
        // The values fill the fields by position, so a change in the order of Outcome's fields has
        // to be made here too.
        return Outcome{
            hostContent(name),        statistics->copiedBytes.load(),       statistics->examinedBytes.load(),
            data->bytesCopied.load(), statistics->sourceReads.count.load(), statistics->targetWrites.count.load()};
    }

    // Runs a copy that must fail; its exception's message and code.
    std::pair<std::string, int32_t> failure(const std::function<void()>& copy)
    {
        // Only VL_Exc is turned into a result; an unrelated exception leaves this helper and fails
        // the test by itself.
        try {
            copy();
        } catch (const VL_Exc& e) {
            return {e.getMessage(), e.getErrorCode()};
        }
        // This marks the test as failed without stopping it, so the caller goes on with an empty
        // message and code 0.
        ADD_FAILURE() << "no exception";
        return {};
    }

    std::shared_ptr<WorkItemData> data;
    // Members are destroyed in reverse order, so both leases end before data gives up its
    // reference.
    FileLease sourceFile;
    FileLease targetFile;
};

// Each size is copied in three modes, buffered and unbuffered, first by the simple copier and then
// by the pipelined one. The simple copier's outcome is the yardstick, so the expected counts need
// not be written out for each row.
TEST_F(CopyBlocksImplThreadPoolTest, BothCopiersLeaveTheSameTargetAndCountTheSameInEveryMode)
{
    struct Size {
        const char* what;
        size_t size;
        uint64_t length; // of all ranges together (0: the file's size)
        uint64_t chunk;  // of one range (0: one range)
    };
    // The rows sit on and around block and piece borders. The seven-piece row makes eight pieces,
    // the last of 100 bytes, and the last row asks for 1048576 bytes of a source that has 5000.
    const Size sizes[] = {
        {"empty", 0, 0, 0},
        {"one byte", 1, 0, 0},
        {"4095", 4095, 0, 0},
        {"4096", 4096, 0, 0},
        {"5000", 5000, 0, 0},
        {"one piece", kPiece, 0, 0},
        {"one piece and a byte", kPiece + 1, 0, 0},
        {"several chunks", 5 * kPiece + 3 * 4096 + 100, 0, 2 * kPiece},
        {"more pieces than the pipeline holds", 7 * kPiece + 100, 0, 0},
        {"source ends inside the range", 5000, 1 << 20, 0},
    };
    for (const Size& s : sizes) {
        const std::string source = patternBytes(s.size, 1);
        const uint64_t length = s.length ? s.length : s.size;
        // An empty file gets a chunk of 1, because copy needs a nonzero one.
        const uint64_t chunk = s.chunk ? s.chunk : std::max<uint64_t>(length, 1);
        for (Mode mode : {Mode::Full, Mode::LowSplash, Mode::Incremental}) {
            std::string target = patternBytes(s.size, 2);
            if (mode == Mode::LowSplash) {
                // Every other piece differs in one byte; the rest is equal and stays unwritten.
                target = source;
                // Offsets 7, 1048583 and 2097159 fall into pieces 0, 2 and 4. XOR with a nonzero
                // value is certain to change the byte. The empty and one-byte targets are too
                // short for offset 7 and stay equal to the source.
                for (size_t at = 7; at < target.size(); at += 2 * kPiece)
                    target[at] ^= 0x5a;
            }
            for (bool unbuffered : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << s.what << ", " << modeName(mode) << (unbuffered ? ", unbuffered" : ", buffered"));
                const Outcome simple = copy(false, mode, source, target, length, chunk, unbuffered);
                const Outcome pipelined = copy(true, mode, source, target, length, chunk, unbuffered);
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which
                // can exceed 3 MiB each.
                EXPECT_TRUE(pipelined.content == simple.content) << "targets differ";
                EXPECT_EQ(pipelined.copiedBytes, simple.copiedBytes);
                EXPECT_EQ(pipelined.examinedBytes, simple.examinedBytes);
                EXPECT_EQ(pipelined.bytesCopied, simple.bytesCopied);
                EXPECT_EQ(pipelined.sourceReads, simple.sourceReads) << "one read a piece";
                EXPECT_EQ(pipelined.targetWrites, simple.targetWrites) << "one write a piece";
                // An incremental copy takes over only the changed extents, so its target need not
                // equal the source and the checks below do not apply.
                if (mode == Mode::Incremental)
                    continue;
                // Fatal, because the checks below take the first source.size() bytes and look at
                // what follows them.
                ASSERT_GE(pipelined.content.size(), source.size());
                EXPECT_TRUE(pipelined.content.substr(0, source.size()) == source);
                // Only a direct write is rounded up, and what it adds past the data is zeros.
                if (!unbuffered) {
                    EXPECT_EQ(pipelined.content.size(), source.size());
                }
                // The search also gives npos when nothing follows the data, so this holds for a
                // target of the exact length too.
                EXPECT_EQ(pipelined.content.find_first_not_of('\0', source.size()), std::string::npos);
            }
        }
    }
}

TEST_F(CopyBlocksImplThreadPoolTest, LowSplashCountsEqualPiecesAsIgnoredAndWritesOnlyTheOthers)
{
    const std::string source = patternBytes(3 * kPiece, 3);
    std::string target = source;
    // One changed byte in the middle piece is enough to have that whole piece written: 524288
    // bytes count as copied, the other 1048576 as ignored, and all 1572864 as examined.
    target[kPiece + 17] ^= 0x5a;
    prepare(source, "b", target);
    data->copyMethod = 1;
    copier(true, 0, source.size())->CopyLowSplash(*sourceFile, *targetFile, 0, source.size());
    EXPECT_EQ(hostContent("b"), source);
    EXPECT_EQ(statistics->targetWrites.count.load(), 1u);
    EXPECT_EQ(statistics->copiedBytes.load(), kPiece);
    EXPECT_EQ(statistics->lowSplashIgnoredBytes.load(), 2 * kPiece);
    EXPECT_EQ(data->bytesSkipped.load(), 2 * kPiece);
    EXPECT_EQ(statistics->examinedBytes.load(), 3 * kPiece);
}

TEST_F(CopyBlocksImplThreadPoolTest, LowSplashWritesAPieceThatTheTargetHoldsOnlyPartOf)
{
    // Every piece holds the same bytes, so a reused piece's target buffer still holds them from an earlier piece.
    // The target ends one block into the last piece: only that block may count as equal.
    const std::string first = patternBytes(kPiece, 4);
    std::string source;
    for (int piece = 0; piece < 6; ++piece)
        source += first;
    // Five pieces and one block make 2625536 bytes. Pieces 0 to 4 match in full and the sixth only
    // in its first 4096 bytes, so exactly one piece is written.
    const std::string target = source.substr(0, 5 * kPiece + 4096);
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined);
        prepare(source, "b", target);
        data->copyMethod = 1;
        copier(pipelined, 0, source.size())->CopyLowSplash(*sourceFile, *targetFile, 0, source.size());
        EXPECT_TRUE(hostContent("b") == source) << "the piece the target held only partly was written";
        EXPECT_EQ(statistics->copiedBytes.load(), kPiece);
        // It is the target that ends early here, and that must not be recorded as a short read.
        EXPECT_FALSE(data->shortRead.load());
    }
}

TEST_F(CopyBlocksImplThreadPoolTest, EveryTestHookFailsTheCopyWithItsName)
{
    // The option is a pointer to the flag in VelmorOptions that a row switches on. The name starts
    // the exception's message, and the warning is the logged text up to its first number.
    struct Hook {
        bool lowSplash;
        bool VelmorOptions::*option;
        const char* name;
        const char* warning;
    };
    const Hook hooks[] = {
        {false, &VelmorOptions::forceExceptionSourceRead, "TestHookForceExceptionSourceRead",
         "CopyBlocksImplThreadPool::readBytes_Impl: throwing exception per specified test hook (bytes remaining: "},
        {true, &VelmorOptions::forceExceptionSourceRead, "TestHookForceExceptionSourceRead",
         "CopyBlocksImplThreadPool::readBytesLowSplash_Impl/sourceRead: throwing exception per specified test hook "
         "(bytes remaining: "},
        {true, &VelmorOptions::forceExceptionTargetRead, "TestHookForceExceptionTargetRead",
         "CopyBlocksImplThreadPool::readBytesLowSplash_Impl: throwing exception per specified test hook (bytes "
         "remaining: "},
        {false, &VelmorOptions::forceExceptionTargetWrite, "TestHookForceExceptionTargetWrite",
         "CopyBlocksImplThreadPool::writeBytes_Impl: throwing exception per specified test hook (bytes copied: "},
    };
    const uint64_t size = 6 * kPiece + 100;
    for (const Hook& hook : hooks) {
        SCOPED_TRACE(hook.name);
        // Rows share one log, and a warning left by an earlier row could satisfy the search below.
        log.clear();
        // The options also last from row to row, so every hook is switched off before the row's
        // own is switched on.
        options->forceExceptionSourceRead = options->forceExceptionTargetRead = options->forceExceptionTargetWrite =
            false;
        options->*hook.option = true;
        const std::string source = patternBytes(size, 6);
        // Low splash reads the target to compare it, so it gets one of full size that differs from
        // the source; the full copy starts from an empty one.
        prepare(source, "b", hook.lowSplash ? std::string(size, 'x') : std::string());
        data->copyMethod = hook.lowSplash ? 1 : 0;
        auto strategy = copier(true, 0, size);
        const auto [message, code] = failure([&] {
            if (hook.lowSplash)
                strategy->CopyLowSplash(*sourceFile, *targetFile, 0, size);
            else
                strategy->CopyFull(*sourceFile, *targetFile, 0, size, true);
        });
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix. The file name is left open because read and write hooks need not name the same
        // file.
        EXPECT_EQ(message.rfind(std::string(hook.name) + " failed for C:\\data\\", 0), 0u) << message;
        const std::string text = log.text();
        const size_t at = text.find(hook.warning);
        ASSERT_NE(at, std::string::npos) << text;
        if (hook.option == &VelmorOptions::forceExceptionTargetWrite) {
            // At least the drawn number of bytes was written, unless the data ended first.
            unsigned long long copied = 0, drawn = 0;
            // Parsing starts right behind the warning text. Both numbers have to be found, since
            // zeros left in place would pass the next check as 0 >= 0.
            ASSERT_EQ(
                std::sscanf(text.c_str() + at + std::strlen(hook.warning), "%llu throw bytes: %llu", &copied, &drawn),
                2);
            EXPECT_TRUE(copied >= drawn || copied == size) << copied << " of " << drawn;
            EXPECT_EQ(statistics->copiedBytes.load(), copied);
        }
    }
}

// A writer that fails only once the reader has made all of its pieces and must wait for one to come back.
class FailingWriterCopier : public CopyBlocksImplThreadPool {
public:
    using CopyBlocksImplThreadPool::CopyBlocksImplThreadPool;

protected:
    // Holds the writer back until writeQ_ contains kMaxCopyOps pieces, then runs the real writer,
    // whose first write meets the injected fault. The two-minute limit turns a queue that never
    // fills into a failed expectation instead of a hang.
    void writeBytes_Impl(File& target, uint64_t offset, uint64_t length) override
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (writeQ_.size() < kMaxCopyOps && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Has to be noted before the real writer starts, because that takes pieces off the queue.
        readerWasWaiting = writeQ_.size() == kMaxCopyOps;
        CopyBlocksImplThreadPool::writeBytes_Impl(target, offset, length);
    }

public:
    // A plain bool without locking, so it is read only after the copy has ended.
    bool readerWasWaiting = false;
};

TEST_F(CopyBlocksImplThreadPoolTest, AWriterFailureEndsTheWaitingReaderAndIsTheErrorTheCopyThrows)
{
    // The source must have more pieces than kMaxCopyOps; with fewer, the queue would never fill
    // and the writer would sit out its time limit.
    const uint64_t size = 8 * kPiece;
    prepare(patternBytes(size, 7), "b", "");
    // Faults are set through free functions and do not belong to the fixture, so they are cleared
    // before use and again right after the copy.
    platform::clearFaults();
    platform::setFault("WriteFile", 112);
    FailingWriterCopier strategy(data, 0, size);
    const auto [message, code] = failure([&] { strategy.CopyFull(*sourceFile, *targetFile, 0, size, true); });
    platform::clearFaults();
    EXPECT_TRUE(strategy.readerWasWaiting);
    EXPECT_EQ(message.rfind("write of 524288 bytes at offset 0 failed for C:\\data\\b: ", 0), 0u) << message;
    EXPECT_EQ(code, 112);
    EXPECT_EQ(statistics->copiedBytes.load(), 0u);
}

TEST_F(CopyBlocksImplThreadPoolTest, AReaderFailureLetsTheWriterWriteWhatWasReadAndIsTheErrorTheCopyThrows)
{
    const uint64_t size = 4 * kPiece;
    const std::string source = patternBytes(size, 8);
    const std::string target = patternBytes(size, 9);
    prepare(source, "b", target);
    platform::clearFaults();
    // The third argument picks the read that fails. The third read starts at 2 * 524288 = 1048576,
    // the offset in the expected message, and the two pieces before it still have to reach the
    // target.
    platform::setFault("ReadFile", 5, 3);
    const auto [message, code] =
        failure([&] { copier(true, 0, size)->CopyFull(*sourceFile, *targetFile, 0, size, true); });
    platform::clearFaults();
    EXPECT_EQ(message.rfind("read of 524288 bytes at offset 1048576 failed for C:\\data\\a: ", 0), 0u) << message;
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(hostContent("b") == source.substr(0, 2 * kPiece) + target.substr(2 * kPiece))
        << "the two pieces read were written, nothing else";
    EXPECT_EQ(statistics->copiedBytes.load(), 2 * kPiece);
}

TEST_F(CopyBlocksImplThreadPoolTest, ALockedRangeOfALiveSourceIsPassedOverAndTheRestCopied)
{
    const std::string source = patternBytes(3 * kPiece, 10);
    const std::string target = patternBytes(3 * kPiece, 11);
    prepare(source, "b", target);
    platform::clearFaults();
    // The second read fails, which is the range 524288 to 1048576. Unlike the code 5 in the test
    // above, 33 does not end the copy: the piece is logged, counted as ignored even in a full
    // copy, and its code is kept in firstReadError.
    platform::setFault("ReadFile", 33, 2);
    copier(true, 0, source.size())->CopyFull(*sourceFile, *targetFile, 0, source.size(), true);
    platform::clearFaults();
    EXPECT_TRUE(hostContent("b") ==
                source.substr(0, kPiece) + target.substr(kPiece, kPiece) + source.substr(2 * kPiece))
        << "the target keeps its bytes where the source could not be read";
    EXPECT_EQ(data->firstReadError.load(), 33);
    EXPECT_EQ(statistics->copiedBytes.load(), 2 * kPiece);
    EXPECT_EQ(statistics->lowSplashIgnoredBytes.load(), kPiece);
    EXPECT_EQ(logCount("Skipping byte range 524288 - 1048576 in C:\\data\\a due to "), 1u);
}

// The source is 4096 bytes long and the range starts at 4096, so the very first read meets the end
// of the file. Each row turns on just one of the two conditions, blockDeviceCopy or
// useAlternatePaths.
TEST_F(CopyBlocksImplThreadPoolTest, TheEndOfABlockDeviceOrAttachedDiskEndsTheJobWith64)
{
    struct Case {
        const char* what;
        bool blockDevice;
        bool lowSplash;
        const char* warning;
    };
    const Case cases[] = {
        {"block device", true, false, "Expected to read 4096 bytes but read EOF from C:\\data\\a at offset 4096"},
        {"attached disk", false, false, "Expected to read 4096 bytes but read EOF from C:\\data\\a at offset 4096"},
        {"block device, low splash", true, true,
         "Expected to read 4096 bytes but read EOF from source C:\\data\\a at offset 4096"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        options->blockDeviceCopy = c.blockDevice;
        prepare(patternBytes(4096, 12), "b", patternBytes(8192, 13));
        data->useAlternatePaths = !c.blockDevice;
        data->copyMethod = c.lowSplash ? 1 : 0;
        auto strategy = copier(true, 4096, 4096);
        // The exit code is what matters here, so the exception is caught by its own type and not
        // through failure.
        try {
            if (c.lowSplash)
                strategy->CopyLowSplash(*sourceFile, *targetFile, 4096, 4096);
            else
                strategy->CopyFull(*sourceFile, *targetFile, 4096, 4096, true);
            ADD_FAILURE() << "no exception";
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), 64);
        }
        EXPECT_TRUE(logHas(c.warning)) << log.text();
    }
}

TEST_F(CopyBlocksImplThreadPoolTest, AnAllZeroPieceOfABlockDeviceIsNotWrittenWhenTheTargetIsZeroed)
{
    options->blockDeviceCopy = true;
    options->zeroCopyTarget = true;
    const std::string source = patternBytes(kPiece, 14) + std::string(kPiece, '\0') + patternBytes(kPiece, 15);
    // The target holds 'x' although the option declares it zeroed. A piece that is passed over
    // therefore shows as 'x', while a written one would show as zeros.
    const std::string target(3 * kPiece, 'x');
    prepare(source, "b", target);
    copier(true, 0, source.size())->CopyFull(*sourceFile, *targetFile, 0, source.size(), true);
    EXPECT_TRUE(hostContent("b") ==
                source.substr(0, kPiece) + target.substr(kPiece, kPiece) + source.substr(2 * kPiece))
        << "the zero piece was passed over";
    EXPECT_EQ(statistics->targetWrites.count.load(), 2u);
    EXPECT_EQ(statistics->lowSplashIgnoredBytes.load(), kPiece);
}

TEST_F(CopyBlocksImplThreadPoolTest, ManySmallCopiesReuseOnePoolOfThreads)
{
    const std::string source = patternBytes(4096, 16);
    prepare(source, "b", "");
    // This first copy makes sure a pool exists before the baseline is taken. The temporary copier
    // is gone at the end of the statement, so the counts below see no copier at work.
    copier(true, 0, 4096)->CopyFull(*sourceFile, *targetFile, 0, 4096, true);
    const size_t threads = threadCount();
    const size_t idle = CopyBlocksImplThreadPool::idlePoolCount();
    for (int i = 0; i < 1000; ++i) {
        data->copyMethod = i % 2;
        // The strategy is destroyed at the end of each round, so the copies never overlap and one
        // pool can serve them all.
        auto strategy = copier(true, 0, 4096);
        if (i % 2)
            strategy->CopyLowSplash(*sourceFile, *targetFile, 0, 4096);
        else
            strategy->CopyFull(*sourceFile, *targetFile, 0, 4096, true);
    }
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(CopyBlocksImplThreadPool::idlePoolCount(), idle);
    EXPECT_EQ(hostContent("b"), source);
}

TEST_F(CopyBlocksImplThreadPoolTest, TheCopyStrategyOptionChoosesTheCopier)
{
    prepare("x", "b", "");
    options->copyStrategy = 1;
    // The temporary owner lives until the end of the expression, long enough for the cast. The
    // option is changed between the two calls, so it has to be read at each creation.
    EXPECT_NE(dynamic_cast<CopyBlocksImplThreadPool*>(createCopyBlocksStrategy(data, 0, 1).get()), nullptr);
    options->copyStrategy = 0;
    EXPECT_NE(dynamic_cast<CopyBlocksImplSimple*>(createCopyBlocksStrategy(data, 0, 1).get()), nullptr);
}

} // namespace
