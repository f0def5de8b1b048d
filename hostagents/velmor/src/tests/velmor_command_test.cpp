/*
 * Tests the command that runs a whole copy job, from the checks of source and target through the
 * copy to the statistics, the state files and the exit code. In the fixture, job() loads fresh
 * options and builds a command whose copy is played by a script, and runJob() runs it and keeps
 * the log lines without their prefix. The script must be set before job(), and platform faults
 * after it where their uses are counted. One test swaps the script for the engine's own walk on a
 * real snapshot. An empty list of script passes means that the copy was never started.
 */
#include "hostagents/velmor/src/velmor_command.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/cifs_authenticate.h"
#include "hostagents/velmor/src/dd_snapshot.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/op_timer.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/result_line_text.h"
#include "hostagents/velmor/src/testing/scripted_work_producer.h"
#include "hostagents/velmor/src/testing/fresh_options.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;

// In the engine's mode the result lines reach standard output, GENERIC writing from INFO.
TEST(VelmorCommand, LogLinesGoToStandardOutput)
{
    TalvoroLogger* logger = TalvoroLogger::instance();
    int generic = logger->threshold(LogChannel::GENERIC);
    // Starting from ERROR makes the INFO threshold checked below the work of setUpConsoleOutput
    // and not a leftover.
    logger->setLevel(LogChannel::GENERIC, LogLevel::ERROR, true);
    // The engine's start finds a logger that no earlier test of this process left writing elsewhere.
    logger->closeLog();
    VelmorOptions* options = VelmorOptions::instance();
    {
        VelmorCommand command(options, &options->statistics);
        EXPECT_EQ(command.options(), options);
        EXPECT_EQ(command.statistics(), &options->statistics);
        EXPECT_EQ(command.snapshotCreationTime, 0);
        // Capture begins before the set-up, so that nothing written from there on is missed.
        testing::internal::CaptureStdout();
        VelmorCommand::setUpConsoleOutput();
        LOG_INFO("Bytes Copied: %Q", uint64_t{1234});
        LOG_DEBUG("not at INFO");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Bytes Copied: 1234\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("not at INFO"), std::string::npos) << out;
        EXPECT_EQ(logger->threshold(LogChannel::GENERIC), LogLevel::INFO);
    }
    // The logger is shared by the whole process: its output is closed and its old threshold put
    // back for the tests that follow.
    logger->closeLog();
    logger->setLevel(LogChannel::GENERIC, generic, true);
}

TEST(ResultLineText, ControlCharactersCannotStartALineOfTheirOwn)
{
    // Line feed, carriage return and tab become letter escapes; other control characters, DEL
    // included, become \x and two hex digits. Backslashes and the UTF-8 bytes of an accented
    // letter pass unchanged, so a name that holds a real backslash followed by n prints just like
    // one with a line feed.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"C:\\data\\a.txt", "C:\\data\\a.txt"},
        {"a\nErrorInfo: forged", "a\\nErrorInfo: forged"},
        {"a\r\nApplication-size: 1", "a\\r\\nApplication-size: 1"},
        {"t\tb\x01\x7f", "t\\tb\\x01\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printableText(c.in), c.out);
}

TEST(VelmorCommand, SnapshotTimeIsSecondsSince1970)
{
    // A FILETIME counts units of 100 ns from 1601: 132000000000000000 / 10000000 = 13200000000
    // seconds, less the 11644473600 seconds from 1601 to 1970, gives 1555526400.
    EXPECT_EQ(snapshotTimeFromFileTime(132000000000000000), 1555526400);
}

// The text of each logger line, without the logger's prefix (up to the first "]" and the blanks after it).
std::vector<std::string> messages(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t bracket = line.find(']');
        // A line that does not begin with a digit is kept whole. The second half of a message that
        // held a raw line feed therefore shows up as a line of its own, which the tests on forged
        // lines depend on.
        if (line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) && bracket != std::string::npos) {
            size_t start = line.find_first_not_of(' ', bracket + 1);
            // A prefix with nothing after it leaves an empty string, which is still added, so
            // positions in the list match positions in the log.
            line = start == std::string::npos ? std::string() : line.substr(start);
        }
        lines.push_back(line);
    }
    return lines;
}

// Compares only the beginning of each line, so callers can leave out the parts that vary, such as
// times or an error text. A line shorter than the prefix does not match.
bool hasLine(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Copy jobs from C:\data to C:\stage on a fresh platform root, the copy played by a script. (A target inside the
// source is refused: see VelmorJobTest.OverlappingSourceAndTargetAreRefusedBeforeAnythingChanges.)
class VelmorJobTest : public VelmorPlatformRoot {
protected:
    // The base class goes first because stageFile builds on the root it sets up. The threshold of
    // each channel is noted before it is set to INFO, since the logger outlives the test.
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        fs::create_directories(stageFile(""));
        for (int channel = 0; channel < LogChannel::COUNT; ++channel) {
            thresholds_[channel] = TalvoroLogger::instance()->threshold(channel);
            TalvoroLogger::instance()->setLevel(channel, LogLevel::INFO, false);
        }
    }

    // The command holds pointers to the options and their statistics, so it goes before they are
    // released. The other singletons are reset so that logins and ignored errors of one test do
    // not reach the next, and the platform root goes last.
    void TearDown() override
    {
        command_.reset();
        VelmorOptions::release();
        CifsAuthenticate::instance()->resetForTesting();
        LogIgnoreErrors::instance()->resetForTesting();
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            TalvoroLogger::instance()->setLevel(channel, thresholds_[channel], false);
        VelmorPlatformRoot::TearDown();
    }

    // Prepares a job without running it, so a test can still change the returned options or set
    // faults. The previous command is destroyed first because it points to the options that are
    // about to be replaced. Arguments in rest follow the source and target. The producer factory
    // comes from script_, which also collects the record of the passes; calling job() again
    // without a new script continues that record.
    VelmorOptions& job(std::vector<std::string> rest = {}, std::string source = "C:\\data")
    {
        command_.reset();
        std::vector<std::string> args = {"--source", source, "--target", target_};
        args.insert(args.end(), rest.begin(), rest.end());
        VelmorOptions& options = loadFreshOptions(args);
        command_ = std::make_unique<VelmorCommand>(&options, &options.statistics);
        command_->setProducerFactory(script_.factory());
        return options;
    }

    // Runs the job; its exit code, with the lines it wrote in output_.
    int runJob()
    {
        core_testing::LogCapture log;
        int rc = command_->runJob();
        output_ = messages(log.text());
        return rc;
    }

    // A missing file reads as an empty text. Binary mode keeps the \r\n line ends, which the tests
    // compare.
    std::string stateFile(const std::string& name)
    {
        std::ifstream in(stageFile(".talvoro/" + name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Drive C: and a staging volume without a letter (folder drives/staging), to be mounted in a folder of C:.
    void addStagingVolume()
    {
        ASSERT_EQ(
            platform::writeFileAtomically(
                root_ + "/volumes.xml",
                "<volumes><volume guid=\"{5a1c0c5e-0000-4000-8000-00000000000c}\" letter=\"C\" folder=\"drives/C\"/>"
                "<volume guid=\"{5a1c0c5e-0000-4000-8000-0000000000a5}\" folder=\"drives/staging\"/></volumes>\n"),
            0);
        fs::create_directories(root_ + "/drives/staging");
    }

    // Linux path of <target>\<name> ("/" separators).
    std::string stageFile(const std::string& name) const { return root_ + "/drives/" + stageFolder_ + name; }

    // The target of the jobs, and its folder below drives/.
    std::string target_ = "C:\\stage";
    // Has to name the same folder as target_, in Linux form below drives/: C:\stage goes with
    // C/stage/. The slash at the end is needed because stageFile appends the name directly.
    std::string stageFolder_ = "C/stage/";

    // One text of the output lines, for failure messages and for searches that may match in the
    // middle of a line.
    std::string joined() const
    {
        std::string all;
        for (const std::string& line : output_)
            all += line + "\n";
        return all;
    }

    // Plays the copy: exit codes for its passes and a callback that runs during a pass. It records
    // in deleteOnlyFlags whether each pass was a delete-only one. A default script plays a copy
    // that succeeds.
    CopyScript script_;
    std::unique_ptr<VelmorCommand> command_;
    std::vector<std::string> output_;
    int thresholds_[LogChannel::COUNT] = {};
};

TEST_F(VelmorJobTest, AFullTargetGetsOneDeleteOnlyRunOutsideBddJobs)
{
    // Both texts are matched letter by letter with the job's output, so their spelling has to
    // follow the lines it writes.
    const char* const deleteOnly = "Running in delete-only mode to free up more staging disk space";
    const char* const normal = "Running normally after a succcessful delete-only run";
    // Code 20 stands for a full target. Outside bdd jobs it leads to one delete-only pass and, if
    // that returns 0, one more normal pass. With codes 20, 0, 20 the flags are false, true, false,
    // and the second 20 ends the job instead of starting another round. A code such as 40 is
    // passed on without a retry or a restart hint.
    const struct {
        const char* what;
        bool bdd;
        std::vector<int32_t> codes;
        int exitCode;
        std::vector<bool> deleteOnlyFlags;
        bool deleteOnlyLines;
        bool normalLine;
        bool restartHint;
    } cases[] = {
        {"copied at once", false, {0}, 0, {false}, false, false, false},
        {"full, then room after the delete-only run", false, {20, 0, 0}, 0, {false, true, false}, true, true, false},
        {"full again on the third run", false, {20, 0, 20}, 20, {false, true, false}, true, true, true},
        {"the delete-only run fills it too", false, {20, 20}, 20, {false, true}, true, false, true},
        {"a bdd job ends at once", true, {20}, 20, {false}, false, false, true},
        {"another failure ends the job with its code", false, {40}, 40, {false}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script_ = CopyScript{c.codes, {}, {}};
        VelmorOptions& options = job(c.bdd ? std::vector<std::string>{"--bdd"} : std::vector<std::string>{});
        EXPECT_EQ(runJob(), c.exitCode) << joined();
        EXPECT_EQ(script_.deleteOnlyFlags, c.deleteOnlyFlags);
        // Checked only for finished copies: they must have left delete-only mode again, while a
        // job can also end within the delete-only pass.
        if (c.exitCode == 0) {
            EXPECT_FALSE(options.deleteOnlyPass);
        }
        EXPECT_EQ(hasLine(output_, deleteOnly), c.deleteOnlyLines) << joined();
        EXPECT_EQ(hasLine(output_, normal), c.normalLine) << joined();
        EXPECT_EQ(hasLine(output_, "Restart-Hint:"), c.restartHint) << joined();
        EXPECT_EQ(hasLine(output_, "Examined "), c.exitCode == 0) << "the statistics follow only a finished copy";
        EXPECT_FALSE(hasLine(output_, "ErrorInfo:")) << "no deduplicated files met";
    }
}

TEST_F(VelmorJobTest, AFullTargetWithDeduplicatedFilesSaysWhatStagingSizeMayHelp)
{
    // The callback looks up the options when it runs, because job() loads the ones it has to
    // change only after the script is set.
    script_ = CopyScript{{20}, [](size_t) { VelmorOptions::instance()->statistics.ntfsDedupFiles = 3; }, {}};
    VelmorOptions& options = job({"--bdd"});
    EXPECT_EQ(runJob(), 20);
    // Bytes to MiB, then to the nearest GiB: 10752 MiB (10.5 GiB) plus 512 is 11264, which gives
    // 11, while 10751 MiB gives 10.
    uint64_t gib = ((options.statistics.targetTotal.load() >> 20) + 512) / 1024;
    std::string expected = "ErrorInfo: NTFS dedup files exist on C:\\data. Setting a staging disk size larger than " +
                           std::to_string(gib) + " GiB in Advanced Settings for this application may be required.";
    EXPECT_TRUE(hasLine(output_, expected)) << joined();
}

TEST_F(VelmorJobTest, AFailedJobKeepsThePreviousStateFiles)
{
    fs::create_directories(stageFile(".talvoro"));
    std::ofstream(stageFile(".talvoro/disk_stats"), std::ios::binary) << "1, 2, 3, 4, 5\r\n";
    std::ofstream(stageFile(".talvoro/last_snapshot_time"), std::ios::binary) << "77\r\n";
    script_ = CopyScript{{40}, {}, {}};
    job();
    // The copy fails after the job has started, and neither file may be touched: the figures of
    // the last good copy and its snapshot time still describe what is on the target.
    EXPECT_EQ(runJob(), 40);
    EXPECT_EQ(stateFile("disk_stats"), "1, 2, 3, 4, 5\r\n");
    EXPECT_EQ(stateFile("last_snapshot_time"), "77\r\n");

    // The same target again, now with a copy that succeeds. This job has no snapshot, so the old
    // time must go: kept, it would pass for the time of the new copy.
    script_ = CopyScript{{0}, {}, {}};
    job();
    EXPECT_EQ(runJob(), 0) << joined();
    EXPECT_NE(stateFile("disk_stats"), "1, 2, 3, 4, 5\r\n") << "a finished copy adds its line";
    EXPECT_FALSE(fs::exists(stageFile(".talvoro/last_snapshot_time"))) << "no snapshot time found this time";
}

TEST_F(VelmorJobTest, TheWriteCheckLeavesTheTargetRootsTimesAsTheyWere)
{
    // Made beforehand, because creating it during the job would itself change the root's
    // modification time.
    fs::create_directories(stageFile(".talvoro"));
    // Access time first, then modification time. Only the second is checked; the write check would
    // move it to the present by creating and deleting its file in the root.
    const struct timespec old[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stageFile("").c_str(), old, 0), 0);
    script_ = CopyScript{{40}, {}, {}}; // the copy fails after the checks: it writes nothing of its own
    job();
    EXPECT_EQ(runJob(), 40) << joined();
    struct stat st {};
    ASSERT_EQ(::stat(stageFile("").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(VelmorJobTest, TheStatisticsBlockOfAFileCopyInOrder)
{
    // The callback fills the counters while the job runs, and the printed block follows from them.
    // 100 of 400 bytes give 25.00%. 2500 microseconds over 2 reads print as 2 ms total and 1.2 ms
    // average, the 1.25 losing its last digit. A timer without calls prints an average of 0. The
    // directories line shows 5 for a counter set to 4. Reason 0 has a line for files, but the 5
    // directories counted under it get none.
    script_ = CopyScript{{0},
                         [](size_t) {
                             VelmorStatistics& s = VelmorOptions::instance()->statistics;
                             s.examinedDirectories = 4;
                             s.examinedFiles = 10;
                             s.examinedBytes = 400;
                             s.createdDirectories = 2;
                             s.copiedFiles = 3;
                             s.copiedBytes = 100;
                             s.fileMetadataReasons[0] = 2;
                             s.fileMetadataReasons[3] = 1;
                             s.fileMetadataReasons[21] = 9; // counted, but no line of its own
                             s.directoryMetadataReasons[0] = 5;
                             s.directoryMetadataReasons[19] = 1;
                             s.metadataUpdatedFiles = 3;
                             s.metadataUpdatedDirectories = 1;
                             s.sourceReads.microseconds = 2500;
                             s.sourceReads.count = 2;
                         },
                         {}};
    job();
    ASSERT_EQ(runJob(), 0) << joined();
    const std::vector<std::string> block = {
        "Examined 5 directories",
        "Examined 10 files (400 bytes)",
        "Created 2 directories",
        "Copied 3 files (100 bytes)",
        "Ignored 0 bytes due to low-splash",
        "Data Change: 25.00%",
        "Hardlinked 0 files",
        "Updated metadata for 3 files",
        // The agent reads each line without the blanks after the logger's prefix.
        "File metadata updated due to no change: 2",
        "File metadata updated due to write time: 1",
        "Updated metadata for 1 directories",
        "Directory metadata updated due to integrity attribute: 1",
        "Deleted 0 files",
        "Deleted 0 directories",
        "Renamed 0 entries",
        "Excluded 0 files",
        "Pruned 0 files",
        "Skipped 0 files",
        "Source read times: 2 ms total, 2 reads, 1.2 ms average",
        "Target read times: 0 ms total, 0 reads, 0 ms average",
        "Target write times: 0 ms total, 0 writes, 0 ms average",
        "Source enum times: 0 ms total, 0 calls, 0 ms average",
        "Target enum times: 0 ms total, 0 calls, 0 ms average",
        "Source stat times: 0 ms total, 0 calls, 0 ms average",
        "Target stat times: 0 ms total, 0 calls, 0 ms average",
        "Source open times: 0 ms total, 0 calls, 0 ms average",
        "Target open times: 0 ms total, 0 calls, 0 ms average",
    };
    // The block is found by its first line and then compared as one unbroken range, so an extra,
    // missing or swapped line fails. The length is checked first, since building the range would
    // otherwise run past the end of the output.
    auto first = std::find(output_.begin(), output_.end(), block.front());
    ASSERT_NE(first, output_.end()) << joined();
    ASSERT_GE(static_cast<size_t>(output_.end() - first), block.size()) << joined();
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(block.size())), block) << joined();
    // Then the sizes and the duration.
    auto after = first + static_cast<std::ptrdiff_t>(block.size());
    ASSERT_GE(output_.end() - after, 3);
    EXPECT_EQ(after[0].rfind("Application-Reserved-size: ", 0), 0u) << after[0];
    EXPECT_EQ(after[1].rfind("Application-size: ", 0), 0u) << after[1];
    EXPECT_TRUE(hasLine(output_, "Copy took ")) << joined();
}

TEST_F(VelmorJobTest, TheStatisticsBlockOfABlockCopyAndANothingToCompareWith)
{
    VelmorOptions& options = job({"--bdd"});
    options.blockDeviceCopy = true;
    options.statistics.copiedBytes = 512;
    options.statistics.examinedBytes = 2048;
    // Timers take microseconds: one call of 3000 prints as 3 ms total, 1 call and 3.0 ms average.
    options.statistics.aclCopies.add(3000);
    {
        core_testing::LogCapture log;
        // Called directly, without runJob, so that the output holds nothing but the statistics and
        // can be checked by position. 512 of 2048 bytes give the 25.00% of the second line.
        command_->writeStatistics();
        output_ = messages(log.text());
    }
    const std::vector<std::string> head = {"Bytes Copied: 512 bytes", "Data Change: 25.00%",
                                           "Source read times: 0 ms total, 0 reads, 0 ms average"};
    ASSERT_GE(output_.size(), 13u) << joined();
    EXPECT_EQ(std::vector<std::string>(output_.begin(), output_.begin() + 3), head);
    EXPECT_EQ(output_[11], "Copy ACL times: 3 ms total, 1 calls, 3.0 ms average") << joined();
    EXPECT_EQ(output_[12], "Stream copy times: 0 ms total, 0 calls, 0 ms average") << joined();

    // Nothing examined: the change is 0.00 %, in both modes; with a change list the target's used bytes count.
    options.statistics.examinedBytes = 0;
    // The division by the examined bytes must be avoided in both modes; copiedBytes is still 512
    // here.
    for (bool block : {true, false}) {
        options.blockDeviceCopy = block;
        core_testing::LogCapture log;
        command_->writeStatistics();
        EXPECT_TRUE(hasLine(messages(log.text()), "Data Change: 0.00%")) << log.text();
    }
    options.changeListFile = "C:\\data\\changes";
    // With a change list, the examined bytes do not stand for the whole data, so the change is
    // measured against the target's used bytes: 512 of 1024 is 50.00%. The examined count is still
    // 0 at this point.
    options.statistics.targetUsed = 1024;
    core_testing::LogCapture log;
    command_->writeStatistics();
    EXPECT_TRUE(hasLine(messages(log.text()), "Data Change: 50.00%")) << log.text();
}

TEST_F(VelmorJobTest, StartPathsAndSpecifiedFilesThatAreMissing)
{
    // Without fail-on-missing-startpath the job goes on; the name cannot forge a line of its own.
    job({"--start", "C:\\data\\gone\nErrorInfo: forged"});
    // The scripted copy succeeds and the missing start path leaves the exit code at 0. Its name
    // holds a line feed, so an unescaped log line would yield a second line beginning with
    // ErrorInfo:.
    EXPECT_EQ(runJob(), 0) << joined();
    EXPECT_TRUE(hasLine(output_, "Start path ")) << joined();
    EXPECT_FALSE(hasLine(output_, "ErrorInfo:")) << joined();

    job({"--start", "C:\\data\\gone", "--fail-on-missing-startpath"});
    EXPECT_EQ(runJob(), 48);
    EXPECT_TRUE(hasLine(output_, "Error: Start path ")) << joined();
    // The script was not replaced between the two jobs, so its record still holds the one pass of
    // the first job; a second entry would mean that the failing job had copied.
    EXPECT_TRUE(script_.deleteOnlyFlags.size() == 1) << "nothing copied for the failing job";

    // A specified file that the copy never reached.
    makeFile("wanted.txt", "x");
    job({"--file", "C:\\data\\wanted.txt"});
    // The scripted copy returns 0 without touching the file. The job then finds the requested file
    // uncopied and ends with 27 although the copy itself reported success.
    EXPECT_EQ(runJob(), 27);
    EXPECT_TRUE(hasLine(output_, "File was specified but not copied: ")) << joined();
}

TEST_F(VelmorJobTest, ChecksOfSourceAndTargetEndTheJobBeforeTheCopy)
{
    platform::testing::FakeClock clock; // the access checks pause between their attempts
    // The exit code tells which check failed: 36 the source, 37 the snapshot root, 38 the listing
    // of the target, 50 a corrupt target file system, 39 a refused write check and 20 a full
    // target. The last row sets the same disk-full fault but turns the write check off, so the job
    // goes through.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string source;
        const char* fault;
        uint32_t code;
        int exitCode;
        const char* line;
        int use; // the fault's first failing use; the next two fail as well (every attempt of a listing)
    } cases[] = {
        {"source cannot be listed",
         {},
         "C:\\data",
         "ListFolder",
         platform::ERROR_ACCESS_DENIED,
         36,
         "Error when enumerating files on C:\\data",
         1},
        {"source is a file",
         {},
         "C:\\data\\file.txt",
         nullptr,
         0,
         36,
         "Error when enumerating files on C:\\data\\file.txt: ",
         0},
        {"snapshot root cannot be listed", {"--snapshot", "C:\\data\\file.txt"}, "C:\\data", nullptr, 0, 37, "", 0},
        {"target cannot be listed",
         {},
         "C:\\data",
         "ListFolder",
         platform::ERROR_ACCESS_DENIED,
         38,
         "Error when enumerating files on C:\\stage",
         2},
        {"target file system corrupt", {}, "C:\\data", "ListFolder", 1392, 50, "", 2},
        {"target full at the write check",
         {},
         "C:\\data",
         "CreateFile",
         platform::ERROR_DISK_FULL,
         20,
         "Failed to create file C:\\stage\\.talvoro_write_check: ",
         0},
        {"target refuses the write check",
         {},
         "C:\\data",
         "CreateFile",
         platform::ERROR_ACCESS_DENIED,
         39,
         "Failed to create file C:\\stage\\.talvoro_write_check: Access is denied [ERROR_ACCESS_DENIED]",
         0},
        {"no write check asked for",
         {"--disable-target-write-check"},
         "C:\\data",
         "CreateFile",
         platform::ERROR_DISK_FULL,
         0,
         "Copy took",
         0},
    };
    // Serves as the source in one row and as the snapshot root in another: it exists, but it
    // cannot be listed as a folder.
    makeFile("file.txt", "not a folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script_ = CopyScript{};
        job(c.args, c.source);
        platform::clearFaults(); // uses count from here
        // A use of 0 sets the fault without a use number, for rows where it does not matter which
        // call fails.
        if (c.fault && c.use == 0)
            platform::setFault(c.fault, c.code);
        // A listing is tried three times, so three uses in a row must fail. For the source these
        // are uses 1 to 3. For the target they are 2 to 4, since use 1 is the source's listing,
        // which has to succeed first.
        for (int use = c.use; c.fault && use != 0 && use < c.use + 3; ++use)
            platform::setFault(c.fault, c.code, static_cast<unsigned>(use));
        EXPECT_EQ(runJob(), c.exitCode) << joined();
        platform::clearFaults();
        EXPECT_NE(joined().find(c.line), std::string::npos) << joined();
        EXPECT_EQ(script_.deleteOnlyFlags.empty(), c.exitCode != 0) << "copied only after the checks passed";
        // Holds for each row: the check's file is either never made or removed again before the
        // job ends.
        EXPECT_FALSE(fs::exists(stageFile(".talvoro_write_check")));
    }
}

TEST_F(VelmorJobTest, OverlappingSourceAndTargetAreRefusedBeforeAnythingChanges)
{
    // The target is C:\stage in every case; C:\alias is a link to it.
    fs::create_directories(stageFile("zzz"));
    // A witness for damage: a copy that went ahead could delete or overwrite what lies in the
    // target, so the content is read back after each case.
    std::ofstream(stageFile("zzz/precious"), std::ios::binary) << "keep";
    // Makes the same folder reachable under a second name, so a comparison of the path texts alone
    // would miss the overlap.
    fs::create_directory_symlink(stageFile(""), root_ + "/drives/C/alias");
    fs::create_directories(hostFile("snap"));
    // The expected lines are beginnings, compared by hasLine. A source inside the target and a
    // source equal to it share the words up to "is the target"; what follows on the line is not
    // checked.
    const struct {
        const char* what;
        const char* source;
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {"target inside the source", "C:\\", {}, "Error: The target C:\\stage lies inside the source C:\\"},
        {"source inside the target", "C:\\stage\\zzz", {}, "Error: The source C:\\stage\\zzz is the target"},
        {"source is the target", "C:\\stage", {}, "Error: The source C:\\stage is the target"},
        {"source inside the target through a link",
         "C:\\alias\\zzz",
         {},
         "Error: The source C:\\alias\\zzz is the target"},
        // The snapshot of a volume that holds the target holds a copy of the target too.
        {"target inside the snapshot's source",
         "C:\\",
         {"--snapshot", "C:\\data\\snap"},
         "Error: The target C:\\stage lies inside the source C:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script_ = CopyScript{};
        job(c.args, c.source);
        EXPECT_EQ(runJob(), 41) << joined();
        EXPECT_TRUE(hasLine(output_, c.line)) << joined();
        EXPECT_TRUE(script_.deleteOnlyFlags.empty()) << "nothing was copied";
        // Neither the write check's file nor the engine's folder exists, which shows that the
        // refusal comes before the job's first write to the target.
        EXPECT_FALSE(fs::exists(stageFile(".talvoro_write_check")));
        EXPECT_FALSE(fs::exists(stageFile(".talvoro")));
        std::ifstream in(stageFile("zzz/precious"), std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, "keep");
    }
}

// A job's staging volume is mounted in a folder of the volume it copies: the walk stops at the mount point, so the
// target is no part of the source. The volume mounted there is a source of its own, which the target does overlap.
TEST_F(VelmorJobTest, ATargetOnAVolumeMountedInsideTheSourceIsNoOverlap)
{
    const std::wstring staging = L"\\\\?\\Volume{5a1c0c5e-0000-4000-8000-0000000000a5}\\";
    addStagingVolume();
    fs::create_directories(hostFile("mnt"));
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\data\\mnt\\", staging));
    fs::create_directories(hostFile("snap"));
    fs::create_directories(hostFile("stage"));
    // A link inside the mount folder that leads back out to C:\data\stage. Its path begins with
    // the mount point, but the folder it names is part of the source.
    fs::create_directory_symlink(hostFile("stage"), hostFile("mnt/back"));
    // The first two rows are allowed because the target lies on the mounted volume, where the walk
    // of C: does not go. The others end with 41: the target lies on the same volume as the source,
    // inside it, whatever way its path is written.
    const struct {
        const char* what;
        const char* source;
        const char* target;
        std::vector<std::string> args;
        int exitCode;
        const char* line;
    } cases[] = {
        {"live source", "C:\\data", "C:\\data\\mnt", {}, 0, "Copy took"},
        {"snapshot of the source's volume", "C:\\", "C:\\data\\mnt", {"--snapshot", "C:\\data\\snap"}, 0,
         "Copy took"},
        {"a folder of the mounted volume", "C:\\data\\mnt", "C:\\data\\mnt\\stage", {}, 41,
         "Error: The target C:\\data\\mnt\\stage lies inside the source C:\\data\\mnt"},
        {"a folder beside the mount point", "C:\\data", "C:\\data\\stage", {}, 41,
         "Error: The target C:\\data\\stage lies inside the source C:\\data"},
        // Named through the mount point, but lying beside it.
        {"back out of the mount point by ..", "C:\\data", "C:\\data\\mnt\\..\\stage", {}, 41,
         "Error: The target C:\\data\\mnt\\..\\stage lies inside the source C:\\data"},
        {"back out of the mount point by a link", "C:\\data", "C:\\data\\mnt\\back", {}, 41,
         "Error: The target C:\\data\\mnt\\back lies inside the source C:\\data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target_ = c.target;
        // Keeps stageFolder_ in step with target_: the drive prefix of three characters is cut off
        // and the separators are turned, so C:\data\mnt\..\stage becomes C/data/mnt/../stage/.
        std::string folder = std::string(c.target).substr(3);
        std::replace(folder.begin(), folder.end(), '\\', '/');
        stageFolder_ = "C/" + folder + "/";
        fs::create_directories(stageFile(""));
        script_ = CopyScript{};
        job(c.args, c.source);
        EXPECT_EQ(runJob(), c.exitCode) << joined();
        EXPECT_TRUE(hasLine(output_, c.line)) << joined();
        EXPECT_EQ(script_.deleteOnlyFlags.empty(), c.exitCode != 0) << "copied only after the checks passed";
    }
    // Where the target's volume is mounted cannot be told: the overlap is not ruled out.
    target_ = "C:\\data\\mnt";
    stageFolder_ = "C/data/mnt/";
    script_ = CopyScript{};
    job({}, "C:\\data");
    // The same source and target were accepted in the first row. With the volume lookup failing,
    // the job cannot show that they are apart, and it refuses with 41 rather than risk copying the
    // target into itself.
    platform::setFault("GetVolumePathNameW", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(runJob(), 41) << joined();
    platform::clearFaults();
    EXPECT_TRUE(hasLine(output_, "Error: Cannot tell whether the target C:\\data\\mnt lies on a volume mounted inside"))
        << joined();
    EXPECT_TRUE(script_.deleteOnlyFlags.empty());
}

// A copy onto a staging volume is given that volume (--target-volume): a target that is not on it ends the job with
// 38, found before the copy (the mount point taken away before the engine started) or once it is over (taken away
// while it ran).
TEST_F(VelmorJobTest, ATargetThatIsNotOnTheVolumeItWasGivenEndsTheJobWith38)
{
    const std::string staging = "\\\\?\\Volume{5a1c0c5e-0000-4000-8000-0000000000a5}\\";
    addStagingVolume();
    target_ = "C:\\stage";
    const std::wstring mountPoint = L"C:\\stage\\";
    // A failed ASSERT leaves only this lambda, not the test; the case would then go on and fail at
    // its exit code.
    auto takeAway = [&] { ASSERT_TRUE(platform::deleteVolumeMountPointW(mountPoint)); };
    // In the last row the scripted copy returns 0 and the job still ends with 38: the volume is
    // checked again after the copy, and that result overrides the copy's success. The copied
    // column tells this row from the second one, which is stopped before the copy.
    const struct {
        const char* what;
        bool mounted;
        std::function<void()> duringCopy;
        int exitCode;
        bool copied;
        const char* line;
    } cases[] = {
        {"the staging volume mounted throughout", true, nullptr, 0, true, "Copy took"},
        {"the mount point taken away before the engine started", false, nullptr, 38, false,
         "Error: The target C:\\stage lies on the volume \\\\?\\Volume{5a1c0c5e-0000-4000-8000-00000000000c}\\, not "
         "on the volume \\\\?\\Volume{5a1c0c5e-0000-4000-8000-0000000000a5}\\ it was given"},
        {"the mount point taken away while the engine copied", true, takeAway, 38, true,
         "Error: The target C:\\stage lies on the volume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // On this tier a folder mount is a record only: what the job wrote stays in the folder, which must be empty.
        fs::remove_all(stageFile(""));
        fs::create_directories(stageFile(""));
        if (c.mounted)
            ASSERT_TRUE(platform::setVolumeMountPointW(mountPoint, platform::fromUtf8(staging)));
        script_ = CopyScript{{0},
                             [&](size_t) {
                                 // The rows with nullptr hold an empty std::function, and calling
                                 // one would throw std::bad_function_call. The reference to the
                                 // row stays valid because runJob is called within the same round
                                 // of the loop.
                                 if (c.duringCopy)
                                     c.duringCopy();
                             },
                             {}};
        job({"--target-volume", staging});
        EXPECT_EQ(runJob(), c.exitCode) << joined();
        EXPECT_TRUE(hasLine(output_, c.line)) << joined();
        EXPECT_EQ(c.copied, !script_.deleteOnlyFlags.empty());
        // Gives the next row an unmounted folder to start from. The result is not checked because
        // the mount point is already gone in two of the three rows.
        platform::deleteVolumeMountPointW(mountPoint);
    }
    // Where the target lies cannot be told: no copy.
    fs::remove_all(stageFile(""));
    fs::create_directories(stageFile(""));
    ASSERT_TRUE(platform::setVolumeMountPointW(mountPoint, platform::fromUtf8(staging)));
    script_ = CopyScript{};
    job({"--target-volume", staging});
    // Set after job() and cleared right after the run, so that just this job meets it. An unknown
    // volume is treated like a wrong one: 38, and no copy.
    platform::setFault("GetVolumeNameForVolumeMountPointW", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(runJob(), 38) << joined();
    platform::clearFaults();
    EXPECT_TRUE(hasLine(output_, "Error: Cannot tell which volume the target C:\\stage lies on")) << joined();
    EXPECT_TRUE(script_.deleteOnlyFlags.empty());
}

TEST_F(VelmorJobTest, ASnapshotRootGoneAfterAFailedCopyGives34)
{
    fs::create_directories(hostFile("snap\\dir"));
    for (int32_t code : {0, 40}) {
        SCOPED_TRACE(code);
        // Made anew in each round, since the callback of the round before removed the whole
        // folder.
        fs::create_directories(hostFile("snap"));
        // The snapshot root vanishes during the copy in both rounds. A copy that returned 0 keeps
        // its 0, while code 40 is replaced by 34, so that the lost snapshot is reported as the
        // cause.
        script_ = CopyScript{{code}, [this](size_t) { fs::remove_all(hostFile("snap")); }, {}};
        job({"--snapshot", "C:\\data\\snap"});
        EXPECT_EQ(runJob(), code == 0 ? 0 : 34) << joined();
    }
}

TEST_F(VelmorJobTest, AnEscapingExceptionGives46WithOneErrorLine)
{
    script_ = CopyScript{{0}, [](size_t) {}, {}};
    job();
    // The failing removal raises an exception before the copy starts, which is why no pass is
    // recorded. The job must turn it into exit code 46 and a single error line, without letting it
    // reach the caller.
    platform::setFault("RemoveDirectoryTree", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(runJob(), 46);
    int errors = 0;
    for (const std::string& line : output_)
        errors += line.rfind("Error:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(errors, 1) << joined();
    EXPECT_TRUE(script_.deleteOnlyFlags.empty());
}

// The itemised lines of `rsync -naHAXci --delete` from one folder to another (the platform's own attributes aside):
// empty when the trees are equal.
std::string treeDifferences(const std::string& from, const std::string& to)
{
    // A dry run (-n) that changes nothing. Content is compared by checksum (-c), along with hard
    // links (-H), ACLs (-A) and extended attributes (-X). The slashes at the ends make rsync
    // compare what is in the folders, and 2>&1 puts its error messages into the result. The paths
    // stand in single quotes, so they must not contain one.
    std::string command = "rsync -naHAXci --delete --filter='-x user.zurozira.*' '" + from + "/' '" + to + "/' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "rsync could not start";
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0)
        output.append(buffer, got);
    // A run that fails without printing anything would otherwise return an empty text and pass for
    // equal trees.
    if (::pclose(pipe) != 0)
        output += "rsync failed";
    return output;
}

// Milliseconds since 1970 of a FILETIME, as the index writes times.
int64_t indexTime(uint64_t fileTime) { return (static_cast<int64_t>(fileTime) - 116444736000000000) / 10000; }

// Opens with backup semantics because a folder cannot be opened without them, and the snapshot
// test uses this for C:\dir as well. The two null pointers leave the access and write times as
// they are. If the open fails, the ASSERT ends only this function.
void setCreationTime(const std::wstring& path, uint64_t fileTime)
{
    platform::HANDLE handle = platform::createFileW(path, platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING,
                                                    platform::FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(handle, platform::INVALID_HANDLE_VALUE);
    FILETIME time = makeFileTime(fileTime);
    EXPECT_TRUE(platform::setFileTime(handle, &time, nullptr, nullptr));
    platform::closeHandle(handle);
}

// A file that cannot be opened yields a message instead of content, which then fails the caller's
// comparison. gzread returns 0 at the end and a negative number on an error, and both end the
// loop.
std::string gunzip(const std::string& path)
{
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        return "cannot open " + path;
    char buffer[4096];
    int got = 0;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    gzclose(file);
    return text;
}

TEST_F(VelmorJobTest, ASnapshotJobCopiesAndIndexesFromTheShadowCopyDevice)
{
    // C:\dir\a.txt with times of its own; the snapshot is taken by the engine's own VSS calls. The snapshot of C:
    // would hold a target on C: too, so the target is on a volume D: of its own.
    ASSERT_TRUE(platform::appendVolumeElement("guid=\"{5a1c0c5e-0000-4000-8000-00000000000d}\" letter=\"D\" "
                                              "folder=\"drives/D\""));
    target_ = "D:\\stage";
    stageFolder_ = "D/stage/";
    fs::create_directories(stageFile(""));
    const std::string dir = root_ + "/drives/C/dir";
    fs::create_directories(dir);
    std::ofstream(dir + "/a.txt", std::ios::binary) << "a";
    const uint64_t created = 130000000000000000; // 2012-12-14
    setCreationTime(L"C:\\dir\\a.txt", created);
    // One second (10000000 units of 100 ns) later than the file, so the index cannot mix up the
    // two creation times unnoticed.
    setCreationTime(L"C:\\dir", created + 10000000);
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(dir + "/a.txt", written);
    // The folder's time is set last, because creating a.txt changed it. The hour between the two
    // keeps the write times distinct.
    fs::last_write_time(dir, written - std::chrono::hours(1));
    DdSnapshot snapshot;
    std::wstring device;
    // This reading and the one after create enclose the moment of the snapshot, in whole seconds,
    // for the check of last_snapshot_time at the end.
    const int64_t before = platform::unixSeconds();
    ASSERT_EQ(snapshot.create(L"C:\\", device, stderr), 0);
    const int64_t after = platform::unixSeconds();
    ASSERT_TRUE(isShadowCopyDevicePath(device)) << platform::toUtf8(device);
    device = tidyPath(device);

    // What the index must say, from the source's own times.
    auto times = [](const std::wstring& path) {
        FileMetadata metadata;
        OpTimer untimed;
        EXPECT_TRUE(metadata.loadBasic(path, LoadMode::MustExist, untimed));
        return std::to_string(indexTime(fileTimeValue(metadata.creationTime))) + " " +
               std::to_string(indexTime(fileTimeValue(metadata.writeTime)));
    };
    // A fixed point for the conversion, so that indexTime does not merely agree with itself:
    // 130000000000000000 / 10000 = 13000000000000 ms, less 11644473600000 ms, is 1355526400000.
    EXPECT_EQ(indexTime(created), 1355526400000);
    // The folder comes before its file, with size 0 against the file's 1 byte. The times are read
    // from the live source, although the job reads the shadow copy, and the paths name C:/ and not
    // the snapshot device.
    const std::string expected = "INDEX_START\nFULL\n#OP SIZE CRTIME MTIME TYPE PATH\nC 0 " + times(L"C:\\dir") +
                                 " D C:/dir\nC 1 " + times(L"C:\\dir\\a.txt") + " F C:/dir/a.txt\nINDEX_END\n";

    job({"--snapshot", platform::toUtf8(device), "--start", "C:\\dir", "--indexfile", "C:\\data\\index0.txt.gz"},
        "C:\\");
    // An empty factory puts the engine's real producer back, so script_ plays no part in this test
    // and its record stays empty.
    command_->setProducerFactory({}); // the engine's own walk
    ASSERT_EQ(runJob(), 0) << joined();
    EXPECT_FALSE(hasLine(output_, "Error:")) << joined();
    EXPECT_EQ(gunzip(hostFile("index0.txt.gz")), expected);
    // The snapshot's own time, for the next job.
    const std::string taken = stateFile("last_snapshot_time");
    EXPECT_GE(std::atoll(taken.c_str()), before) << taken;
    EXPECT_LE(std::atoll(taken.c_str()), after) << taken;
    // atoll stops at the first character that is no digit, so converting back and adding \r\n
    // shows that the file holds the number and its line end and nothing else.
    EXPECT_EQ(taken, std::to_string(std::atoll(taken.c_str())) + "\r\n");
    EXPECT_EQ(treeDifferences(dir, stageFile("dir")), "");
}

TEST_F(VelmorJobTest, ProgressLinesRunWhileTheJobCopies)
{
    script_ = CopyScript{{0}, [](size_t) { VelmorOptions::instance()->statistics.examinedBytes = 10; }, {}};
    job({"--report-progress", "1"});
    EXPECT_EQ(runJob(), 0) << joined();
    int progressLines = 0;
    // Looks at the text after the logger's prefix, which messages() has removed up to its first
    // bracket. A progress line has a bracket of its own at the start.
    for (const std::string& line : output_)
        progressLines += line.rfind("[", 0) == 0 && line.find("stats: ") != std::string::npos ? 1 : 0;
    EXPECT_GE(progressLines, 2) << "the first line at once, the last once the copy is over\n" << joined();
    EXPECT_TRUE(hasLine(output_, "[0] ")) << joined();
}

TEST_F(VelmorJobTest, ComThatCannotStartEndsTheProcessWith1)
{
    job();
    // Calls init directly instead of runJob, since COM is started there. The failure must come
    // back as a return value, with its reason in the log.
    platform::setFault("CoInitializeEx", 0x80004005u);
    core_testing::LogCapture log;
    char program[] = "velmor";
    char* argv[] = {program};
    EXPECT_EQ(command_->init(1, argv), 1);
    EXPECT_NE(log.text().find("CoInitializeEx failed: "), std::string::npos) << log.text();
}

TEST_F(VelmorJobTest, TheTestHooksLiveUnderThePlatformRoot)
{
    platform::testing::FakeClock clock;
    script_ = CopyScript{};
    job();
    fs::create_directories(root_ + "/drives/C/tmp");
    // The hook file /tmp/velmor-fail is looked up on drive C: below the platform root, so a file
    // of that name in the machine's real /tmp has no effect. Its presence alone makes run() end
    // with 46; the file is empty.
    std::ofstream(root_ + "/drives/C/tmp/velmor-fail") << "";
    core_testing::LogCapture log;
    EXPECT_EQ(command_->run(), 46);
    fs::remove(root_ + "/drives/C/tmp/velmor-fail");

    // The pause ends when the file goes; the fake clock's sleep removes it after the first pause.
    std::ofstream(root_ + "/drives/C/tmp/pause-velmor-start") << "";
    // A second thread is needed because pauseWhileFileExists blocks this one. It waits for the
    // first recorded sleep, which proves that the file was seen, and only then removes it.
    // Removing it earlier could end the test without a pause.
    std::thread remover([this, &clock] {
        while (clock.sleeps().empty())
            std::this_thread::yield();
        fs::remove(root_ + "/drives/C/tmp/pause-velmor-start");
    });
    VelmorCommand::pauseWhileFileExists("/tmp/pause-velmor-start");
    remover.join();
    EXPECT_NE(log.text().find("Pausing while /tmp/pause-velmor-start exists..."), std::string::npos);
    // The second search starts behind the first hit: the message is written once, however many
    // times the loop sleeps before the file is gone.
    EXPECT_EQ(log.text().find("Pausing while", log.text().find("Pausing while") + 1), std::string::npos);
}

} // namespace
