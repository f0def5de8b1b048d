#include "hostagents/zurozira/syncers/smart_volume_syncer.h"
#include "hostagents/zurozira/syncers/skipped_files_report.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using syncers_testing::kJobName;
using syncers_testing::TestSmartSyncer;
using syncers_testing::TestSyncerSetup;

// Whether `part` appears in `whole` as consecutive elements.
bool containsRun(const Args& whole, const Args& part)
{
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

bool containsToken(const Args& whole, const std::string& token)
{
    return std::find(whole.begin(), whole.end(), token) != whole.end();
}

class SmartVolumeSyncerTest : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        writeConnectorConf("");
        recordPath_ = root_->path() / "fake-velmor.record";
        ::setenv("FAKE_VELMOR_RECORD", recordPath_.c_str(), 1);
    }
    void TearDown() override
    {
        for (const char* name : {"FAKE_VELMOR_RECORD", "FAKE_VELMOR_OUTPUT", "FAKE_VELMOR_EXIT", "FAKE_VELMOR_STARTED",
                                 "FAKE_VELMOR_SILENT"})
            ::unsetenv(name);
        platform::clearFaults();
        SyncerHost::TearDown();
    }

    // The arguments after the program and "velmor", built on this thread as the job's.
    Args commandLine(TestSmartSyncer& syncer, VelmorInputLists* lists = nullptr, std::string* password = nullptr)
    {
        SessionContext::SessionRegistration registration(&session_);
        Args args;
        VelmorInputLists ownLists;
        std::string ownPassword;
        EXPECT_EQ(syncer.buildCommandLine(args, lists ? *lists : ownLists, password ? *password : ownPassword), 0);
        return args;
    }

    // What the fake child recorded: its arguments ("arg:") and standard input ("stdin:", "stdin-end:").
    std::vector<std::string> recorded()
    {
        std::vector<std::string> lines;
        std::ifstream in(recordPath_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    void printOutput(const std::string& text)
    {
        std::filesystem::path path = root_->path() / "fake-velmor.output";
        std::ofstream(path) << text;
        ::setenv("FAKE_VELMOR_OUTPUT", path.c_str(), 1);
    }
    std::unique_ptr<TestSmartSyncer> mountedSyncer(const TestSyncerSetup& values)
    {
        stagingVolume_->setMountPoint("S:\\mounted"); // copied in place, no mount calls
        return makeSyncer(values);
    }

    std::filesystem::path recordPath_;
};

struct RowCase {
    const char* row;
    std::function<void(SmartVolumeSyncerTest&, TestSyncerSetup&)> setup;
    std::function<void(TestSmartSyncer&)> configure;
    Args present; // consecutive arguments that must appear
    Args absent;  // arguments that must not appear
};

using SetupFn = std::function<void(SmartVolumeSyncerTest&, TestSyncerSetup&)>;
using ConfigureFn = std::function<void(TestSmartSyncer&)>;

SetupFn jobOptions(const std::string& text)
{
    return [text](SmartVolumeSyncerTest&, TestSyncerSetup& s) { s.jobOptions = text; };
}

SetupFn conf(const std::string& text)
{
    return [text](SmartVolumeSyncerTest& t, TestSyncerSetup&) { t.writeConnectorConf(text); };
}

TEST_F(SmartVolumeSyncerTest, EachRowOfTheCommandLineFollowsItsCondition)
{
    const SetupFn none = [](SmartVolumeSyncerTest&, TestSyncerSetup&) {};
    const ConfigureFn keep = [](TestSmartSyncer&) {};
    const RowCase cases[] = {
        {"1-3 job, source and target",
         none,
         keep,
         {std::string("--job=") + kJobName, "--source", "C:\\data", "--target", "C:\\staging"},
         {}},
        {"4 root path", jobOptions("root#C:\\data\\root"), keep, {"--rootpath", "C:\\data\\root"}, {}},
        {"4 no root path", none, keep, {}, {"--rootpath"}},
        {"5 snapshot source",
         none,
         [](TestSmartSyncer& s) {
             s.snapshotSource = true;
             s.snapshot = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
         },
         {"--snapshot", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3"},
         {}},
        {"6 backup data folder on the target", none, keep, {"--talvoro-dir", "C:\\staging"}, {"--restore"}},
        {"6 restore data folder on the source",
         none,
         [](TestSmartSyncer& s) { s.setRestore(true); },
         {"--talvoro-dir", "C:\\data", "--restore"},
         {}},
        {"6 block-device copy",
         none,
         [](TestSmartSyncer& s) { s.setBlockDeviceCopy(true); },
         {"--block-device-copy"},
         {"--talvoro-dir"}},
        {"7 skip dedup", none, [](TestSmartSyncer& s) { s.skipDedup = true; }, {"--skip-ntfs-dedup"}, {}},
        {"8 fail on missing start path",
         jobOptions("failonmissingstartpath#TRUE"),
         keep,
         {"--fail-on-missing-startpath"},
         {}},
        {"8 only for true", jobOptions("failonmissingstartpath#yes"), keep, {}, {"--fail-on-missing-startpath"}},
        {"9 buffered block copy", jobOptions("bufferedblockcopy#True"), keep, {"--buffered-block-copy"}, {}},
        {"10 target write check",
         none,
         [](TestSmartSyncer& s) { s.setDisableTargetWriteCheck(true); },
         {"--disable-target-write-check"},
         {}},
        {"11 progress always", none, keep, {"--report-progress"}, {}},
        {"12 force", none, [](TestSmartSyncer& s) { s.force = true; }, {"--force"}, {}},
        {"13 low splash", none, [](TestSmartSyncer& s) { s.setLowSplash(true); }, {"--low-splash"}, {}},
        {"14 last backup date, signed",
         none,
         [](TestSmartSyncer& s) { s.setLastBackupDate(-42); },
         {"--last-backup-date", "-42"},
         {}},
        {"15 ignore CBT", none, [](TestSmartSyncer& s) { s.setIgnoreCbt(true); }, {"--ignore-cbt"}, {}},
        {"16 bare RCT", none, [](TestSmartSyncer& s) { s.setRctIds(""); }, {"--rct"}, {}},
        {"16 RCT with identifiers",
         none,
         [](TestSmartSyncer& s) { s.setRctIds("rctX:1"); },
         {"--rct=rctX:1"},
         {"--rct"}},
        {"17 fail on file error",
         none,
         [](TestSmartSyncer& s) { s.setFailOnFileError(true); },
         {"--fail-on-file-error"},
         {}},
        {"18 bdd", none, [](TestSmartSyncer& s) { s.setBdd(true); }, {"--bdd"}, {}},
        {"19 full index", jobOptions("fullindexscan#TRUE"), keep, {"--force-full-index"}, {}},
        {"20 connector options",
         jobOptions("connectoroptions#--CHKDSK=auto  --thread-count 6"),
         keep,
         {"--thread-count", "6"},
         {"--CHKDSK=auto"}},
        {"21 network source gives the user name, never the password",
         [](SmartVolumeSyncerTest&, TestSyncerSetup& s) {
             s.userName = "DOMAIN\\backup";
             s.password = "pa ss";
         },
         [](TestSmartSyncer& s) { s.source = "\\\\filer\\share"; },
         {"--username", "DOMAIN\\backup"},
         {"--password", "pa ss"}},
        {"21 local paths pass no credentials",
         [](SmartVolumeSyncerTest&, TestSyncerSetup& s) { s.userName = "DOMAIN\\backup"; },
         keep,
         {},
         {"--username"}},
        {"23 copy ACLs with a network source passes the user name once",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup& s) {
             s.userName = "DOMAIN\\backup";
             t.addMatchingRecord().setCopyAcls(true);
         },
         [](TestSmartSyncer& s) { s.source = "\\\\filer\\share"; },
         {"--username", "DOMAIN\\backup", "--cifs", "--chmod777"},
         {}},
        {"24-29 the matching record's files",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup&) {
             StagingVolumeDetails& record = t.addMatchingRecord();
             record.setIndexFileList("C:\\lists\\index.lst");
             record.setFilerPath("filer:/vol");
             record.setExtraText2("C:\\errors\\ignored.gz");
             record.setExtraText1("25");
             record.setChangeLogFilePath("C:\\lists\\changes.txt");
         },
         keep,
         {"--indexfile", "C:\\lists\\index.lst", "--filerpath", "filer:/vol", "--ignored-error-file",
          "C:\\errors\\ignored.gz", "--ignored-error-threshold", "25", "--change-list", "C:\\lists\\changes.txt"},
         {"--fullbackup"}},
        {"26, 29 a full backup passes no change list",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup&) {
             StagingVolumeDetails& record = t.addMatchingRecord();
             record.setFullBackup(true);
             record.setChangeLogFilePath("C:\\lists\\changes.txt");
         },
         keep,
         {"--fullbackup"},
         {"--change-list"}},
        {"23-29 a record of another set is not the matching one",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup&) {
             StagingVolumeDetails other;
             other.setUuid("set-other");
             other.setCopyAcls(true);
             other.setFullBackup(true);
             t.volumeSet_->stagingDetails.push_back(other);
         },
         keep,
         {},
         {"--cifs", "--fullbackup", "--gpfs"}},
        {"30 GPFS of a record seen before the match",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup&) {
             StagingVolumeDetails other;
             other.setUuid("set-other");
             other.setGpfs(true);
             t.volumeSet_->stagingDetails.push_back(other);
             t.addMatchingRecord();
         },
         keep,
         {"--gpfs"},
         {}},
        {"30 GPFS of the syncer", none, [](TestSmartSyncer& s) { s.setGpfs(true); }, {"--gpfs"}, {}},
        {"31 zero-copy target",
         none,
         [](TestSmartSyncer& s) { s.setZeroCopyTarget(true); },
         {"--zero-copy-target"},
         {}},
        {"32 catalog index file with its size",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup& s) {
             StagingVolumeDetails other;
             other.setUuid("set-other");
             t.volumeSet_->stagingDetails.push_back(other);
             t.addMatchingRecord();
             s.applicationOptions = {"enablecatalog#TRUE|maxindexfilesize#200"};
         },
         keep,
         {"--indexfile", std::string("C:\\agent\\tmpdata\\") + kJobName + "\\index1.txt.gz", "--maxindexfilesize=200"},
         {}},
        {"32 the job may turn the catalog off",
         [](SmartVolumeSyncerTest&, TestSyncerSetup& s) {
             s.jobOptions = "enableglobalcatalog#False";
             s.applicationOptions = {"enablecatalog#true"};
         },
         keep,
         {},
         {"--indexfile"}},
        {"32 no index file for a restore",
         [](SmartVolumeSyncerTest&, TestSyncerSetup& s) { s.applicationOptions = {"enablecatalog#true"}; },
         [](TestSmartSyncer& s) { s.setRestore(true); },
         {},
         {"--indexfile"}},
        {"33 verify a snapshot copy",
         conf("VelmorVerify=true\n"),
         [](TestSmartSyncer& s) {
             s.snapshotSource = true;
             s.snapshot = "S:\\snap";
         },
         {"--verify"},
         {}},
        {"33 no verify without a snapshot", conf("VelmorVerify=true\n"), keep, {}, {"--verify"}},
        {"34 trace over debug", conf("VelmorTrace=true\nVelmorDebug=true\n"), keep, {"--trace"}, {"--debug"}},
        {"34 debug", conf("VelmorDebug=TRUE\n"), keep, {"--debug"}, {"--trace"}},
        {"35 thread count", conf("VelmorThreadCount=4\n"), keep, {"--thread-count", "4"}, {}},
        {"35 the connector's thread count stays without the override",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup& s) {
             t.writeConnectorConf("VelmorThreadCount=4\n");
             s.jobOptions = "connectoroptions#--chkdsk=auto  --thread-count 6";
         },
         keep,
         {"--thread-count", "6"},
         {"4"}},
        {"35 the override replaces it",
         [](SmartVolumeSyncerTest& t, TestSyncerSetup& s) {
             t.writeConnectorConf("VelmorThreadCount=4\n");
             s.jobOptions = "connectoroptions#--chkdsk=auto  --thread-count 6";
             s.threadCountOverride = true;
         },
         keep,
         {"--thread-count", "4"},
         {"6"}},
        {"36 direct I/O threshold",
         conf("VelmorDirectIOThreshold=65536\n"),
         keep,
         {"--direct-io-threshold", "65536"},
         {}},
        {"37 bitmap folder",
         none,
         [](TestSmartSyncer& s) { s.setBitmapDir("C:\\bitmaps"); },
         {"--bitmap-dir", "C:\\bitmaps"},
         {}},
        {"38 augment bitmap file",
         none,
         [](TestSmartSyncer& s) { s.setAugmentBitmapFile("C:\\extra.bmp"); },
         {"--augment-bitmap-file", "C:\\extra.bmp"},
         {}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.row);
        volumeSet_->stagingDetails.clear();
        writeConnectorConf("");
        TestSyncerSetup values = setup();
        c.setup(*this, values);
        auto syncer = makeSyncer(values);
        c.configure(*syncer);
        Args args = commandLine(*syncer);
        EXPECT_TRUE(containsRun(args, c.present)) << ::testing::PrintToString(args);
        for (const std::string& token : c.absent)
            EXPECT_FALSE(containsToken(args, token)) << token << " in " << ::testing::PrintToString(args);
        EXPECT_FALSE(containsToken(args, "--read-stdin")); // added by the copy when it has input
    }
    EXPECT_TRUE(logged("Ignoring VelmorVerify setting because the source is not a filesystem snapshot"));
}

TEST_F(SmartVolumeSyncerTest, EveryRowInItsPlace)
{
    session_.setJobName(kJobName);
    writeConnectorConf("VelmorVerify=true\nVelmorTrace=true\nVelmorThreadCount=3\nVelmorDirectIOThreshold=4096\n");
    StagingVolumeDetails& record = addMatchingRecord();
    record.setCopyAcls(true);
    record.setIndexFileList("C:\\l\\i.lst");
    record.setFilerPath("filer:/v");
    record.setFullBackup(true);
    record.setExtraText2("C:\\e.gz");
    record.setExtraText1("9");
    record.setGpfs(true);
    TestSyncerSetup values = setup();
    values.userName = "svc";
    values.password = "secret";
    values.jobOptions = "root#C:\\r|failonmissingstartpath#true|bufferedblockcopy#true|fullindexscan#true|"
                        "connectoroptions#--sparse-threshold 8|startpaths#C:\\data\\a";
    values.applicationOptions = {"enablecatalog#true|maxindexfilesize#7"};
    auto syncer = makeSyncer(values);
    syncer->source = "\\\\filer\\share";
    syncer->snapshotSource = true;
    syncer->snapshot = "S:\\snap";
    syncer->force = true;
    syncer->volumeMaps = std::vector<NASVolumeMap>{};
    syncer->setDisableTargetWriteCheck(true);
    syncer->setLowSplash(true);
    syncer->setLastBackupDate(1700000000);
    syncer->setIgnoreCbt(true);
    syncer->setRctIds("ids");
    syncer->setFailOnFileError(true);
    syncer->setBdd(true);
    syncer->setZeroCopyTarget(true);
    syncer->setBitmapDir("C:\\b");
    syncer->setAugmentBitmapFile("C:\\a.bmp");

    VelmorInputLists lists;
    std::string password;
    Args args = commandLine(*syncer, &lists, &password);
    const std::string jobFolder = std::string("C:\\agent\\tmpdata\\") + kJobName;
    EXPECT_EQ(args, (Args{std::string("--job=") + kJobName,
                          "--source",
                          "\\\\filer\\share",
                          "--target",
                          "C:\\staging",
                          "--rootpath",
                          "C:\\r",
                          "--snapshot",
                          "S:\\snap",
                          "--talvoro-dir",
                          "C:\\staging",
                          "--fail-on-missing-startpath",
                          "--buffered-block-copy",
                          "--disable-target-write-check",
                          "--report-progress",
                          "--force",
                          "--low-splash",
                          "--last-backup-date",
                          "1700000000",
                          "--ignore-cbt",
                          "--rct=ids",
                          "--fail-on-file-error",
                          "--bdd",
                          "--force-full-index",
                          "--sparse-threshold",
                          "8",
                          "--username",
                          "svc",
                          "--volume-map",
                          jobFolder + "\\volmap.txt",
                          "--cifs",
                          "--chmod777",
                          "--indexfile",
                          "C:\\l\\i.lst",
                          "--filerpath",
                          "filer:/v",
                          "--fullbackup",
                          "--ignored-error-file",
                          "C:\\e.gz",
                          "--ignored-error-threshold",
                          "9",
                          "--gpfs",
                          "--zero-copy-target",
                          "--indexfile",
                          jobFolder + "\\index0.txt.gz",
                          "--maxindexfilesize=7",
                          "--verify",
                          "--trace",
                          "--thread-count",
                          "3",
                          "--direct-io-threshold",
                          "4096",
                          "--bitmap-dir",
                          "C:\\b",
                          "--augment-bitmap-file",
                          "C:\\a.bmp"}));
    EXPECT_EQ(lists.startPaths, Args{"C:\\data\\a"});
    EXPECT_EQ(decryptString(password), "secret");
}

TEST_F(SmartVolumeSyncerTest, ListsComeFromTheOptionsAndStayEmptyForARestoreOrSkippedDedup)
{
    TestSyncerSetup values = setup();
    values.jobOptions = "startpaths#C:\\s1|prunepaths#C:\\p1|excludepatterns#*.tmp|includepatterns#*.doc";
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        auto syncer = makeSyncer(values);
        syncer->setExtraPrunePaths({"C:\\extra"});
        syncer->files = {"C:\\f1"};
        syncer->openFiles = {"C:\\open"};
        if (variant == 1)
            syncer->setRestore(true);
        if (variant == 2)
            syncer->skipDedup = true;
        VelmorInputLists lists;
        commandLine(*syncer, &lists);
        bool listed = variant == 0;
        EXPECT_EQ(lists.startPaths, listed ? Args{"C:\\s1"} : Args{});
        EXPECT_EQ(lists.prunePaths, listed ? (Args{"C:\\p1", "C:\\extra"}) : Args{});
        EXPECT_EQ(lists.excludePatterns, listed ? Args{"*.tmp"} : Args{});
        EXPECT_EQ(lists.includePatterns, listed ? Args{"*.doc"} : Args{});
        EXPECT_EQ(lists.files, Args{"C:\\f1"});
        EXPECT_EQ(lists.openFiles, Args{"C:\\open"});
    }
}

TEST_F(SmartVolumeSyncerTest, MissingPathsStartNoChild)
{
    const ConfigureFn cases[] = {
        [](TestSmartSyncer& s) { s.source.clear(); },
        [](TestSmartSyncer& s) { s.target.clear(); },
        [](TestSmartSyncer& s) { s.snapshotSource = true; },
    };
    for (const ConfigureFn& configure : cases) {
        auto syncer = mountedSyncer(setup());
        configure(*syncer);
        EXPECT_EQ(runToEnd(*syncer), 5000);
    }
    EXPECT_FALSE(std::filesystem::exists(recordPath_));
    EXPECT_TRUE(logged("Internal error: Failed to get source and/or target mountpoints for velmor for volume set "
                       "set-0001. Src: C:\\data, Snap: , Tgt: C:\\staging"));
}

TEST_F(SmartVolumeSyncerTest, ACopyRunsTheChildWithItsListsAndReportsRisingProgress)
{
    TestSyncerSetup values = setup();
    values.jobOptions = "startpaths#C:\\data\\docs|excludepatterns#*.tmp";
    auto syncer = mountedSyncer(values);
    ASSERT_EQ(syncer->open(), 0);
    // Polled as the callers poll it: status unset while running, the progress never falls.
    int32_t lastProgress = 0;
    uint64_t lastBytes = 0;
    for (;;) {
        ExecutionResult polled = syncer->getExecutionResult();
        if (polled.getStatus() != ExecutionResult::kStatusUnset)
            break;
        EXPECT_GE(polled.getProgress(), lastProgress);
        EXPECT_GE(polled.getBytesCopied(), lastBytes);
        lastProgress = polled.getProgress();
        lastBytes = polled.getBytesCopied();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(syncer->wait(), 0);
    ExecutionResult result = syncer->getExecutionResult();
    EXPECT_EQ(result.getStatus(), ExecutionResult::kStatusSuccess);
    EXPECT_EQ(result.getErrorCode(), 0);
    EXPECT_EQ(syncer->getBytesCopied(), 32768); // "Copied 8 files (32768 bytes)"
    EXPECT_TRUE(syncer->getEvents().empty());

    std::vector<std::string> lines = recorded();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "arg:velmor");
    EXPECT_EQ(lines[1], std::string("arg:--job=") + kJobName);
    EXPECT_TRUE(containsToken(lines, "arg:--read-stdin"));
    EXPECT_TRUE(containsRun(
        lines, {"stdin:--exclude", "stdin:*.tmp", "stdin:--start", "stdin:C:\\data\\docs", "stdin-end:empty line"}));
    EXPECT_TRUE(logged("Velmor process (pid "));
    EXPECT_TRUE(logged("ended with exit code: 0"));
    // The child's lines are logged at PASS; its own log lines keep their stamp and get "VL<pid>:" in front.
    EXPECT_TRUE(logged("[3] 100.00% (files: 8; stats: 32768 bytes; duration: 3 secs)"));
    EXPECT_TRUE(std::regex_search(log_->text(), std::regex("VEL-INFO  \\[17\\] Job_4711 VL[0-9]+: Starting copy")));
}

TEST_F(SmartVolumeSyncerTest, WithoutListsTheChildGetsNoStandardInput)
{
    auto syncer = mountedSyncer(setup());
    EXPECT_EQ(runToEnd(*syncer), 0);
    std::vector<std::string> lines = recorded();
    EXPECT_FALSE(containsToken(lines, "arg:--read-stdin"));
    EXPECT_TRUE(
        std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("stdin", 0) == 0; }));
}

TEST_F(SmartVolumeSyncerTest, ExitCodesAndStartFaultsBecomeAgentCodes)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t code;
    } const cases[] = {
        {"a full staging disk", [] { ::setenv("FAKE_VELMOR_EXIT", "20", 1); }, 5078},
        {"a corrupt staging file system", [] { ::setenv("FAKE_VELMOR_EXIT", "50", 1); }, 5255},
        {"an exit code the engine does not define", [] { ::setenv("FAKE_VELMOR_EXIT", "123", 1); }, 5076},
        {"the process cannot be created", [] { platform::setFault("CreateProcess", 5); }, 5019},
        {"its pipes cannot be made", [] { platform::setFault("CreatePipe", 8); }, 5019},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto syncer = mountedSyncer(setup());
        EXPECT_EQ(runToEnd(*syncer), c.code);
        EXPECT_EQ(syncer->getExecutionResult().getStatus(), ExecutionResult::kStatusFailed);
        ::unsetenv("FAKE_VELMOR_EXIT");
        platform::clearFaults();
    }
}

TEST_F(SmartVolumeSyncerTest, EveryWayTheRunnerEndsHasItsCode)
{
    struct Case {
        int32_t status;
        int32_t exitCode;
        int32_t code;
    } const cases[] = {
        {ChildProcessRunner::kNotStarted, 0, 5018},   {ChildProcessRunner::kFailedToFork, 0, 5019},
        {ChildProcessRunner::kFailedToExec, 0, 5019}, {ChildProcessRunner::kExited, 0, 0},
        {ChildProcessRunner::kExited, 20, 5078},      {ChildProcessRunner::kExited, 50, 5255},
        {ChildProcessRunner::kStillRunning, 0, 5000}, {ChildProcessRunner::kTimedOut, 0, 5000},
        {ChildProcessRunner::kCancelled, 0, 5000},    {ChildProcessRunner::kNotAuthenticated, 0, 5000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velmorRunToErrorCode(c.status, c.exitCode), c.code) << c.status << " " << c.exitCode;
}

TEST_F(SmartVolumeSyncerTest, AStopEndsASilentChild)
{
    std::filesystem::path started = root_->path() / "fake-velmor.started";
    ::setenv("FAKE_VELMOR_SILENT", "1", 1);
    ::setenv("FAKE_VELMOR_STARTED", started.c_str(), 1);
    for (bool beforeStart : {false, true}) {
        SCOPED_TRACE(beforeStart);
        std::filesystem::remove(started);
        auto syncer = mountedSyncer(setup());
        if (beforeStart)
            syncer->requestStop();
        ASSERT_EQ(syncer->open(), 0);
        if (!beforeStart) {
            // Generous: the child only has to start; the stop itself is what is tested.
            for (int i = 0; i < 60000 && !std::filesystem::exists(started); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(std::filesystem::exists(started));
            syncer->requestStop();
        }
        ASSERT_EQ(syncer->wait(), 0);
        EXPECT_EQ(syncer->getExecutionResult().getErrorCode(), 5000);
    }
    EXPECT_TRUE(logged("Received quit notification. Terminating process with pid: "));
}

TEST_F(SmartVolumeSyncerTest, ThePasswordGoesOnStandardInputOnlyAndNeverIntoTheLog)
{
    const std::string password = "Very$ecret password that is long enough to wrap its protected form over lines";
    TestSyncerSetup values = setup();
    values.userName = "DOMAIN\\backup";
    values.password = password;
    auto syncer = mountedSyncer(values);
    syncer->source = "\\\\filer\\share";
    EXPECT_EQ(runToEnd(*syncer), 0);

    std::vector<std::string> lines = recorded();
    auto at = std::find(lines.begin(), lines.end(), "stdin:--password");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    std::string protectedValue = (at + 1)->substr(6);
    EXPECT_EQ(decryptString(protectedValue), password);
    EXPECT_EQ(*(at + 2), "stdin-end:empty line");
    for (const std::string& line : lines) {
        if (line.rfind("arg:", 0) == 0) {
            EXPECT_EQ(line.find("--password"), std::string::npos) << line;
            EXPECT_EQ(line.find(protectedValue.substr(0, 16)), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(containsRun(lines, {"arg:--username", "arg:DOMAIN\\backup"}));
    std::string log = log_->text();
    EXPECT_EQ(log.find("Very$ecret"), std::string::npos);
    EXPECT_EQ(log.find(protectedValue.substr(0, 16)), std::string::npos);
}

TEST_F(SmartVolumeSyncerTest, AListValueWithALineBreakIsRefused)
{
    TestSyncerSetup values = setup();
    auto syncer = mountedSyncer(values);
    syncer->files = {"C:\\data\\ok.txt", "C:\\data\\x\n--target\nC:\\elsewhere"};
    EXPECT_EQ(runToEnd(*syncer), 5000);
    EXPECT_FALSE(std::filesystem::exists(recordPath_));
    EXPECT_NE(syncer->getExecutionResult().getMessage().find("holds a line break or NUL"), std::string::npos);
    EXPECT_TRUE(logged("a --file value holds a line break or NUL, the copy engine is not started"));
}

TEST_F(SmartVolumeSyncerTest, SkippedFilesBecomeOneEventEvenOnSuccess)
{
    std::string output;
    for (char c : std::string("gfedcba"))
        output += std::string("2026-12-14 07:00:00.000 VEL-INFO  [17] SkippedFile: C:\\data\\") + c +
                  ".txt\topen for write\n";
    printOutput(output + "2026-12-14 07:00:00.000 GEN-INFO  [17] Copied 1 files (10 bytes)\n");
    auto syncer = mountedSyncer(setup());
    EXPECT_EQ(runToEnd(*syncer), 0);
    ASSERT_EQ(syncer->getEvents().size(), 1u);
    const SyncerEvent& event = syncer->getEvents().front();
    EXPECT_EQ(event.type, 2);
    EXPECT_EQ(event.id, 43963);
    EXPECT_EQ(event.text, "Skipped 7 files that will be retried on the next backup because: open for write:\n"
                          "- C:\\data\\a.txt\n- C:\\data\\b.txt\n- C:\\data\\c.txt\n- C:\\data\\d.txt\n"
                          "- C:\\data\\e.txt\n... see ZurOzira.log for full details ...");
    // The copy succeeded, and its result still says that files were skipped.
    EXPECT_TRUE(syncer->getExecutionResult().isSuccess());
    EXPECT_EQ(syncer->getExecutionResult().getWarning(), kSkippedFilesWarning);
}

TEST_F(SmartVolumeSyncerTest, TheVolumeMapIsWrittenWholeOrTheCopyRunsWithoutIt)
{
    NASVolumeMap map;
    map.setRelativePath("vol\\1");
    map.setMountPoint("C:\\mnt\tx");
    map.setExportPath("filer:/v\n1");
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        if (failing)
            platform::setFault("WriteFileAtomically", 5);
        auto syncer = mountedSyncer(setup());
        syncer->setBdd(true);
        syncer->volumeMaps = std::vector<NASVolumeMap>{map};
        EXPECT_EQ(runToEnd(*syncer), 0);
        std::vector<std::string> lines = recorded();
        EXPECT_EQ(containsToken(lines, "arg:--volume-map"), !failing);
    }
    std::ifstream file(hostPathOf(std::string("C:\\agent\\tmpdata\\") + kJobName + "\\volmap.txt"));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "vol\\\\1\tC:\\\\mnt\\tx\tfiler:/v\\n1\n");
    EXPECT_TRUE(logged("writeVolumeMapping: Failed to open C:\\agent\\tmpdata\\"));

    auto withoutMaps = mountedSyncer(setup());
    withoutMaps->setBdd(true);
    EXPECT_EQ(runToEnd(*withoutMaps), 0);
    EXPECT_TRUE(logged("writeVolumeMapping: No volume mappings are available"));
}

TEST_F(SmartVolumeSyncerTest, AFaultInTheCopyStepFailsItWith5000AndTheAgentGoesOn)
{
    struct Case {
        const char* name;
        std::function<void(TestSyncerSetup&)> arrange;
        const char* logLine;
    } const cases[] = {
        {"a maximum index size that is no number",
         [](TestSyncerSetup& s) { s.applicationOptions = {"enablecatalog#true|maxindexfilesize#12MB"}; },
         "maxindexfilesize is not a number: 12MB"},
        {"an index folder that cannot be made",
         [](TestSyncerSetup& s) {
             s.applicationOptions = {"enablecatalog#true"};
             platform::setFault("MakeDirectories", 5);
         },
         "cannot create the folder C:\\agent\\tmpdata\\Job_4711 for the index file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        TestSyncerSetup values = setup();
        c.arrange(values);
        manager_->stagingMountPoint = "M:\\staging";
        stagingVolume_->setMountPoint("");
        auto syncer = makeSyncer(values);
        EXPECT_EQ(runToEnd(*syncer), 5000);
        platform::clearFaults();
        // The volume is still unmounted and the step finished.
        EXPECT_TRUE(journal_.contains("finish"));
        EXPECT_FALSE(journal_.callsStartingWith("unmountMntpt M:\\staging").empty());
        EXPECT_TRUE(
            logged(std::string("VolumeSyncer::svc - the copy step for volume set set-0001 failed: ") + c.logLine));
    }
    EXPECT_FALSE(std::filesystem::exists(recordPath_));
}

TEST_F(SmartVolumeSyncerTest, TheRealCopyEngineCopiesASmallTree)
{
    // Drive C: is a volume, as the engine's checks of source and target need; the tree lies one folder below the
    // source, where the engine's own entries of a volume root do not reach.
    seedForRealEngine("");
    std::filesystem::path source = root_->path() / "drives" / "C" / "data" / "tree";
    std::filesystem::path staging = root_->path() / "drives" / "C" / "staging" / "tree";
    std::filesystem::create_directories(source / "docs" / "deep");
    std::filesystem::create_directories(staging.parent_path());
    std::ofstream(source / "a.txt") << "first file\n";
    std::ofstream(source / "docs" / "b.bin") << std::string(300000, 'x');
    std::ofstream(source / "docs" / "deep" / "c.txt") << "third\n";

    auto syncer = mountedSyncer(setup());
    ASSERT_EQ(syncer->open(), 0);
    int32_t lastProgress = 0;
    for (ExecutionResult polled = syncer->getExecutionResult(); polled.getStatus() == ExecutionResult::kStatusUnset;
         polled = syncer->getExecutionResult()) {
        EXPECT_GE(polled.getProgress(), lastProgress);
        lastProgress = polled.getProgress();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(syncer->wait(), 0);
    ExecutionResult result = syncer->getExecutionResult();
    EXPECT_EQ(result.getStatus(), ExecutionResult::kStatusSuccess);
    EXPECT_EQ(result.getErrorCode(), 0);
    EXPECT_GT(syncer->getBytesCopied(), 0);

    EXPECT_EQ(treeDifferences(source, staging), "");
}

} // namespace
