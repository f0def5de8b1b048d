/*
 * Runs pairs of jobs against real folders and checks that what one job leaves in its data
 * directory steers the next: the expected byte total, full scan or not, full or incremental index,
 * snapshot time and change tracking. The fixture's job() builds fresh options and a command on
 * them; loadState() then reads the previous job's files and saveState() writes this job's, both
 * returning the captured log. Nothing scans the source in between, so tests set statistics and
 * times by hand. Each test needs job() first, then load, then save, because the command works on
 * the options that job() created.
 */
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/velmor/src/index_file_io.h"
#include "hostagents/velmor/src/job_state_files.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/testing/fresh_options.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The target's data directory as the platform calls see it. The helpers below reach the same
// folder through hostFile, whose names are relative to C:\data.
const std::wstring kDataDirectory = L"C:\\data\\stage\\.talvoro";

// Jobs on the target C:\data\stage of the source C:\, one after the other, on real folders.
class VelmorJobStateTest : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        // The thresholds belong to the shared logger instance and would outlive the test, so each
        // one is remembered here before it is set to DEBUG and put back in TearDown.
        for (int channel = 0; channel < LogChannel::COUNT; ++channel) {
            thresholds_[channel] = TalvoroLogger::instance()->threshold(channel);
            TalvoroLogger::instance()->setLevel(channel, LogLevel::DEBUG, false);
        }
    }

    void TearDown() override
    {
        // The command was built with pointers to the options and their statistics, so it has to go
        // before the options are released. The base class is torn down last, mirroring SetUp.
        command_.reset();
        VelmorOptions::release();
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            TalvoroLogger::instance()->setLevel(channel, thresholds_[channel], false);
        VelmorPlatformRoot::TearDown();
    }

    // A new job with fresh options from the arguments after the source and target.
    VelmorOptions& job(std::vector<std::string> rest = {})
    {
        // Drop the old command before loading fresh options, since it still points at the previous
        // ones. For the same reason a test copies values it needs later, such as usedFirst, before
        // it calls job() again.
        command_.reset();
        std::vector<std::string> args = {"--source", "C:\\", "--target", "C:\\data\\stage"};
        args.insert(args.end(), rest.begin(), rest.end());
        VelmorOptions& options = loadFreshOptions(args);
        command_ = std::make_unique<VelmorCommand>(&options, &options.statistics);
        return options;
    }

    // The capture lives only for this call, so the text holds the messages of this load alone. An
    // exception from loadJobState passes through to the test.
    std::string loadState()
    {
        core_testing::LogCapture log;
        command_->loadJobState();
        return log.text();
    }

    std::string saveState()
    {
        core_testing::LogCapture log;
        command_->saveJobState();
        return log.text();
    }

    // Binary mode keeps the "\r\n" line ends, so tests can compare the exact bytes. A missing file
    // gives an empty string just as an empty file does; use hasStateFile to tell them apart.
    std::string stateFile(const std::string& name)
    {
        std::ifstream in(hostFile("stage\\.talvoro\\" + name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool hasStateFile(const std::string& name) { return fs::exists(hostFile("stage\\.talvoro\\" + name)); }
    // Makes the folder first, because tests call this before any job has created it. Existing
    // content is replaced, and the temporary stream closes at the end of the statement, so the
    // next load sees the whole text.
    void writeStateFile(const std::string& name, const std::string& text)
    {
        fs::create_directories(hostFile("stage\\.talvoro"));
        std::ofstream(hostFile("stage\\.talvoro\\" + name), std::ios::binary) << text;
    }

    // Returns the unpacked index, or an empty string if it can't be opened. gzread gives 0 at the
    // end and a negative number on error; both stop the loop, so a damaged file yields the text
    // read up to there.
    std::string indexText(const std::string& name)
    {
        gzFile in = ::gzopen(hostFile(name).c_str(), "rb");
        if (!in)
            return {};
        std::string text;
        char buffer[4096];
        int n;
        while ((n = ::gzread(in, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        ::gzclose(in);
        return text;
    }

    // Null until the first job() of a test, so loadState and saveState must not be called before
    // it.
    std::unique_ptr<VelmorCommand> command_;
    int thresholds_[LogChannel::COUNT] = {};
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first job finds nothing: it expects what the source holds, writes a full index, and leaves a hidden, system
// data directory with one "disk_stats" line and the "indexed" marker. The next job builds on that.
TEST_F(VelmorJobStateTest, FirstJobCreatesTheDirectoryAndTheNextBuildsOnIt)
{
    VelmorOptions& first = job({"--indexfile", "C:\\data\\idx\\index1.txt.gz"});
    std::string log = loadState();
    EXPECT_TRUE(contains(log, "Full index creation because the previous backup did not generate an index")) << log;
    EXPECT_FALSE(contains(log, "full filesystem scan")) << log;
    EXPECT_FALSE(first.fullScan);
    uint64_t usedFirst = first.statistics.sourceUsedBytes;
    EXPECT_GT(usedFirst, 0u);
    EXPECT_EQ(first.statistics.expectedBytes, usedFirst);
    uint32_t attributes = platform::getFileAttributesW(kDataDirectory);
    ASSERT_NE(attributes, platform::INVALID_FILE_ATTRIBUTES);
    // Masked to the three expected bits, so other attributes the folder may carry don't matter.
    EXPECT_EQ(attributes & (platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_HIDDEN |
                            platform::FILE_ATTRIBUTE_SYSTEM),
              platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM);

    // Distinct values, so the last three fields of the "disk_stats" line show which statistic went
    // where.
    first.statistics.examinedBytes = 500;
    first.statistics.examinedFiles = 7;
    first.statistics.examinedDirectories = 3;
    saveState();
    EXPECT_EQ(stateFile("disk_stats"),
              std::to_string(usedFirst) + ", " + std::to_string(usedFirst) + ", 500, 7, 3\r\n");
    EXPECT_TRUE(hasStateFile("indexed"));
    EXPECT_FALSE(hasStateFile("start_paths"));
    EXPECT_FALSE(hasStateFile("last_snapshot_time"));
    EXPECT_FALSE(hasStateFile("rct-unmap"));
    EXPECT_EQ(indexText("idx\\index1.txt.gz"), "INDEX_START\nFULL\n#OP SIZE CRTIME MTIME TYPE PATH\nINDEX_END\n");

    VelmorOptions& second = job({"--indexfile", "C:\\data\\idx\\index2.txt.gz"});
    log = loadState();
    EXPECT_TRUE(contains(log, "Incremental index creation")) << log;
    // Loading removes the marker and only a successful save puts it back. A job that dies in
    // between therefore makes the next index a full one.
    EXPECT_FALSE(hasStateFile("indexed")) << "a failed job must leave no marker behind";
    PreviousDiskStats previous;
    previous.sourceUsedBytes = usedFirst;
    previous.examinedBytes = 500;
    // Computed with the real function instead of a fixed number, because the first job's own files
    // may have changed how much the source holds.
    EXPECT_EQ(second.statistics.expectedBytes, expectedJobBytes(false, previous, second.statistics.sourceUsedBytes));
    saveState();
    std::string stats = stateFile("disk_stats");
    // Each save appends its line instead of replacing the file: one line after the first job, two
    // now.
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 2);
}

// A previous job that examined nothing but whose line says the source was empty: the expected total is what the
// previous job examined plus all that the source holds now.
TEST_F(VelmorJobStateTest, ExpectedTotalUsesTheLastDiskStatsLine)
{
    // The first field is the source's used size and the third the examined bytes. From the last
    // line the total is 1000 + now - 0; the first line would have given 999999 + now - 999.
    writeStateFile("disk_stats", "999, 1, 999999, 1, 1\r\n0, 0, 1000, 0, 0\r\n");
    VelmorOptions& options = job();
    loadState();
    EXPECT_EQ(options.statistics.expectedBytes, 1000 + options.statistics.sourceUsedBytes);

    // The previous use is the largest 64-bit value, so plain unsigned arithmetic on 10 + now -
    // previous would wrap to now + 11. The result must be 0. Three fields are enough for the line
    // to be accepted.
    writeStateFile("disk_stats", "18446744073709551615, 0, 10\r\n");
    VelmorOptions& shrunk = job();
    loadState();
    EXPECT_EQ(shrunk.statistics.expectedBytes, 0u) << "never a wrapped-around total";

    // A line that can't be parsed counts as all zeros, so the total is 0 + now - 0, just what the
    // source holds.
    writeStateFile("disk_stats", "x, 0, 10\r\n");
    VelmorOptions& bad = job({"--restore"});
    std::string log = loadState();
    EXPECT_TRUE(contains(log, "Failed converting 'x, 0, 10' into disk stats, resetting to zero")) << log;
    EXPECT_EQ(bad.statistics.expectedBytes, bad.statistics.sourceUsedBytes);
}

// Specified files: their sizes, not the volume's.
TEST_F(VelmorJobStateTest, SpecifiedFilesGiveTheExpectedTotal)
{
    makeFile("f1.bin", std::string(10, 'a'));
    makeFile("f2.bin", std::string(32, 'b'));
    // 10 + 32 = 42: the missing file adds nothing and doesn't make the load fail.
    VelmorOptions& options =
        job({"--file", "C:\\data\\f1.bin", "--file", "C:\\data\\f2.bin", "--file", "C:\\data\\missing.bin"});
    loadState();
    EXPECT_EQ(options.statistics.expectedBytes, 42u);
}

// Start paths as the previous job left them against this job's: one side empty asks for a full scan (even when
// paths were removed); both sides with paths hand only the difference to the file set.
TEST_F(VelmorJobStateTest, StartPathChanges)
{
    // The fourth case differs only by a trailing backslash, which must not count as a change. In
    // the last, b is on both sides, so only c is added and only a is removed.
    struct Case {
        std::vector<std::string> previous; // the previous job's arguments
        std::vector<std::string> current;
        bool fullScan;
        std::vector<std::wstring> added;
        std::vector<std::wstring> removed;
    } cases[] = {
        {{}, {}, false, {}, {}},
        {{}, {"--start", "C:\\data\\a"}, true, {}, {}},
        {{"--start", "C:\\data\\a"}, {}, true, {}, {}},
        {{"--start", "C:\\data\\a"}, {"--start", "C:\\data\\a\\"}, false, {}, {}},
        {{"--start", "C:\\data\\a", "--start", "C:\\data\\b"},
         {"--start", "C:\\data\\b", "--start", "C:\\data\\c"},
         false,
         {L"C:\\data\\c"},
         {L"C:\\data\\a"}},
    };
    for (const Case& c : cases) {
        // Wipes the data directory along with the target, so no case sees state from the one
        // before it.
        fs::remove_all(hostFile("stage"));
        job(c.previous);
        loadState();
        saveState();
        VelmorOptions& options = job(c.current);
        std::string log = loadState();
        // Counts arguments, not paths: one start path shows as 2, because "--start" is counted
        // too.
        std::string context = std::to_string(c.previous.size()) + " -> " + std::to_string(c.current.size());
        EXPECT_EQ(options.fullScan, c.fullScan) << context;
        EXPECT_EQ(contains(log, "Start paths have been added, performing a full filesystem scan"), c.fullScan)
            << context << log;
        // The expected paths go through the same normalizing as the stored ones, and sets make
        // their order irrelevant.
        std::set<std::wstring> added;
        for (const std::wstring& path : c.added)
            added.insert(options.fileSet.normalizePath(path));
        std::set<std::wstring> removed;
        for (const std::wstring& path : c.removed)
            removed.insert(options.fileSet.normalizePath(path));
        EXPECT_EQ(options.fileSet.addedStartPaths, added) << context;
        EXPECT_EQ(options.fileSet.removedStartPaths, removed) << context;
    }
}

// Prune paths, then include patterns, then exclude patterns: the first that changed names the full scan.
TEST_F(VelmorJobStateTest, OtherRuleChangesNameTheFirstDifference)
{
    // In the second case both prune paths and include patterns change, yet only the prune message
    // may appear. The last case also adds a trailing backslash to the prune path, which is still
    // no change.
    struct Case {
        std::vector<std::string> previous; // the previous job's arguments
        std::vector<std::string> current;
        const char* message; // null: no full scan
    } cases[] = {
        {{"--exclude", "*.tmp"}, {"--exclude", "*.bak"}, "Exclude patterns have changed"},
        {{"--prune", "C:\\data\\p", "--include", "*.txt"},
         {"--prune", "C:\\data\\q", "--include", "*.doc"},
         "Prune paths have changed"},
        {{}, {"--include", "*.txt"}, "Include patterns have changed"},
        {{"--prune", "C:\\data\\p", "--exclude", "*.b", "--exclude", "*.a"},
         {"--exclude", "*.a", "--exclude", "*.b", "--prune", "C:\\data\\p\\"},
         nullptr}, // the same rules in another order
    };
    for (const Case& c : cases) {
        fs::remove_all(hostFile("stage"));
        job(c.previous);
        loadState();
        saveState();
        VelmorOptions& options = job(c.current);
        std::string log = loadState();
        EXPECT_EQ(options.fullScan, c.message != nullptr) << log;
        // Counts all three messages, since looking only for the expected one would miss a second
        // reason logged beside it.
        int messages = 0;
        for (const char* m :
             {"Prune paths have changed", "Include patterns have changed", "Exclude patterns have changed"})
            messages += contains(log, m) ? 1 : 0;
        EXPECT_EQ(messages, c.message ? 1 : 0) << log;
        // A null message can't be turned into a std::string, so the full text is checked only
        // where one is expected.
        if (c.message) {
            EXPECT_TRUE(contains(log, std::string(c.message) + ", performing a full filesystem scan")) << log;
        }
    }
}

// The marker decides between a full and an incremental index, and "--force-full-index" overrides
// it. A given last backup date adds a PREV_CDATE line in milliseconds: 1700000000 seconds becomes
// 1700000000000.
TEST_F(VelmorJobStateTest, IndexKindAndPreviousTime)
{
    struct Case {
        bool indexed;
        std::vector<std::string> options;
        const char* message;
        const char* header;
    } cases[] = {
        {false, {}, "Full index creation because the previous backup did not generate an index", "FULL\n"},
        {true, {}, "Incremental index creation", "INCREMENTAL\n"},
        {true, {"--force-full-index"}, "Forcing full index creation", "FULL\n"},
        {true,
         {"--last-backup-date", "1700000000"},
         "Incremental index creation",
         "INCREMENTAL\nPREV_CDATE 1700000000000\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(hostFile("stage"));
        // The marker is empty: its presence alone counts.
        if (c.indexed)
            writeStateFile("indexed", "");
        std::vector<std::string> args = {"--indexfile", "C:\\data\\idx\\index0.txt.gz"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        VelmorOptions& options = job(args);
        std::string log = loadState();
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_FALSE(hasStateFile("indexed"));
        // This test never calls saveState, so it finishes and closes the index itself; the text
        // must be on disk before it is read back.
        options.indexWriter->finish();
        options.indexWriter->close();
        EXPECT_EQ(indexText("idx\\index0.txt.gz"),
                  std::string("INDEX_START\n") + c.header + "#OP SIZE CRTIME MTIME TYPE PATH\nINDEX_END\n");
    }
}

// An index dropped for its size leaves no marker, so the next index is full again.
TEST_F(VelmorJobStateTest, IndexPastItsLimitLeavesNoMarker)
{
    VelmorOptions& options = job({"--indexfile", "C:\\data\\idx\\index0.txt.gz", "--maxindexfilesize", "1"});
    loadState();
    // 1 << 20 is 1048576 characters in a single write, enough to pass the limit given as 1. The
    // save must then leave neither the marker nor the index file.
    options.indexWriter->write(std::string(1 << 20, 'x'));
    EXPECT_TRUE(options.indexWriter->exceededLimit());
    saveState();
    EXPECT_FALSE(hasStateFile("indexed"));
    EXPECT_FALSE(fs::exists(hostFile("idx\\index0.txt.gz")));

    job({"--indexfile", "C:\\data\\idx\\index0.txt.gz"});
    EXPECT_TRUE(contains(loadState(), "Full index creation because the previous backup did not generate an index"));
}

TEST_F(VelmorJobStateTest, SnapshotTimeIsKeptForTheNextJob)
{
    job();
    loadState();
    // Set by hand in place of a snapshot taken by the job; the save writes it as a single line.
    command_->snapshotCreationTime = 1700000000;
    std::string log = saveState();
    EXPECT_TRUE(contains(log, "Wrote last snapshot time 1700000000")) << log;
    EXPECT_EQ(stateFile("last_snapshot_time"), "1700000000\r\n");

    VelmorOptions& next = job();
    log = loadState();
    EXPECT_EQ(next.previousSnapshotTime, 1700000000);
    EXPECT_TRUE(contains(log, "Read last snapshot time of 1700000000")) << log;
    saveState(); // no snapshot this time: the old time must not survive
    EXPECT_FALSE(hasStateFile("last_snapshot_time"));

    // The text starts with digits but must be refused as a whole, not read as 12. The time then
    // stays 0.
    writeStateFile("last_snapshot_time", "12abc\r\n");
    VelmorOptions& bad = job();
    log = loadState();
    EXPECT_TRUE(contains(log, "Failed converting '12abc' into last snapshot date")) << log;
    EXPECT_EQ(bad.previousSnapshotTime, 0);
}

// With change-tracking ids and no "rct-unmap", the job runs without them; the job leaves the marker behind.
TEST_F(VelmorJobStateTest, RctUnmapMarker)
{
    // The ids are set directly on the options, after job() and before the load that acts on them.
    VelmorOptions& options = job();
    options.rctIds = "instance,vm";
    options.rctGiven = true;
    std::string log = loadState();
    EXPECT_TRUE(contains(log, "Forcing a low-splash backup because the previous backup did not handle unmapping VHDX "
                              "blocks"))
        << log;
    EXPECT_TRUE(options.ignoreCbt);
    EXPECT_EQ(options.ignoreCbtReason, "fix bug 60717");
    saveState();
    EXPECT_TRUE(hasStateFile("rct-unmap"));

    // The marker from the save above is now there, so the same ids no longer switch change
    // tracking off.
    VelmorOptions& next = job();
    next.rctIds = "instance,vm";
    loadState();
    EXPECT_FALSE(next.ignoreCbt);
}

// A plain file stands where a folder is needed, first at the target itself, then at the data
// directory inside it. The load creates that directory, so the exception is expected there and not
// from job().
TEST_F(VelmorJobStateTest, DataDirectoryThatCannotBeMadeFailsTheJob)
{
    for (const char* blocker : {"stage", "stage\\.talvoro"}) {
        // remove_all deletes a plain file as well as a folder, which clears the first round's
        // blocker before the second round makes "stage" a real folder.
        fs::remove_all(hostFile("stage"));
        if (std::string(blocker) != "stage")
            fs::create_directories(hostFile("stage"));
        makeFile(blocker, "not a folder");
        job();
        EXPECT_THROW(loadState(), VL_Exc) << blocker;
    }
}

} // namespace
