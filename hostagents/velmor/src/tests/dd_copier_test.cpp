/*
 * Runs complete dd copies on files below the fixture's platform root and checks exit codes, output
 * bytes, byte counts and messages. A test lays out "in" and "out", takes an option set from
 * options(), adjusts it and passes it to run(). That builds a new copier and leaves its counts,
 * error text and log text in the fixture for the checks that follow, so they describe the latest
 * run. Several tests put the same data through the synchronous, asynchronous and low-splash loops,
 * which have to agree on the result.
 */
#include "hostagents/velmor/src/dd_copier.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/src/testing/captured_stream.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string readHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Bytes that differ from block to block and from the output's, so a misplaced block shows.
std::string pattern(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    // 131 * 4096 is a multiple of 256, so without the i / 4096 * 7 term every 4096-byte block
    // would be the same. With seed 1, bytes 0, 4096 and 8192 are 1, 8 and 15.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 4096 * 7 + seed) & 0xFF);
    return data;
}

// The copy loops as combinations of two conversion bits. The enum is unscoped, so a value converts
// to the conversions argument of options() and can be tested with a bit mask.
enum Loop : uint32_t {
    kSync = 0,
    kAsync = DdConversion::kAsync,
    kLowSplash = DdConversion::kLowSplash,
    kAsyncLowSplash = DdConversion::kAsync | DdConversion::kLowSplash,
};

class DdCopierTest : public VelmorPlatformRoot {
protected:
    DdOptions options(uint32_t conversions, uint64_t blockSize = 8192)
    {
        DdOptions o;
        o.input = "C:\\data\\in";
        o.output = "C:\\data\\out";
        o.blockSize = blockSize;
        o.conversions = conversions;
        // Derived here, before a test changes anything else: direct I/O is set on both sides, and
        // low splash also gets no-truncate. Flags that a test adds later are not derived again, so
        // it has to supply what they need itself.
        applyDerivedDdFlags(o);
        return o;
    }

    // Each run starts with empty error and log streams.
    int run(const DdOptions& o)
    {
        err_.clear();
        log_.clear();
        DdCopier copier(o, cancelled_, err_.stream());
        int code = copier.run();
        // Stored whatever the exit code is, so that tests of failed or cancelled copies can check
        // the counts too.
        copied_ = copier.bytesCopied();
        skipped_ = copier.bytesSkipped();
        return code;
    }

    velmor_testing::CapturedStream err_;
    core_testing::LogCapture log_;
    std::atomic<bool> cancelled_{false};
    uint64_t copied_ = 0;
    uint64_t skipped_ = 0;
};

// Every loop writes the input's exact bytes, its last short block included, with direct I/O on both sides.
TEST_F(DdCopierTest, EachLoopCopiesExactlyTheInputOntoAFreshOutput)
{
    // 28772 bytes: three full blocks and a last one of 4196, which is itself 100 bytes past a
    // multiple of 4096.
    const std::string input = pattern(3 * 8192 + 4096 + 100, 1);
    for (Loop loop : {kSync, kAsync, kLowSplash, kAsyncLowSplash}) {
        SCOPED_TRACE(loop);
        makeFile("in", input);
        // The previous pass left an identical output behind, which would hide a loop that writes
        // nothing.
        std::remove(hostFile("out").c_str());
        // True for both low-splash values, which start from an existing empty target. The other
        // two loops have to create the output themselves.
        if (loop & DdConversion::kLowSplash)
            makeFile("out", "");
        ASSERT_EQ(run(options(loop)), 0) << err_.text();
        EXPECT_EQ(readHost(hostFile("out")), input);
        EXPECT_EQ(copied_, input.size());
    }
}

// Positions off the 4096 grid (block size, skip, seek and the end that append starts at) still copy exactly.
TEST_F(DdCopierTest, PositionsOffTheDirectGridAreCopiedExactly)
{
    const std::string input = pattern(10000, 2);
    const std::string old = pattern(2500, 9);
    struct Case {
        uint32_t conversions;
        uint64_t blockSize, skip, seek;
        bool append;
        std::string expected;
    };
    // Skip and seek count blocks: skip 2 at block size 1000 drops 2000 bytes, and seek 3 leaves
    // 3000 zero bytes because the old output is truncated first. The append rows start at 2500,
    // the end of the old output. The low-splash row with seek 1 keeps the first 1000 old bytes,
    // since its target is not truncated.
    const Case cases[] = {
        {kSync, 1000, 2, 0, false, input.substr(2000)},
        {kAsync, 1000, 0, 3, false, std::string(3000, '\0') + input},
        {kSync, 4096, 1, 1, false, std::string(4096, '\0') + input.substr(4096)},
        {kSync | DdConversion::kNoTruncate, 1000, 0, 0, true, old + input},
        {kAsync | DdConversion::kNoTruncate, 8192, 0, 0, true, old + input},
        {kLowSplash, 1000, 1, 1, false, old.substr(0, 1000) + input.substr(1000)},
        {kAsyncLowSplash, 4096, 1, 0, false, input.substr(4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.conversions << " bs " << c.blockSize << " skip " << c.skip << " seek "
                                        << c.seek << " append " << c.append);
        makeFile("in", input);
        makeFile("out", old);
        DdOptions o = options(c.conversions, c.blockSize);
        o.skip = c.skip;
        o.seek = c.seek;
        // Joins the direct flag that options() has already set, so appending at 2500 is tried with
        // direct I/O requested.
        if (c.append)
            o.outputFlags |= DdOutputFlag::kAppend;
        ASSERT_EQ(run(o), 0) << err_.text();
        std::string out = readHost(hostFile("out"));
        // The size gives a readable failure, and the plain comparison below avoids printing
        // thousands of binary bytes.
        EXPECT_EQ(out.size(), c.expected.size());
        EXPECT_TRUE(out == c.expected);
    }
}

TEST_F(DdCopierTest, LowSplashWritesOnlyTheBlocksThatDiffer)
{
    const std::string input = pattern(5 * 8192 + 300, 3);
    for (Loop loop : {kLowSplash, kAsyncLowSplash}) {
        SCOPED_TRACE(loop);
        makeFile("in", input);
        makeFile("out", input);
        // With an identical target nothing may be written, and every byte counts as skipped.
        ASSERT_EQ(run(options(loop)), 0) << err_.text();
        EXPECT_EQ(copied_, 0u);
        EXPECT_EQ(skipped_, input.size());

        // One changed bit makes its whole block count as copied: 8192 bytes for the second block
        // and 300 for the last. The other four blocks, 32768 bytes, are skipped.
        std::string changed = input;
        changed[8192 + 5] ^= 1;
        changed[changed.size() - 1] ^= 1; // in the short last block
        makeFile("out", changed);
        ASSERT_EQ(run(options(loop)), 0) << err_.text();
        EXPECT_EQ(copied_, 8192u + 300u);
        EXPECT_EQ(skipped_, input.size() - 8192 - 300);
        EXPECT_EQ(readHost(hostFile("out")), input);
    }
}

// An output shorter than the input gets the rest of the input, rather than the copy stopping at its end.
TEST_F(DdCopierTest, LowSplashCompletesAShorterOutput)
{
    const std::string input = pattern(4 * 8192 + 10, 4);
    for (Loop loop : {kLowSplash, kAsyncLowSplash}) {
        for (size_t kept : {size_t(0), size_t(8192), size_t(8192 + 77)}) {
            SCOPED_TRACE(testing::Message() << loop << " kept " << kept);
            makeFile("in", input);
            makeFile("out", input.substr(0, kept));
            ASSERT_EQ(run(options(loop)), 0) << err_.text();
            EXPECT_EQ(readHost(hostFile("out")), input);
            // Rounds down to whole blocks. With 8269 bytes kept, the first 8192 are skipped; the
            // 77 bytes after them are a partial match, so that source block is written in full.
            EXPECT_EQ(skipped_, kept / 8192 * 8192);
            EXPECT_EQ(copied_ + skipped_, input.size());
        }
    }
}

TEST_F(DdCopierTest, LowSplashRefusesATargetBlockLongerThanTheSource)
{
    for (Loop loop : {kLowSplash, kAsyncLowSplash}) {
        // The same seed makes the first 100 bytes equal, so the refusal rests on the lengths
        // alone. It shares exit code 6 with a failed read, and its message goes to the log, not to
        // the error stream.
        makeFile("in", pattern(100, 5));
        makeFile("out", pattern(200, 5));
        EXPECT_EQ(run(options(loop)), 6);
        EXPECT_NE(log_.text().find("Read 100 bytes from source but 200 from target"), std::string::npos);
    }
}

TEST_F(DdCopierTest, PseudoPathsRefuseTheModesThatNeedAFile)
{
    makeFile("in", "x");
    struct Case {
        const char* input;
        const char* output;
        uint32_t conversions;
        int code;
        const char* message;
    };
    // Each row breaks one rule, and the exit code tells which: 10 and 11 for the input side, 12
    // and 13 for the output side.
    const Case cases[] = {
        {"/dev/zero", "C:\\data\\out", kAsync, 10, "async is not supported when not reading from a file"},
        {"/dev/random", "C:\\data\\out", kLowSplash, 11, "lowsplash is not supported when not reading from a file"},
        {"C:\\data\\in", "/dev/null", kAsync, 12, "async is not supported when not writing to a file"},
        {"C:\\data\\in", "/dev/null", kLowSplash, 13, "lowsplash is not supported when not writing to a file"},
    };
    for (const auto& c : cases) {
        DdOptions o = options(c.conversions);
        o.input = c.input;
        o.output = c.output;
        EXPECT_EQ(run(o), c.code) << c.message;
        EXPECT_NE(err_.text().find(c.message), std::string::npos) << c.message;
    }
}

TEST_F(DdCopierTest, PseudoInputsFillEveryBlock)
{
    struct Case {
        const char* input;
        char byte;
    };
    for (const auto& c : {Case{"/dev/zero", '\0'}, Case{"/dev/one", '\xFF'}}) {
        DdOptions o = options(kSync, 5000);
        o.input = c.input;
        // The count ends the copy here: three blocks of 5000 bytes, all of them full, make 15000.
        o.count = 3;
        ASSERT_EQ(run(o), 0) << err_.text();
        EXPECT_EQ(readHost(hostFile("out")), std::string(15000, c.byte));
    }
    DdOptions o = options(kSync, 4096);
    o.input = "/dev/random";
    o.count = 2;
    ASSERT_EQ(run(o), 0);
    std::string random = readHost(hostFile("out"));
    ASSERT_EQ(random.size(), 8192u);
    EXPECT_NE(random.substr(0, 4096), random.substr(4096)); // refilled for each block
}

TEST_F(DdCopierTest, RepeatGoesBackToTheSkipPointAndStopsOnAnEmptyRest)
{
    makeFile("in", "0123456789");
    // Skip 1 at block size 4 starts the copy at offset 4. A read that meets the end uses up one of
    // the count as well, so a count of 6 gives two passes and not three.
    DdOptions o = options(kSync, 4);
    o.inputFlags |= DdInputFlag::kRepeat;
    o.skip = 1;
    o.count = 6; // reads "4567", "89", the end, "4567", "89", the end
    ASSERT_EQ(run(o), 0) << err_.text();
    EXPECT_EQ(readHost(hostFile("out")), "456789456789");

    // Skip 3 means offset 12, past the ten bytes of input. Going back there would find the end
    // again, without limit, so an empty pass has to finish the copy.
    o.skip = 3; // nothing from there on: no count needed to stop
    o.count = UINT64_MAX;
    ASSERT_EQ(run(o), 0) << err_.text();
    EXPECT_EQ(readHost(hostFile("out")), "");
}

TEST_F(DdCopierTest, ACancelledCopyReportsAndFailsWithItsOwnCode)
{
    makeFile("in", pattern(4 * 8192, 6));
    // Set before the copy starts, so no block may be written, yet the closing summary is still
    // logged.
    cancelled_ = true;
    EXPECT_EQ(run(options(kSync)), DdCopier::kCancelledExitCode);
    EXPECT_EQ(copied_, 0u);
    std::string log = log_.text();
    EXPECT_NE(log.find("Copy canceled"), std::string::npos);
    EXPECT_NE(log.find("Completed copying 0 bytes (0 MB)"), std::string::npos);
}

TEST_F(DdCopierTest, FailuresNameTheSideAndTheSystemError)
{
    struct Case {
        const char* fault;
        uint32_t conversions;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"ReadFile", kSync, 6, "Error: failed reading from C:\\data\\in: "},
        {"WriteFile", kSync, 7, "Error: failed writing to C:\\data\\out: "},
        {"WriteFile", kAsync, 7, "Error: failed writing to C:\\data\\out: "},
        {"ReadFile", kAsyncLowSplash, 6, "Error: failed reading from C:\\data\\in: "},
    };
    // Both sides exist before the fault is set, so the copy gets past opening them. The messages
    // are compared up to the colon, after which the system's own text follows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        makeFile("in", pattern(8192, 7));
        makeFile("out", "");
        platform::setFault(c.fault, platform::ERROR_READ_FAULT);
        EXPECT_EQ(run(options(c.conversions)), c.code);
        // A fault left in place would reach the next case and the missing-file check after the
        // loop.
        platform::clearFaults();
        EXPECT_NE(err_.text().find(c.message), std::string::npos);
    }
    EXPECT_EQ(run([this] {
                  DdOptions o = options(kSync);
                  o.input = "C:\\data\\missing";
                  return o;
              }()),
              4);
    EXPECT_NE(err_.text().find("Error: failed to open input file C:\\data\\missing: "), std::string::npos);
}

} // namespace
