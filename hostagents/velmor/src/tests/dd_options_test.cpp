/*
 * Checks how dd command lines become a DdOptions, in three layers: the block size parser alone,
 * the whole argument parser, and the step that derives further flags from parsed ones. parse()
 * plays the part of the command line, building an argument array and capturing the exit code, the
 * error text and the options together. Malformed input is reported through the code and the text,
 * whereas numbers too large for 64 bits leave the parser as an exception.
 */
#include "hostagents/velmor/src/dd_options.h"

#include "hostagents/velmor/src/testing/captured_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Parsed {
    int code;
    std::string err;
    DdOptions options;
};

// Takes the words by value because the parser is given writable character pointers into them.
Parsed parse(std::vector<std::string> words)
{
    // Stands in for the command name at index 0. It has to go in before the pointers are
    // collected, since inserting into the vector moves its strings.
    words.insert(words.begin(), "dd");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    velmor_testing::CapturedStream err;
    Parsed parsed;
    parsed.code = parseDdArguments(static_cast<int>(argv.size()), argv.data(), parsed.options, err.stream());
    parsed.err = err.text();
    return parsed;
}

const std::vector<std::string> kFiles = {"if=C:\\in", "of=C:\\out"};

// Puts the file operands first, so the input and output checks are met and back() is still the
// operand under test.
std::vector<std::string> withFiles(std::vector<std::string> words)
{
    words.insert(words.begin(), kFiles.begin(), kFiles.end());
    return words;
}

TEST(DdOptionsTest, UsageTextHasItsFortyFiveLines)
{
    std::string usage = kDdUsage;
    // The text ends with a newline, as checked below, so counting newlines counts lines.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 45);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(usage.rfind("Usage: zurozira dd if=<input file> of=<output file> [bs=BLOCKSIZE]\n", 0), 0u);
    EXPECT_EQ(usage.back(), '\n');
}

TEST(DdOptionsTest, BlockSizesTakeExactlyTheirSuffixes)
{
    struct Case {
        const char* text;
        bool valid;
        uint64_t bytes;
    };
    // K, M and G are powers of 1024 while kB, MB and GB are powers of 1000, so 2M is 2097152 and
    // 3MB is 3000000. Case matters: "4k" and "4KB" are refused. Zero is refused as well, and so is
    // 2G although 1G is accepted.
    const Case cases[] = {
        {"4096", true, 4096},   {"4K", true, 4096},       {"4kB", true, 4000},       {"2M", true, 2097152},
        {"3MB", true, 3000000}, {"1G", true, 1073741824}, {"1GB", true, 1000000000}, {"4k", false, 0},
        {"", false, 0},         {"K", false, 0},          {"4KB", false, 0},         {"4 K", false, 0},
        {"0", false, 0},        {"2G", false, 0},         {"1T", false, 0},          {"-4", false, 0},
        {"4Kx", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(parseDdBlockSize(c.text, bytes), c.valid) << c.text;
        // After a refusal the output value is not checked, so a caller should not rely on it.
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(DdOptionsTest, EachRefusalGivesItsCodeAndLine)
{
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* line; // empty: only the usage text
        bool usage;
    };
    // Operand names ignore case, as "SKIP=" shows, but flag values do not, as "NOTRUNC" shows. In
    // a comma list the message names the bad item alone. The seek of 9000000000 is a valid number,
    // but times 1G it gives 9663676416000000000 bytes, more than a signed 64-bit offset can hold.
    const std::vector<Case> cases = {
        {{"-?"}, 1, "", true},
        {withFiles({"HELP"}), 1, "", true},
        {{"/?x"}, 1, "", true},
        {withFiles({"bs=4k"}), 1, "Error: Invalid value specified for bs: 4k\n", true},
        {withFiles({"bs="}), 1, "Error: Invalid value specified for bs: \n", true},
        {withFiles({"count=10x"}), 1, "Error: Invalid value specified for count: 10x\n", true},
        {withFiles({"SKIP="}), 1, "Error: Invalid value specified for skip: \n", true},
        {withFiles({"seek=-1"}), 1, "Error: Invalid value specified for seek: -1\n", true},
        {withFiles({"iflag=direct,bogus"}), 1, "Error: invalid iflag value bogus\n", true},
        {withFiles({"oflag=repeat"}), 1, "Error: invalid oflag value repeat\n", true},
        {withFiles({"conv="}), 1, "Error: invalid conv value \n", true},
        {withFiles({"conv=NOTRUNC"}), 1, "Error: invalid conv value NOTRUNC\n", true},
        {withFiles({"bs=1G", "seek=9000000000"}), 1, "Error: Invalid value specified for seek: 9000000000\n", true},
        {{"of=C:\\out"}, 2, "Error: no input file was specified\n", true},
        {{"if=C:\\in"}, 3, "Error: no output file was specified\n", true},
        {withFiles({"bogus=1"}), 1, "", false},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse(c.words);
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(parsed.code, c.code);
        // An empty expected line matches any text, so for those rows the check that counts is the
        // one on the usage text. For "bogus=1" that means just that the usage is absent.
        EXPECT_EQ(parsed.err.rfind(c.line, 0), 0u) << parsed.err;
        EXPECT_EQ(parsed.err.find(kDdUsage) != std::string::npos, c.usage);
    }
}

TEST(DdOptionsTest, NumbersBeyondSixtyFourBitsThrow)
{
    // About 10^20, where 64 bits end near 1.8 * 10^19. No exit code is returned in this case, so a
    // caller has to be ready for the exception.
    EXPECT_THROW(parse(withFiles({"count=99999999999999999999"})), std::out_of_range);
    EXPECT_THROW(parse(withFiles({"bs=99999999999999999999"})), std::out_of_range);
}

TEST(DdOptionsTest, OperandsAreReadWithoutCaseAndTheLastOneCounts)
{
    // "if" and "count" appear twice in different case, which shows that both spellings set the
    // same field and that the later one replaces the earlier.
    Parsed parsed = parse({"IF=C:\\a", "Of=C:\\b", "if=C:\\in", "BS=4K", "count=3", "Count=7", "skip=2", "seek=5",
                           "iflag=repeat,buffered", "oflag=append", "conv=async,lowsplash"});
    ASSERT_EQ(parsed.code, 0) << parsed.err;
    const DdOptions& o = parsed.options;
    EXPECT_EQ(o.input, "C:\\in");
    EXPECT_EQ(o.output, "C:\\b");
    EXPECT_EQ(o.blockSize, 4096u);
    EXPECT_EQ(o.count, 7u);
    EXPECT_EQ(o.skip, 2u);
    EXPECT_EQ(o.seek, 5u);
    EXPECT_EQ(o.inputFlags, DdInputFlag::kRepeat | DdInputFlag::kBuffered);
    EXPECT_EQ(o.outputFlags, DdOutputFlag::kAppend);
    EXPECT_EQ(o.conversions, DdConversion::kAsync | DdConversion::kLowSplash);

    Parsed defaults = parse(kFiles);
    // 512 * 1024 bytes. The default count is the largest 64-bit value, which in practice sets no
    // limit.
    EXPECT_EQ(defaults.options.blockSize, 524288u);
    EXPECT_EQ(defaults.options.count, UINT64_MAX);
}

TEST(DdOptionsTest, DerivedFlags)
{
    struct Case {
        uint32_t inputFlags, outputFlags, conversions;
        uint32_t wantInput, wantOutput, wantConversions;
    };
    // Direct I/O is added to a side unless that side asks for buffered. The vss input flag is
    // copied into the conversions, and low splash brings no-truncate with it, because a truncated
    // output would leave nothing to compare with.
    const Case cases[] = {
        {0, 0, 0, DdInputFlag::kDirect, DdOutputFlag::kDirect, 0},
        {DdInputFlag::kBuffered, DdOutputFlag::kBuffered, 0, DdInputFlag::kBuffered, DdOutputFlag::kBuffered, 0},
        {DdInputFlag::kRepeat, DdOutputFlag::kAppend, 0, DdInputFlag::kRepeat | DdInputFlag::kDirect,
         DdOutputFlag::kAppend | DdOutputFlag::kDirect, 0},
        {DdInputFlag::kVss, 0, 0, DdInputFlag::kVss | DdInputFlag::kDirect, DdOutputFlag::kDirect, DdConversion::kVss},
        {0, 0, DdConversion::kLowSplash, DdInputFlag::kDirect, DdOutputFlag::kDirect,
         DdConversion::kLowSplash | DdConversion::kNoTruncate},
    };
    for (const auto& c : cases) {
        DdOptions o;
        o.inputFlags = c.inputFlags;
        o.outputFlags = c.outputFlags;
        o.conversions = c.conversions;
        applyDerivedDdFlags(o);
        EXPECT_EQ(o.inputFlags, c.wantInput);
        EXPECT_EQ(o.outputFlags, c.wantOutput);
        EXPECT_EQ(o.conversions, c.wantConversions);
    }
}

} // namespace
