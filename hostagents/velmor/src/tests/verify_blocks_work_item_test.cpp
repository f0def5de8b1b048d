/*
 * Runs the verification work items on pairs of sparse files and checks their exit codes, counters
 * and log lines. Both kinds of item share the data object from makeData(): a block item compares
 * its own range and raises verifyDifferenceCount, and the analyzer acts on that count, so it has
 * to run afterwards. In the tests a full verification goes on after a difference and leaves it to
 * the analyzer to end the engine with 40, while a sampled one ends with 40 itself.
 */
#include "hostagents/velmor/src/verify_blocks_work_item.h"

#include "hostagents/platform/activity_monitor_server.h"
#include "hostagents/platform/testing/activity_monitor_files.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/src/verify_analyzer_work_item.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
// The size of a sampled block. A 1 GiB range holds 16,384 of them, numbered 0 to 16,383.
constexpr uint64_t kBlock = 65536;

// Runs the item; the exit code it ended the engine with, 0 when it returned.
int32_t exitCodeOf(WorkItem& item)
{
    try {
        item.execute();
    } catch (const ShutdownException& e) {
        return e.exitCode();
    } catch (const VL_Exc& e) {
        // An error kind of 0 would look like a normal return, so it is reported as -1.
        return e.getErrorKind() != 0 ? e.getErrorKind() : -1;
    }
    return 0;
}

class VerifyTest : public velmor_testing::WorkItemFileTest {
protected:
    void TearDown() override
    {
        // The tracker is set through a free function and not held by the fixture, so one left
        // behind could reach the next test.
        setFileChangeTracker(nullptr);
        WorkItemFileTest::TearDown();
    }
    // A sparse file of the size whose bytes at the given offsets hold text.
    void makeSparse(const std::string& name, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& bytes)
    {
        std::ofstream(hostFile(name)).close();
        // Growing an empty file fills it with zeros without writing them, which keeps the 2 GiB
        // files of the sampling tests cheap. The file must exist first, hence the stream above.
        fs::resize_file(hostFile(name), size);
        int fd = ::open(hostFile(name).c_str(), O_WRONLY);
        for (const auto& [offset, text] : bytes)
            EXPECT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    size_t countOf(const std::string& part)
    {
        std::string text = log.text();
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
};

TEST_F(VerifyTest, FullVerificationCountsADifferenceAndTheAnalyzerEndsTheEngine)
{
    options->verify = true;
    const uint64_t size = 2 * 1024 * 1024;
    makeSparse("source", size, {{0, "head"}, {700000, "same"}});
    // 150 blocks of 4,096 bytes differ from 1 MiB on.
    std::vector<std::pair<uint64_t, std::string>> planted = {{0, "head"}, {700000, "same"}};
    // One byte in each block, 7 bytes after its start, is enough to make the block differ. The
    // source holds zeros there.
    for (uint64_t block = 0; block < 150; ++block)
        planted.emplace_back(1024 * 1024 + block * 4096 + 7, "X");
    makeSparse("target", size, planted);
    auto data = makeData("source", "target");

    // The first half is equal in both files, so this item leaves the count at 0; the planted bytes
    // all lie in the second half.
    VerifyBlocksWorkItem first(data, 0, size / 2);
    EXPECT_EQ(exitCodeOf(first), 0);
    EXPECT_EQ(data->verifyDifferenceCount.load(), 0);
    VerifyBlocksWorkItem second(data, size / 2, size / 2);
    EXPECT_EQ(exitCodeOf(second), 0) << "a full verification goes on after a difference";
    // 150 blocks differ, yet the item counts one difference for its whole range. The logged offset
    // is that of the first differing byte, 1,048,576 + 7 = 1,048,583.
    EXPECT_EQ(data->verifyDifferenceCount.load(), 1);
    // The diagnostics follow on lines of their own.
    EXPECT_TRUE(logHas("Full verification found differences in C:\\data\\source at offset 1048583\n")) << log.text();
    EXPECT_TRUE(logHas("   ChangedBlocks type is 0\n"));
    EXPECT_TRUE(logHas("   source 4096 bytes is zero\n"));
    EXPECT_TRUE(logHas("   target 4096 bytes is not zero\n"));
    EXPECT_TRUE(logHas("Verified backup fully for C:\\data\\source [1048576 - 2097152]"));

    VerifyAnalyzerWorkItem analyzer(data);
    EXPECT_EQ(exitCodeOf(analyzer), 40);
    // The analyzer compares blocks of 4,096 bytes and stops at 100 of the 150. The first is block
    // 256, since 1,048,576 / 4,096 = 256.
    EXPECT_EQ(countOf("Difference encountered at block "), 100u);
    EXPECT_TRUE(logHas("Difference encountered at block 256 (offset 1048576)\n"));
    EXPECT_TRUE(logHas("100 differences found, stopping comparison"));
    EXPECT_TRUE(logHas("Completed verify analyzer on C:\\data\\source"));
}

TEST_F(VerifyTest, AnAnalyzerWithoutCountedDifferencesDoesNothing)
{
    makeSparse("source", 8192, {});
    makeSparse("target", 8192, {{5, "x"}});
    // The files do differ at byte 5, but no block item has counted it, so the analyzer returns
    // without comparing.
    VerifyAnalyzerWorkItem analyzer(makeData("source", "target"));
    EXPECT_EQ(exitCodeOf(analyzer), 0);
    EXPECT_FALSE(logHas("Verify analyzer running"));
}

TEST_F(VerifyTest, ATargetShortInsideTheRangeEndsWith65)
{
    options->verify = true;
    makeSparse("source", 1024 * 1024, {{1000, "data"}});
    makeSparse("target", 600 * 1024, {{1000, "data"}});
    VerifyBlocksWorkItem item(makeData("source", "target"), 0, 1024 * 1024);
    EXPECT_EQ(exitCodeOf(item), 65);
    // The first 512 KiB are read from both files. The second read gets another 524,288 bytes from
    // the source, but the target has 614,400 - 524,288 = 90,112 left.
    EXPECT_TRUE(logHas("SourceBytes: 524288, TargetBytes: 90112")) << log.text();
}

TEST_F(VerifyTest, ACopyThatIsNeitherIncrementalNorVerifiedIsNotRead)
{
    makeSparse("source", 8192, {});
    makeSparse("target", 8192, {{5, "x"}});
    auto data = makeData("source", "target");
    // With this copy method and without the verify option, the item returns before reading;
    // otherwise the difference at byte 5 would show.
    data->copyMethod = 0;
    VerifyBlocksWorkItem item(data, 0, 8192);
    EXPECT_EQ(exitCodeOf(item), 0);
    EXPECT_EQ(options->statistics.verifiedBytes.load(), 0u);
}

TEST_F(VerifyTest, SamplingReadsTheChosenBlocksOfEachRange)
{
    // A file of two 1 GiB chunks; the sampled blocks 0 and 16,383 of the second chunk are read.
    makeSparse("source", 2 * kGiB, {{kGiB + 16383 * kBlock, "same"}});
    makeSparse("target", 2 * kGiB, {{kGiB + 16383 * kBlock, "same"}});
    auto data = makeData("source", "target");
    data->copyMethod = 2;
    // Block numbers count from the start of the item's range, not of the file: block 0 lies at 1
    // GiB here, and block 16,384 would begin at its end, 2 GiB.
    data->setRandomVerifyBlocks({0, 16383, 16384});
    VerifyBlocksWorkItem item(data, kGiB, kGiB);
    EXPECT_EQ(exitCodeOf(item), 0);
    EXPECT_EQ(options->statistics.verifiedBytes.load(), 2 * kBlock) << "block 16,384 lies outside the range";
    EXPECT_TRUE(logHas("Verified incremental backup randomly for C:\\data\\source [1073741824 - 2147483648]"));
}

TEST_F(VerifyTest, ASampledDifferenceForcesALowSplashBackupAndEndsWith40)
{
    struct Case {
        const char* name;
        bool rct;
        const char* logged;
    };
    const Case cases[] = {
        {"tracked", false, "Stopped tracking C:\\data\\tracked to force a low-splash backup"},
        {"rct", true, "Marked C:\\data\\rct to perform a low-splash backup"},
    };
    platform::testing::writeTrackedFiles({{"C:\\data\\tracked", {}}, {"C:\\data\\other", {}}});
    platform::ActivityMonitorServer monitor;
    ASSERT_EQ(monitor.start(), 0u);
    fs::create_directories(hostFile("talvoro"));
    // The list of verify failures is kept in this directory; the set checked at the end comes from
    // it.
    options->dataDirectory = L"C:\\data\\talvoro";
    for (const Case& c : cases) {
        // Non-empty ids select how the next backup is forced: the file is marked as a verify
        // failure. Without them its tracking is stopped.
        options->rctIds = c.rct ? "rct ids" : "";
        std::string target = std::string(c.name) + " copy";
        // The texts differ in their first letter, so the offset is exact: 1,073,741,824 + 16,383 *
        // 65,536 + 9 = 2,147,418,121.
        makeSparse(c.name, 2 * kGiB, {{kGiB + 16383 * kBlock + 9, "source"}});
        makeSparse(target, 2 * kGiB, {{kGiB + 16383 * kBlock + 9, "target"}});
        auto data = makeData(c.name, target);
        data->copyMethod = 2;
        data->setRandomVerifyBlocks({0, 16383});
        VerifyBlocksWorkItem item(data, kGiB, kGiB);
        EXPECT_EQ(exitCodeOf(item), 40) << c.name;
        EXPECT_EQ(data->verifyDifferenceCount.load(), 1) << c.name;
        EXPECT_TRUE(logHas("Random verification found differences in C:\\data\\" + std::string(c.name) +
                           " at offset 2,147,418,121\n"))
            << log.text();
        EXPECT_TRUE(logHas(c.logged)) << log.text();
    }
    std::ifstream in(root_ + "/activity_monitor/tracked.txt");
    std::stringstream tracked;
    tracked << in.rdbuf();
    // The file that differed is gone from the monitor's list, and the unrelated one is still
    // there.
    EXPECT_EQ(tracked.str().find("tracked"), std::string::npos) << tracked.str();
    EXPECT_NE(tracked.str().find("other"), std::string::npos) << tracked.str();
    // The tracked file is not in the set: each case uses one of the two ways, not both.
    EXPECT_EQ(options->verifyFailureSet(), std::set<std::wstring>{L"C:\\data\\rct"});
}

} // namespace
