/*
 * Runs the diff command on pairs of generated files and checks its two kinds of output. Without a
 * length it prints differing ranges to standard output as "offset size" in whole 4096-byte blocks;
 * with a length it lists the single differing bytes in the log instead. The fixture maps drive C
 * to a temporary folder, captures the log and clears injected system-call faults after each test.
 * The faults stand for read and seek errors that ordinary files would not give.
 */
#include "hostagents/zurozira/program/diff_command.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class DiffCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The platform root comes first, since the folder for drive C is created inside it;
        // TearDown releases the two in reverse order.
        platformRoot_.emplace("diff");
        root_ = platformRoot_->path();
        fs::create_directories(root_ / "drives" / "C" / "data");
        log_.emplace();
    }
    void TearDown() override
    {
        // Faults and the logger instance outlive a single test, so both are put back; otherwise a
        // leftover fault would hit the next test's reads.
        platform::clearFaults();
        TalvoroLogger::instance()->linePrefixEnabled = true;
        log_.reset();
        platformRoot_.reset();
    }

    // A file under C:\data of `size` bytes, each byte its offset's low bits, with the given bytes changed.
    void writeFile(const std::string& name, size_t size, const std::vector<size_t>& changed = {})
    {
        std::vector<char> data(size);
        // Only the low eight bits of i * 7 are kept, so the pattern repeats every 256 bytes and
        // two files of equal size start out identical.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7);
        // XOR with a non-zero value changes the byte whatever it was, so each listed offset is
        // certain to differ. Every offset must be below size.
        for (size_t at : changed)
            data[at] = static_cast<char>(data[at] ^ 0x5a);
        std::ofstream(root_ / "drives" / "C" / "data" / name, std::ios::binary).write(data.data(), size);
    }

    // Gives the command a null-terminated vector that starts with its own word, as the program
    // entry does. There is no count, so the null is the only end mark. args is taken by value
    // because the pointers need writable strings that live through the call.
    int run(std::vector<std::string> args, std::string& out)
    {
        args.insert(args.begin(), "diff");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int rc = runDiffCommand(argv.data());
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    std::string logText() { return log_->text(); }

    std::optional<core_testing::TempPlatformRoot> platformRoot_;
    fs::path root_;
    std::optional<core_testing::LogCapture> log_;
};

constexpr size_t kTenMiB = 10 * 1024 * 1024;

TEST_F(DiffCommandTest, ListsDifferingRangesMergingAdjacentBlocks)
{
    writeFile("a.bin", kTenMiB);
    // Bytes 5000 and 9000 lie in the neighbouring blocks at 4096 and 8192, which merge into "4096
    // 8192". Byte 20000 lies in the block at 16384, apart from them. The last byte falls in the
    // final block, at 10485760 - 4096 = 10481664.
    writeFile("b.bin", kTenMiB, {5000, 9000, 20000, kTenMiB - 1});
    writeFile("same.bin", kTenMiB);
    std::string out;
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\b.bin"}, out), 0);
    EXPECT_EQ(out, "4096 8192\n16384 4096\n10481664 4096\n");
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\\\data\\same.bin"}, out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(DiffCommandTest, WithLengthListsBytesOfTheComparedBlocksOnly)
{
    writeFile("a.bin", kTenMiB);
    writeFile("b.bin", kTenMiB, {5000, 9000, 20000});
    std::string out;
    // Length 8192 covers the blocks at 0 and 4096, so of the three changed bytes only 5000 is
    // compared. Standard output stays empty because the listing goes to the log.
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\b.bin", "0", "8192"}, out), 0);
    EXPECT_EQ(out, "");
    std::string log = logText();
    char expected[64];
    // Worked out, 5000 is 1388 in hex, 5000 * 7 has the low byte b8, and b8 ^ 5a is e2, so the
    // line reads "1388: b8    e2" with the offset padded to twelve columns.
    std::snprintf(expected, sizeof expected, "%12x: %02x    %02x\n", 5000, (5000 * 7) & 0xff,
                  ((5000 * 7) & 0xff) ^ 0x5a);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(log.find("4e20"), std::string::npos) << "byte 20000 lies beyond the length";
    EXPECT_EQ(log.find("2328"), std::string::npos) << "byte 9000 lies in the third block";
}

TEST_F(DiffCommandTest, OffsetAndLengthLimits)
{
    writeFile("a.bin", 64 * 1024);
    // In the log these offsets appear in hex: 8192 is 2000 and 40000 is 9c40.
    writeFile("b.bin", 64 * 1024, {0, 8192, 40000});
    struct {
        std::vector<std::string> extra;
        std::string logged; // a byte offset that must be listed, or "" for none
        std::string absent;
    } cases[] = {
        {{"8192", "1"}, "        2000:", "9c40"},        // length 1 compares one whole block
        {{"0", "0"}, "", "        2000:"},               // length 0 compares nothing
        {{"12288", "100000"}, "        9c40:", "2000:"}, // from an offset to the end
    };
    for (const auto& c : cases) {
        // The log gathers over the whole test, so without clearing it an offset logged by an
        // earlier case would break the check for absent ones.
        ASSERT_TRUE(log_->clear());
        std::vector<std::string> args = {"C:\\data\\a.bin", "C:\\data\\b.bin"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string out;
        EXPECT_EQ(run(args, out), 0);
        std::string log = logText();
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.extra[0] << " " << c.extra[1] << "\n" << log;
        }
        EXPECT_EQ(log.find(c.absent), std::string::npos) << c.extra[0] << " " << c.extra[1] << "\n" << log;
    }
    // An offset alone lists ranges from that offset.
    std::string out;
    // Byte 0 lies before the offset and is not listed. Byte 40000 lies in block 9, which starts at
    // 9 * 4096 = 36864.
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\b.bin", "4096"}, out), 0);
    EXPECT_EQ(out, "8192 4096\n36864 4096\n");
}

TEST_F(DiffCommandTest, ComparesOnlyWhatBothReadsReturnedAndReportsTheLongerTail)
{
    // The shorter file ends inside a block: stale buffer bytes must not hide or invent differences.
    writeFile("long.bin", 600 * 1024);
    writeFile("short.bin", 530000);
    std::string out;
    // The longer file has 614400 bytes, and 614400 - 528384 = 86016, so the range runs to its very
    // end.
    EXPECT_EQ(run({"C:\\data\\long.bin", "C:\\data\\short.bin"}, out), 0);
    // 530000 lies in the block at 528384; from there to the end of the longer file everything differs.
    EXPECT_EQ(out, "528384 86016\n");
    // Swapping the files must give the same range, whichever of them ends first.
    EXPECT_EQ(run({"C:\\data\\short.bin", "C:\\data\\long.bin"}, out), 0);
    EXPECT_EQ(out, "528384 86016\n");

    // Equal files shorter than one buffer, not a multiple of the block size: no difference.
    writeFile("odd1.bin", 5000);
    writeFile("odd2.bin", 5000);
    EXPECT_EQ(run({"C:\\data\\odd1.bin", "C:\\data\\odd2.bin"}, out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(DiffCommandTest, Failures)
{
    writeFile("a.bin", 8192);
    std::string out;
    EXPECT_EQ(run({"C:\\data\\a.bin"}, out), 1);
    EXPECT_NE(logText().find("diff <file1> <file2> [offset [length]]"), std::string::npos);

    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\missing.bin"}, out), 1);
    EXPECT_NE(logText().find("Failed to open C:\\data\\missing.bin: "), std::string::npos) << logText();
    // The messages name the path as opened: separator runs collapsed.
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\\\data\\\\\\gone.bin"}, out), 1);
    EXPECT_NE(logText().find("Failed to open C:\\data\\gone.bin: "), std::string::npos) << logText();

    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\a.bin", "12x"}, out), 1);
    EXPECT_NE(logText().find("Invalid offset '12x'"), std::string::npos);

    // The last argument picks the call that fails: the second ReadFile is the first read of the
    // second file, hence offset 0 in the message.
    platform::setFault("ReadFile", 5 /* ERROR_ACCESS_DENIED */, 2);
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\a.bin"}, out), 1);
    EXPECT_NE(logText().find("Reading from C:\\data\\a.bin at offset 0 failed: "), std::string::npos) << logText();
    platform::clearFaults();

    // The message shows the offset with thousands separators and the path with its doubled
    // separator collapsed.
    platform::setFault("SetFilePointerEx", 25, 1);
    EXPECT_EQ(run({"C:\\data\\\\a.bin", "C:\\data\\a.bin", "1234567"}, out), 1);
    EXPECT_NE(logText().find("Failed to seek to offset 1,234,567 in C:\\data\\a.bin"), std::string::npos) << logText();
}

TEST_F(DiffCommandTest, SectorNotFoundEndsTheComparison)
{
    writeFile("a.bin", 8192);
    writeFile("b.bin", 8192, {100});
    // The second pass of both reads hits the end of a raw device.
    platform::setFault("ReadFile", platform::ERROR_SECTOR_NOT_FOUND, 3);
    platform::setFault("ReadFile", platform::ERROR_SECTOR_NOT_FOUND, 4);
    std::string out;
    EXPECT_EQ(run({"C:\\data\\a.bin", "C:\\data\\b.bin"}, out), 0);
    EXPECT_EQ(out, "0 4096\n");
}

} // namespace
