/*
 * Loads VelmorOptions from command lines, standard input, parameters files and volume maps, and
 * checks the exit code, the resulting fields and what is printed or logged. The fixture's load()
 * replaces the options singleton, gives it an argument vector and a string stream as standard
 * input, and captures what it prints; loadBackup() puts a valid source and target in front. A test
 * may load several times, each time into a new options object, so a later load sees the results of
 * an earlier one through files on disk. The last test checks formatByteSize() without the fixture.
 */
#include "hostagents/velmor/src/velmor_options.h"

#include "hostagents/velmor/src/index_file_io.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

// The default index file size limit, and the value a direct I/O threshold takes when its size in
// bytes does not fit in 64 bits.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

class VelmorOptionsTest : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        // Loading options can change the logger's thresholds, as --quiet does, and the logger
        // outlives the test. The values are saved here and put back in TearDown().
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            thresholds_[channel] = TalvoroLogger::instance()->threshold(channel);
    }

    void TearDown() override
    {
        // The singleton holds a pointer to input_, a member of this fixture, so it has to go
        // before the fixture does.
        VelmorOptions::release();
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            TalvoroLogger::instance()->setLevel(channel, thresholds_[channel], true);
        VelmorPlatformRoot::TearDown();
    }

    // Loads fresh options from "velmor" and the arguments, with the given text on standard input.
    int load(std::vector<std::string> args, const std::string& input = "")
    {
        // Without the release, instance() would hand back the options of the previous load with
        // their lists and flags already filled. Pointers into the earlier object must not be used
        // after this.
        VelmorOptions::release();
        options_ = VelmorOptions::instance();
        input_.str(input);
        // str() replaces the text but keeps the stream's state, so an end-of-file flag from an
        // earlier load would make this one read nothing.
        input_.clear();
        options_->standardInput = &input_;
        // The program name takes the place of argv[0]. It is inserted before the pointers are
        // collected, because an insertion moves the strings that argv points into.
        args.insert(args.begin(), "velmor");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        testing::internal::CaptureStdout();
        try {
            int result = options_->load(static_cast<int>(argv.size()), argv.data());
            printed_ = testing::internal::GetCapturedStdout();
            return result;
        } catch (...) {
            // The capture has to end on this path as well: GoogleTest allows one capture of stdout
            // at a time, and tests that expect an exception may load again.
            printed_ = testing::internal::GetCapturedStdout();
            throw;
        }
    }

    // The source C:\ and the target C:\data\stage, then the rest.
    int loadBackup(std::vector<std::string> rest, const std::string& input = "")
    {
        // These two paths pass the checks by themselves, so a non-zero result comes from the
        // arguments or the input that a test adds.
        std::vector<std::string> args = {"--source", "C:\\", "--target", "C:\\data\\stage"};
        args.insert(args.end(), rest.begin(), rest.end());
        return load(args, input);
    }

    // Belongs to the singleton and is valid until the next load() or TearDown().
    VelmorOptions* options_ = nullptr;
    // A member and not a local of load(), because the options keep its address after load()
    // returns and tests look at its read position.
    std::istringstream input_;
    std::string printed_;
    int thresholds_[LogChannel::COUNT] = {};
};

TEST_F(VelmorOptionsTest, HelpPrintsUsageAndUserOptions)
{
    EXPECT_EQ(load({"--help"}), 41);
    // rfind() with position 0 can match at the start of the text alone, so the usage line has to
    // be the first thing printed.
    EXPECT_EQ(printed_.rfind("Usage: velmor [options] --source <directory/device> --target <directory/device>\n", 0),
              0u);
    EXPECT_NE(printed_.find("User options"), std::string::npos);
    EXPECT_NE(printed_.find("--ignore-open-files"), std::string::npos);
    EXPECT_EQ(printed_.find("--chmod777"), std::string::npos); // the debug group stays out of the help
}

TEST_F(VelmorOptionsTest, ArgumentErrorsAndChecksGive41WithTheUsage)
{
    // In order: an unknown option, a value that is not a number, a shortened option name, a
    // repeated --source, a missing value, a missing source, a missing target, three options that
    // --restore excludes, three that --file excludes, and a parameters file that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"--source", "C:\\", "--target", "C:\\t", "--no-such-option"},
        {"--source", "C:\\", "--target", "C:\\t", "--thread-count", "many"},
        {"--source", "C:\\", "--target", "C:\\t", "--sourc", "C:\\"},
        {"--source", "C:\\", "--target", "C:\\t", "--source", "D:\\"},
        {"--source", "C:\\", "--target"},
        {"--target", "C:\\t"},
        {"--source", "C:\\"},
        {"--source", "C:\\", "--target", "C:\\t", "--restore", "--prune", "C:\\x"},
        {"--source", "C:\\", "--target", "C:\\t", "--restore", "--start", "C:\\x"},
        {"--source", "C:\\", "--target", "C:\\t", "--restore", "--exclude", "*.x"},
        {"--source", "C:\\", "--target", "C:\\t", "--file", "C:\\f", "--start", "C:\\x"},
        {"--source", "C:\\", "--target", "C:\\t", "--file", "C:\\f", "--prune", "C:\\x"},
        {"--source", "C:\\", "--target", "C:\\t", "--file", "C:\\f", "--exclude", "*.x"},
        {"--source", "C:\\", "--target", "C:\\t", "--params", "C:\\data\\absent.xml"},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(load(args), 41) << args.back();
        EXPECT_NE(printed_.find("Usage: velmor"), std::string::npos) << args.back();
    }
    // The threshold of ignored errors needs the file they are written to.
    EXPECT_EQ(loadBackup({"--ignored-error-threshold", "3"}), 41);
    ASSERT_EQ(loadBackup({"--ignored-error-threshold", "3", "--ignored-error-file", "C:\\data\\ign"}), 0);
    EXPECT_EQ(options_->ignoredErrorThreshold, 3u);
}

// The I/O thread count is 4 by default, follows --thread-count when that is given, and is
// overridden by --io-threads: 8 and 2 give 2. Counts of 0 and 65 are refused with 42. An explicit
// --io-threads 0 is refused too and does not fall back to the --thread-count of 3 beside it.
TEST_F(VelmorOptionsTest, ThreadCounts)
{
    struct {
        std::vector<std::string> args;
        int result;
        // Compared only for rows that load with 0; in the other rows the 0 is a filler.
        uint32_t ioThreads;
    } const cases[] = {
        {{}, 0, 4},
        {{"--thread-count", "8"}, 0, 8},
        {{"--thread-count", "8", "--io-threads", "2"}, 0, 2},
        {{"--thread-count", "0"}, 42, 0},
        {{"--thread-count", "65"}, 42, 0},
        {{"--scan-threads", "0"}, 42, 0},
        {{"--stat-threads", "65"}, 42, 0},
        {{"--io-threads", "0", "--thread-count", "3"}, 42, 0},
        {{"--chunk-size", "0"}, 42, 0},
        {{"--min-split-size", "0"}, 42, 0},
        {{"--chunk-size", "1", "--min-split-size", "1"}, 0, 4},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(loadBackup(c.args), c.result) << ::testing::PrintToString(c.args);
        if (c.result == 0) {
            EXPECT_EQ(options_->ioThreads, c.ioThreads);
        }
    }
}

TEST_F(VelmorOptionsTest, DefaultsAndDerivedSizes)
{
    ASSERT_EQ(loadBackup({}), 0);
    EXPECT_EQ(options_->reportProgress, 0);
    // 5 MiB, that is 5,242,880 bytes.
    EXPECT_EQ(options_->sparseThreshold, 5u << 20);
    EXPECT_EQ(options_->directIoThreshold, 1048576u);
    EXPECT_EQ(options_->maxIndexFileSize, kAllOnes);
    EXPECT_EQ(options_->chunkSize, 1073741824u);
    EXPECT_EQ(options_->scanThreads, 10u);
    // Without --talvoro-dir the data directory is .talvoro below the target; with it, .talvoro
    // below the given directory, as the second load shows.
    EXPECT_EQ(options_->dataDirectory, L"C:\\data\\stage\\.talvoro");
    EXPECT_FALSE(options_->rctGiven);
    EXPECT_EQ(options_->copyStrategy, 0);

    ASSERT_EQ(loadBackup({"--report-progress", "--direct-io-threshold", "1", "--maxindexfilesize", "1", "--rct",
                          "--copy-blocks", "ThreadPool", "--talvoro-dir", "D:\\keep"}),
              0);
    // The switch without a value means 10, while leaving it out means 0. A value is attached with
    // an equals sign, as in the third load.
    EXPECT_EQ(options_->reportProgress, 10);
    // The option counts in MiB and the field in bytes, so 1 becomes 1,048,576. The index file
    // limit is converted in the same way.
    EXPECT_EQ(options_->directIoThreshold, 1048576u);
    EXPECT_EQ(options_->maxIndexFileSize, 1048576u);
    EXPECT_TRUE(options_->rctGiven);
    EXPECT_EQ(options_->copyStrategy, 1);
    EXPECT_EQ(options_->dataDirectory, L"D:\\keep\\.talvoro");

    ASSERT_EQ(loadBackup({"--direct-io-threshold", "17592186044416", "--report-progress=3"}), 0);
    // 17,592,186,044,416 is 2^44, and 2^44 MiB is 2^64 bytes, one more than the field can hold.
    // The threshold stops at the largest value; a plain multiplication would wrap to 0.
    EXPECT_EQ(options_->directIoThreshold, kAllOnes);
    EXPECT_EQ(options_->reportProgress, 3);

    // An unknown strategy name has a code of its own, 63, and not the 41 of the argument errors.
    EXPECT_EQ(loadBackup({"--copy-blocks", "fastest"}), 63);
}

// The index file's writer exists only with --indexfile, for the tidied path and the limit in bytes; it opens
// nothing until the job state starts it.
TEST_F(VelmorOptionsTest, IndexFileOptionCreatesTheWriter)
{
    ASSERT_EQ(loadBackup({}), 0);
    EXPECT_FALSE(options_->indexWriter);
    ASSERT_EQ(loadBackup({"--indexfile", "C:\\data\\\\idx\\index3.txt.gz", "--maxindexfilesize", "2"}), 0);
    ASSERT_TRUE(options_->indexWriter);
    EXPECT_EQ(options_->indexWriter->path(), L"C:\\data\\idx\\index3.txt.gz");
    // Neither the index file nor its directory is made while the options load.
    EXPECT_FALSE(std::filesystem::exists(hostFile("idx")));
    // Before the job state starts it, an entry is only a warning.
    core_testing::LogCapture log;
    options_->indexWriter->addEntry('C', 'F', L"C:\\a.txt", 1, 1, 1);
    EXPECT_NE(log.text().find("has not been started"), std::string::npos);
    EXPECT_FALSE(options_->indexWriter->exceededLimit());
}

TEST_F(VelmorOptionsTest, StandardInputLists)
{
    // The empty line ends the lists; "--read-stdin" is taken in any case.
    ASSERT_EQ(loadBackup({"--READ-Stdin"}, "--file\nC:\\a.txt\n\n--file\nC:\\b.txt\n"), 0);
    EXPECT_EQ(options_->specifiedFiles, std::vector<std::string>{"C:\\a.txt"});

    // A line where a keyword is expected is one more argument; a keyword without its value adds nothing.
    ASSERT_EQ(loadBackup({"--read-stdin"}, "--quiet\n--exclude\n*.tmp\\\n--start\n"), 0);
    EXPECT_TRUE(options_->quiet);
    // A switch read from standard input has its full effect: --quiet also sets the threshold of
    // the logger's channel.
    EXPECT_EQ(TalvoroLogger::instance()->threshold(LogChannel::VELMOR), LogLevel::PASS);
    EXPECT_EQ(options_->excludePatterns, std::vector<std::wstring>{L"*.tmp"});
    EXPECT_TRUE(options_->startPaths.empty());

    // Standard input comes first and escapes the checks of the command line.
    ASSERT_EQ(loadBackup({"--exclude", "*.bak", "--read-stdin", "--include", "*.doc"},
                         "--exclude\n*.tmp\n--include\n*.txt\n--prune\nC:\\data\\\\tmp\\\n"),
              0);
    // The order does not follow the command line: *.bak stands before --read-stdin there, yet the
    // pattern from standard input leads the list.
    EXPECT_EQ(options_->excludePatterns, (std::vector<std::wstring>{L"*.tmp", L"*.bak"}));
    EXPECT_EQ(options_->includePatterns, (std::vector<std::wstring>{L"*.txt", L"*.doc"}));
    // Prune paths from standard input are tidied as well: the doubled backslash becomes one and
    // the trailing one goes.
    EXPECT_EQ(options_->prunePaths, std::vector<std::wstring>{L"C:\\data\\tmp"});
    // The same combination twice: --restore with --start is refused when both are arguments, and
    // accepted below when --start arrives through standard input.
    EXPECT_EQ(loadBackup({"--restore", "--start", "C:\\data"}), 41);
    EXPECT_EQ(loadBackup({"--restore", "--read-stdin"}, "--start\nC:\\data\n"), 0);
    EXPECT_EQ(loadBackup({"--read-stdin"}, "--file\nC:\\a.txt\n--exclude\n*.x\n--start\nC:\\data\n"), 0);

    // Without the switch nothing is read; a second switch right after the first is refused.
    ASSERT_EQ(loadBackup({}, "--quiet\n"), 0);
    EXPECT_FALSE(options_->quiet);
    // A position of 0 shows that not one character was taken from the stream; after a failed read
    // tellg() would give -1.
    EXPECT_EQ(input_.tellg(), 0);
    EXPECT_EQ(loadBackup({"--read-stdin", "--read-stdin"}, ""), 41);
    EXPECT_EQ(loadBackup({"--read-stdin", "--debug", "--read-stdin"}, ""), 0);
}

TEST_F(VelmorOptionsTest, ParametersFile)
{
    // Options may be attributes of the root element or elements inside it, and a comment between
    // them is skipped.
    makeFile("params.xml", "<?xml version=\"1.0\"?>\n<velmor source=\"C:\\\" thread-count=\"6\" force=\"true\">\n"
                           "  <!-- the target -->\n  <target>C:\\data\\stage</target>\n"
                           "  <exclude>*.file</exclude>\n  <io-threads>3</io-threads>\n</velmor>\n");
    ASSERT_EQ(load({"--params", "C:\\data\\params.xml", "--thread-count", "9", "--exclude", "*.line"}), 0);
    EXPECT_EQ(options_->sourcePath, L"C:\\");
    EXPECT_EQ(options_->targetPath, L"C:\\data\\stage");
    EXPECT_TRUE(options_->force);
    // The command line wins over the file: 9 replaces the file's 6.
    EXPECT_EQ(options_->threadCount, 9u);
    // The file's --io-threads value still beats a --thread-count from the command line, so the
    // result is 3 and not 9.
    EXPECT_EQ(options_->ioThreads, 3u);
    // A list given on the command line replaces the list of the file, whereas lists from standard
    // input are joined with it.
    EXPECT_EQ(options_->excludePatterns, std::vector<std::wstring>{L"*.line"});

    // In order: both paths given as elements and none as an attribute, a root element with another
    // name, an unknown attribute, a value for force that is not a truth value, a document that
    // breaks off, and a source that comes from an entity declared in a DOCTYPE.
    const char* refused[] = {
        "<velmor><source>C:\\</source><target>C:\\t</target></velmor>",
        "<other source=\"C:\\\" target=\"C:\\t\"/>",
        "<velmor source=\"C:\\\" target=\"C:\\t\" unknown=\"1\"/>",
        "<velmor source=\"C:\\\" target=\"C:\\t\" force=\"perhaps\"/>",
        "<velmor source=\"C:\\\"",
        "<!DOCTYPE velmor [<!ENTITY e \"C:\\\">]><velmor source=\"&e;\" target=\"C:\\t\"/>",
    };
    for (const char* text : refused) {
        makeFile("bad.xml", text);
        EXPECT_EQ(load({"--params", "C:\\data\\bad.xml"}), 41) << text;
    }
}

// The source is C:\, so paths on D: lie outside it, and C:dir is relative to the current directory
// of its drive. With D:\x before C:dir the result is 22 and not 32, because the first path that
// fails decides. Pruning the source itself gives 21, but a start path below a pruned directory is
// accepted.
TEST_F(VelmorOptionsTest, PathChecksInOrder)
{
    struct {
        std::vector<std::string> args;
        int result;
    } const cases[] = {
        {{"--start", "C:dir"}, 32},
        {{"--start", "D:\\x", "--start", "C:dir"}, 22},
        {{"--prune", "C:\\a\\..\\b"}, 33},
        {{"--prune", "D:\\x"}, 23},
        {{"--start", "C:\\ok", "--prune", "D:\\x"}, 23},
        {{"--file", "D:\\f"}, 24},
        {{"--open-file", "D:\\f"}, 24},
        {{"--prune", "C:\\"}, 21},
        {{"--prune", "C:\\x", "--start", "C:\\x\\y"}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loadBackup(c.args), c.result) << ::testing::PrintToString(c.args);
}

TEST_F(VelmorOptionsTest, AclCopySettings)
{
    // Fields are separated by tabs and backslashes are written doubled. The third field of the
    // first line names no host, so the domain for a plain user name comes from the second line:
    // //filer1/vol gives filer1.
    makeFile("volmap.txt", "/a\tC:\\\\data\tsomething\n/b\tC:\\\\data\t//filer1/vol\n");
    // No line here names a host, so a user name without a domain ends with 44.
    makeFile("nohost.txt", "/a\tC:\\\\data\t/local\n");
    struct {
        std::vector<std::string> args;
        int result;
        const char* domain;
        // The domain and the user are compared only for rows that load with 0. An empty user name
        // or a missing password gives 47. The last row lacks both a domain and a volume map and
        // gives 44, not 43, so the domain is checked before the map.
        const char* user;
    } const cases[] = {
        {{"--username", "CORP\\alice", "--password", "p", "--volume-map", "C:\\data\\volmap.txt"}, 0, "CORP", "alice"},
        {{"--username", "alice", "--password", "p", "--volume-map", "C:\\data\\volmap.txt"}, 0, "filer1", "alice"},
        {{"--username", "alice", "--password", "p", "--volume-map", "C:\\data\\nohost.txt"}, 44, "", ""},
        {{"--username", "CORP\\", "--password", "p", "--volume-map", "C:\\data\\volmap.txt"}, 47, "", ""},
        {{"--username", "CORP\\alice", "--volume-map", "C:\\data\\volmap.txt"}, 47, "", ""},
        {{"--username", "CORP\\alice", "--password", "p"}, 43, "", ""},
        {{"--username", "alice", "--password", "p"}, 44, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--cifs");
        ASSERT_EQ(loadBackup(args), c.result) << ::testing::PrintToString(c.args);
        if (c.result == 0) {
            EXPECT_EQ(options_->aclDomain, c.domain);
            EXPECT_EQ(options_->userName, c.user);
        }
    }
}

TEST_F(VelmorOptionsTest, VolumeMapLoadFailures)
{
    // The third field may be empty but its tab has to be there; this line ends after the second
    // field.
    makeFile("twofields.txt", "/a\tC:\\\\data\n");
    makeFile("escape.txt", "/a\tC:\\data\t\n");
    EXPECT_EQ(loadBackup({"--volume-map", "C:\\data\\twofields.txt"}), 61);
    EXPECT_EQ(loadBackup({"--volume-map", "C:\\data\\absent.txt"}), 61);
    // The single backslash before "data" is not a valid escape. This failure leaves load() as an
    // exception, unlike the two above, which return 61.
    EXPECT_THROW(loadBackup({"--volume-map", "C:\\data\\escape.txt"}), std::runtime_error);
}

// In a bdd job start and prune paths are read where the volume map mounts them.
TEST_F(VelmorOptionsTest, StartAndPrunePathsAreRemappedThroughTheVolumeMap)
{
    makeFile("volmap.txt", "/proj/a\tC:\\\\data\\\\a\t//filer/vol/proj/a\n");
    std::vector<std::string> job = {"--source",
                                    "\\\\filer\\vol",
                                    "--target",
                                    "C:\\data\\stage",
                                    "--bdd",
                                    "--volume-map",
                                    "C:\\data\\volmap.txt",
                                    "--rootpath",
                                    "proj"};
    // Calls load() directly, since job already names its own source and target.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = job;
        args.insert(args.end(), more.begin(), more.end());
        return load(args);
    };
    ASSERT_EQ(with({"--start", "\\\\filer\\vol\\proj\\a\\x", "--prune", "\\\\filer\\vol\\proj\\b"}), 0);
    // What remains is the part of the path below \\filer\vol\proj.
    EXPECT_EQ(options_->fileSet.startPaths(), std::vector<std::wstring>{L"\\a\\x"});
    // The mapped prefix //filer/vol/proj/a is replaced by C:\data\a and the rest, \x, is kept.
    EXPECT_EQ(options_->remapPath("Start", L"\\\\filer\\vol\\proj\\a\\x"), L"C:\\data\\a\\x");
    // No line of the map covers proj\b, and the path comes back unchanged without an error.
    EXPECT_EQ(options_->remapPath("Prune", L"\\\\filer\\vol\\proj\\b"), L"\\\\filer\\vol\\proj\\b");
    // The job gives no --exclude, so both patterns were added by load() itself.
    EXPECT_EQ(options_->excludePatterns, (std::vector<std::wstring>{L".copy_offload", L".copy-offload"}));
    EXPECT_TRUE(options_->matchesExcludePattern(L".COPY_OFFLOAD"));

    // Names are compared as whole components: "volume" does not match the share "vol", nor
    // "project" the root path "proj", although each begins with the same letters.
    EXPECT_THROW(options_->remapPath("Start", L"\\\\filer\\volume\\proj\\a"), ShutdownException);
    EXPECT_THROW(options_->remapPath("Start", L"\\\\filer\\vol\\project\\a"), ShutdownException);
    try {
        with({"--start", "\\\\filer\\vol\\other\\a"});
        ADD_FAILURE() << "no shutdown";
    } catch (const ShutdownException& e) {
        // A start path outside the root path ends the load with an exception carrying 46, not with
        // a return value.
        EXPECT_EQ(e.exitCode(), 46);
    }
}

TEST_F(VelmorOptionsTest, PatternsAndPlaces)
{
    ASSERT_EQ(loadBackup({"--exclude", "*.tmp", "--include", "*.doc", "--snapshot", "\\\\?\\GLOBALROOT\\Device\\S1"}),
              0);
    EXPECT_TRUE(options_->matchesExcludePattern(L"A.TMP"));
    EXPECT_FALSE(options_->matchesExcludePattern(L"a.doc"));
    EXPECT_TRUE(options_->matchesIncludePattern(L"a.DOC"));
    EXPECT_FALSE(options_->matchesIncludePattern(L"a.tmp"));
    EXPECT_TRUE(options_->snapshotJob);
    // With --snapshot, paths below the snapshot device count as mapped and the plain C:\x does
    // not.
    EXPECT_TRUE(options_->isPathInVolumeMap(L"\\\\?\\GLOBALROOT\\Device\\S1\\x"));
    EXPECT_FALSE(options_->isPathInVolumeMap(L"C:\\x"));
    // A path inside the snapshot and the same path below the source have one normalized form, so
    // either can be used to look up a file.
    EXPECT_EQ(options_->fileSet.normalizePath(L"\\\\?\\GLOBALROOT\\Device\\S1\\data\\x"),
              options_->fileSet.normalizePath(L"C:\\data\\x"));

    makeFile("volmap.txt", "/a\tE:\\\\mnt\\\\a\t\n");
    ASSERT_EQ(loadBackup({"--volume-map", "C:\\data\\volmap.txt"}), 0);
    EXPECT_TRUE(options_->isPathInVolumeMap(L"E:\\mnt\\a\\x"));
    EXPECT_TRUE(options_->isPathInVolumeMap(L"E:\\mnt\\a"));
    // The prefix has to end at a backslash or at the end of the path, so E:\mnt\ab is not taken
    // for something below E:\mnt\a.
    EXPECT_FALSE(options_->isPathInVolumeMap(L"E:\\mnt\\ab"));
    EXPECT_FALSE(options_->isPathInVolumeMap(L"C:\\x"));

    ASSERT_EQ(loadBackup({}), 0);
    EXPECT_FALSE(options_->matchesExcludePattern(L"a"));
    // The empty lists behave differently: without patterns nothing is excluded and the name counts
    // as included. With neither a map nor a snapshot, C:\x counts as mapped.
    EXPECT_TRUE(options_->matchesIncludePattern(L"a"));
    EXPECT_TRUE(options_->isPathInVolumeMap(L"C:\\x"));
}

TEST_F(VelmorOptionsTest, VerifyFailuresSurviveInUtf8)
{
    const std::wstring paths[] = {L"C:\\данные\\файл.txt", L"C:\\日本語\\x", L"C:\\plain"};
    ASSERT_EQ(loadBackup({}), 0);
    for (const std::wstring& path : paths)
        options_->addVerifyFailure(path);
    std::string file = hostFile("stage\\.talvoro\\verify-failure");
    // Binary mode keeps the CR LF line ends visible to the check below.
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("C:\\plain\r\n"), std::string::npos);

    ASSERT_EQ(loadBackup({}), 0);
    // The second load made a new options object, so this set was read back from the file, with the
    // Cyrillic and Japanese names intact.
    EXPECT_EQ(options_->verifyFailureSet(), std::set<std::wstring>(std::begin(paths), std::end(paths)));
    for (const std::wstring& path : paths)
        options_->removeVerifyFailure(path);
    // Removing the last path deletes the file; an empty one is not left behind.
    EXPECT_FALSE(std::filesystem::exists(file));

    // A line with a quote is dropped and the file written again without it.
    std::ofstream(file, std::ios::binary) << "C:\\kept\r\n\"C:\\quoted\"\r\n";
    ASSERT_EQ(loadBackup({}), 0);
    EXPECT_EQ(options_->verifyFailureSet(), std::set<std::wstring>{L"C:\\kept"});
    std::ifstream again(file, std::ios::binary);
    std::string rewritten((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rewritten, "C:\\kept\r\n");

    // A block-device copy does not read it.
    ASSERT_EQ(loadBackup({"--block-device-copy"}), 0);
    // The file still holds C:\kept from the step before, so the empty set comes from the switch.
    EXPECT_TRUE(options_->verifyFailureSet().empty());
}

TEST_F(VelmorOptionsTest, AFailedRctLoadLeavesTheJobWithoutChangeTracking)
{
    // This host answers no Hyper-V WMI namespace, so no reference point can be read.
    core_testing::LogCapture log;
    TalvoroLogger::instance()->setLevel(LogChannel::VELMOR, LogLevel::INFO, true);
    ASSERT_EQ(loadBackup({"--rct", "Microsoft:RP1,VM1"}), 0);
    EXPECT_TRUE(options_->rctGiven);
    // rctGiven tells that the switch was present, not that the load worked; after a failure rctIds
    // is empty.
    EXPECT_EQ(options_->rctIds, "");
    EXPECT_NE(log.text().find("Unable to load RCT information for Microsoft:RP1,VM1, incremental copying is not "
                              "available"),
              std::string::npos)
        << log.text();

    // Drops the message of the first load, which the search below would otherwise find.
    log.clear();
    ASSERT_EQ(loadBackup({"--rct"}), 0);
    EXPECT_TRUE(options_->rctGiven);
    EXPECT_EQ(log.text().find("Unable to load RCT information"), std::string::npos) << "nothing to load";
    TalvoroLogger::instance()->closeLog();
}

TEST(FormatByteSize, UnitsByMagnitude)
{
    // KiB and MiB are cut down to whole numbers: 1,500,000 bytes are about 1.43 MiB and print as 1
    // MiB. From 1 GiB on there are two decimals, so 1,610,612,736 prints as 1.50 GiB.
    struct {
        uint64_t bytes;
        const char* text;
    } const cases[] = {
        {0, "0 KiB"},       {1023, "0 KiB"},          {1048575, "1023 KiB"},    {1048576, "1 MiB"},
        {1500000, "1 MiB"}, {1073741823, "1023 MiB"}, {1073741824, "1.00 GiB"}, {1610612736, "1.50 GiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

} // namespace
