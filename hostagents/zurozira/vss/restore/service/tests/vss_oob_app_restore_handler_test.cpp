// The out-of-band copy back from the staging volumes over the syncers' stand-in copy engine: which volumes are
// copied with which files and options, and how a failing copy, a cancel, a volume set that cannot list its staging
// volumes and a step that throws leave no copy running.
#include "hostagents/zurozira/vss/restore/service/vss_oob_app_restore_handler.h"

#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/records/syncer_volume_metadata_map.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/job_entity.h"
#include "hostagents/zurozira/syncers/testing/velmor_scripts.h"
#include "hostagents/zurozira/syncers/vss_restore_smart_volume_syncer.h"
#include "hostagents/zurozira/vss/restore/service/testing/restore_fakes.h"
#include "hostagents/zurozira/vss/restore/service/testing/seven_services.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using restore_testing::applicationXml;
using syncers_testing::PollClock;

// The real copy of one staging volume, with the handler's stop requests and waits journalled as "stop <live
// volume>" and "wait <live volume>". It may be told not to start, or to report a failure without a code.
class JournallingSyncer : public VssRestoreSmartVolumeSyncer {
public:
    // The files, maps and session go straight to the real syncer. The journal is kept by
    // reference, so it must outlive the copy; the fixture owns it.
    JournallingSyncer(const std::shared_ptr<VolumeSet>& volumeSet, const SyncerVolumeMetadataMap& map,
                      const std::vector<std::string>& files, SessionContext* session,
                      core_testing::CallJournal& journal, std::string volume, int openCode, bool failWithoutCode)
        : VssRestoreSmartVolumeSyncer(volumeSet, map, "", "", "", files, session), journal_(journal),
          volume_(std::move(volume)), openCode_(openCode), failWithoutCode_(failWithoutCode)
    {}
    int open(void* unused = nullptr) override
    {
        // A non-zero code is answered before the base class gets to start anything, so the handler
        // sees a copy that never ran. With 0, the default for volumes a test does not name, the
        // real start runs.
        return openCode_ != 0 ? openCode_ : VssRestoreSmartVolumeSyncer::open(unused);
    }
    int wait() override
    {
        // Recorded before the call that may block, so the journal shows the order in which the
        // handler began its waits and not the order in which the copies ended.
        journal_.record("wait " + volume_);
        return VssRestoreSmartVolumeSyncer::wait();
    }
    void requestStop() override
    {
        // The entry comes first here too: a stop is on record before the copy can react to it,
        // which keeps stops and waits comparable in one list.
        journal_.record("stop " + volume_);
        VssRestoreSmartVolumeSyncer::requestStop();
    }
    ExecutionResult getExecutionResult() override
    {
        ExecutionResult result = VssRestoreSmartVolumeSyncer::getExecutionResult();
        // Code 0 with a failed status is the pair a caller would miss if it looked at the code
        // alone. The override applies to each call, so the failure already shows while the copy
        // itself is still held at its 10 percent.
        if (failWithoutCode_) {
            result.setErrorCode(0);
            result.setStatus(ExecutionResult::kStatusFailed);
        }
        return result;
    }

private:
    core_testing::CallJournal& journal_;
    std::string volume_;
    int openCode_;
    bool failWithoutCode_;
};

// The handler under test with only its syncer factory replaced; polling, stopping, waiting and the
// choice of the answer remain those of the base class. Tests set the public members before they
// run the step, because the factory reads them when it makes a copy.
class Handler : public VssOOBAppRestoreHandler {
public:
    Handler(VssRequestor* requestor, VssRestoreService* service, AppServiceList services,
            core_testing::CallJournal& journal)
        : VssOOBAppRestoreHandler(requestor, service, std::move(services)), journal_(journal)
    {}

    // By live volume: the start's code, and the copies that report a failure without a code.
    std::map<std::string, int> openCodes;
    // Both maps are read with operator[], so a volume that was never entered gets code 0 and
    // false, which means an ordinary copy. The keys must be spelled like the live volume, as in
    // "F:\\".
    std::map<std::string, bool> failWithoutCode;

    // The handler's own copies, unjournalled.
    bool journalling = true;

protected:
    std::unique_ptr<VssRestoreSmartVolumeSyncer> makeSyncer(const std::shared_ptr<VolumeSet>& volumeSet,
                                                            const SyncerVolumeMetadataMap& map,
                                                            const std::vector<std::string>& files) override
    {
        // With journalling off the base class makes its own syncer, so the options it chooses
        // reach the copy engine exactly as in a real run.
        if (!journalling)
            return VssOOBAppRestoreHandler::makeSyncer(volumeSet, map, files);
        // The name found in the map serves twice: as the key for the planned failures and as the
        // text after "stop " and "wait " in the journal.
        const std::string volume = findVssVolumeName(map);
        return std::make_unique<JournallingSyncer>(volumeSet, map, files, service_->getSession(), journal_, volume,
                                                   openCodes[volume], failWithoutCode[volume]);
    }

private:
    core_testing::CallJournal& journal_;
};

// A service of one writer whose file listing goes wrong for one source volume, as `fault` makes it: a throw, or an
// entry refused (left out, with the service's error text) as a service refuses a file that leads out of its volume.
class FaultyListing : public restore_testing::RecordingAppService {
public:
    // The fault is a callable, so one class serves both the listing that throws and the one that
    // merely leaves an error text behind.
    FaultyListing(core_testing::CallJournal& journal, std::string volume, std::function<void(AppService&)> fault)
        : RecordingAppService(journal, "faulty", "Custom Writer"), volume_(std::move(volume)), fault_(std::move(fault))
    {}
    std::vector<std::string> getRestoreFileListForApplications(const ApplicationList& apps, const std::string& root,
                                                               const std::string& source, bool flag) override
    {
        // The recording base class is asked first, so the call is journalled even when the fault
        // then throws. For other volumes its list is returned untouched.
        std::vector<std::string> listed =
            RecordingAppService::getRestoreFileListForApplications(apps, root, source, flag);
        // Only the chosen volume is hit. This lets an earlier volume set get its copy running
        // first, which the tests need to see that copy stopped.
        if (source == volume_)
            fault_(*this);
        return listed;
    }

private:
    std::string volume_;
    // It is handed this service, so it can set the error text that the handler looks at after the
    // listing.
    std::function<void(AppService&)> fault_;
};

// The name and type are put in without escaping, so they must not hold quotes, ampersands or angle
// brackets.
std::string entity(const std::string& name, const std::string& type)
{
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
}

// True when the run stands in the lines as one unbroken block in the same order. An option and its
// value can thus be checked together: "arg:--source" counts only with its path directly behind it.
bool has(const Lines& lines, const Lines& run)
{
    return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// Holds a real restore service over a recording requestor and seven recording application
// services, with a fake volume set for the staging side. A test names the applications, adds
// volume sets, scripts the copies and then runs the one step; the journal, the log and the
// engine's records show what happened.
class VssOobAppRestoreHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const char* folder : {"drives/C/Agent/config", "drives/C/Agent/tmpdata"})
            fs::create_directories(root_.path() / folder);
        // The Windows path stands for the folder drives/C/Agent/config made above under the
        // temporary root, so nothing outside that root is touched.
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << "";
        // The installation paths are one object for the whole process. They are saved before the
        // next lines change them, so that TearDown can put them back for later tests.
        savedPaths_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\Agent\\tmpdata";
        InstallationPaths::instance()->executablePath =
            (fs::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor").string();

        session_.setJobName("Job_9");
        auto requestor = std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
        // The plain pointer is taken before the move, since the service owns the requestor from
        // then on. It stays valid as long as service_ does.
        requestor_ = requestor.get();
        service_ = std::make_unique<VssRestoreService>(nullptr, &session_, std::move(requestor));
        service_->setOperationType(RestoreService::kOperationRestoreInPlace);
        // An option in the form name#value. It has to come out as --buffered-block-copy on the
        // engine's command line, which the copy test checks.
        service_->setPolicyOptions("bufferedblockcopy#true");
        // The fakes follow the order of the labels, and tests rely on the positions: fakes_[0] is
        // the SQL Server service and fakes_[4] the one for file systems.
        for (size_t i = 0; i < std::size(restore_testing::kLabels); ++i)
            fakes_.push_back(std::make_shared<restore_testing::RecordingAppService>(
                journal_, restore_testing::kLabels[i], restore_testing::kWriters[i]));
        useServices(VssRestoreHandler::AppServiceList(fakes_.begin(), fakes_.end()));
    }
    void TearDown() override
    {
        *InstallationPaths::instance() = savedPaths_;
        // The configuration object is shared by the process as well, and its directory would
        // otherwise point into a root that is about to be removed.
        ConnectorConfig::instance()->setConfigDirectory("");
    }
    void useServices(VssRestoreHandler::AppServiceList services)
    {
        // A new handler replaces the old one together with its planned start codes and failures,
        // so a test must call this before it sets them.
        handler_ = std::make_unique<Handler>(requestor_, service_.get(), std::move(services), journal_);
    }
    // The request's applications (name, writer); with the backup's document, the restore goes through VSS.
    void restoreTargets(const std::vector<std::pair<std::string, std::string>>& apps, bool withDocument)
    {
        std::string text = "<applications>";
        for (const auto& [name, writer] : apps)
            text += applicationXml(name, writer);
        RestoreService::OpenFiles files;
        // The mere presence of this entry matters here, and "<doc/>" is enough for it. The Hyper-V
        // case leaves it out and then runs without VSS.
        if (withDocument)
            files[VssRestoreService::kVssConfigFile] = std::make_shared<std::stringstream>("<doc/>");
        // The result is dropped, so a request that is not accepted shows up only in the checks
        // that follow.
        ExecutionResult result;
        service_->initializeRestoreTargets(result, text + "</applications>", {}, files);
    }
    // A volume set whose staging volumes, mounted already, hold the backed-up volumes (root = live volume) given.
    std::shared_ptr<FakeRestoreVolumeSet> addSet(const std::string& uuid, const Lines& volumes)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), uuid);
        for (const std::string& volume : volumes) {
            // Uuid and mount point come from the drive letter: "E:\\" gives "staging-E" mounted at
            // C:\staging\E. Two volumes of one test therefore need different letters, also across
            // sets.
            const std::string stagingUuid = "staging-" + volume.substr(0, 1);
            auto staging = std::make_shared<StagingVolume>();
            staging->setUuid(stagingUuid);
            staging->setMountPoint("C:\\staging\\" + volume.substr(0, 1));
            set->addStagingVolume(staging);
            VolumeDetails details;
            // The details carry the staging volume's uuid but the live volume's mount point, so a
            // single map names both ends of the copy, here C:\staging\E and E:\.
            details.setVolUuid(stagingUuid);
            details.setMountPoint(volume);
            SyncerVolumeMetadataMap map;
            map.setVolumeDetails(details);
            map.setEntityXmls({entity("Sales", "SqlServerWriter"), entity(volume, "vssvolume")});
            set->syncerMaps.push_back(map);
        }
        // The service shares the set, and the caller gets the fake back to plan a failing listing
        // on it after it was added.
        service_->getVolumeSets().push_back(set);
        return set;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    // Keeps only the entries of the journalling syncers, in their order. The services' listing
    // calls land in the same journal and would otherwise stand between them.
    Lines stopsAndWaits() const
    {
        Lines lines;
        for (const std::string& call : journal_.calls())
            if (call.rfind("stop ", 0) == 0 || call.rfind("wait ", 0) == 0)
                lines.push_back(call);
        return lines;
    }
    // The copies hold at 10 percent; the step's polls let them go after many polls, a bound for a step that does not
    // stop them.
    void holdEvery(const Lines& volumes, PollClock& clock)
    {
        // A held copy cannot finish by itself, so a step that returns early must have stopped it.
        for (const std::string& volume : volumes)
            velmor_.holdAt(volume, 10);
        // The callback set before is copied into the new one and runs first. A test with its own
        // poll action must therefore set it before calling this function, as the cancel test does.
        clock.onPoll = [this, volumes, previous = clock.onPoll](int poll) {
            if (previous)
                previous(poll);
            // Without this bound a step that forgot its stop would poll for ever. Tests check for
            // fewer than 5000 polls, so a step rescued here fails instead of hanging.
            if (poll > 5000)
                for (const std::string& volume : volumes)
                    velmor_.letGo(volume);
        };
    }

    // Members are destroyed in reverse order: the handler goes before the service and requestor it
    // points to, and the service before its session. The temporary root goes last, after
    // everything that uses files below it.
    core_testing::TempPlatformRoot root_{"vss-oob-restore"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    InstallationPaths savedPaths_;
    SessionContext session_;
    restore_testing::RecordingRestoreRequestor* requestor_ = nullptr;
    std::unique_ptr<VssRestoreService> service_;
    std::vector<std::shared_ptr<restore_testing::RecordingAppService>> fakes_;
    std::unique_ptr<Handler> handler_;
    ExecutionResult result_;
    // Last, so that it goes first: no copy is left held once the test ends.
    syncers_testing::VelmorScripts velmor_{root_.path() / "scripts"};
};

TEST_F(VssOobAppRestoreHandlerTest, WithoutVolumeSetsOnePollAndNothingCopied)
{
    // Takes the place of real sleeping: it counts the polls and adds up the time asked for, so the
    // tests need not wait for it.
    PollClock clock;
    EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), 0);
    // The wait loop polls once even with nothing to wait for, and that single poll accounts for
    // the whole second checked next.
    EXPECT_EQ(clock.polls, 1);
    EXPECT_EQ(clock.slept, std::chrono::milliseconds(1000));
    EXPECT_TRUE(journal_.calls().empty());
    EXPECT_TRUE(logged("VssOOBAppRestoreHandler::syncLiveVolumesFromStagingVolumes in OUT-OF-BAND configuration"));
}

// One row gives the request's applications and whether the backup's document is present, followed
// by what must come of it for the volume without files and for two engine options.
struct CopyCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> apps;
    bool withDocument;
    bool volumeWithoutFilesCopied;
    bool lowSplash;
    bool failOnFileError;
};

class VssOobAppRestoreCopyTest : public VssOobAppRestoreHandlerTest, public ::testing::WithParamInterface<CopyCase> {};

// E: holds files of the applications (the SQL Server service lists one, the file-system service another), F: none.
TEST_P(VssOobAppRestoreCopyTest, WhichVolumesAreCopiedWithWhichFilesAndOptions)
{
    const CopyCase& c = GetParam();
    restoreTargets(c.apps, c.withDocument);
    // The low-splash option is expected exactly when the restore goes through VSS, so one flag
    // serves for both. Checking it first tells a wrongly read request from a wrongly built command
    // line.
    ASSERT_EQ(service_->getUseVssRestore(), c.lowSplash);
    fakes_[0]->restoreFiles["E:\\"] = {"E:\\data\\sales.mdf"};
    fakes_[4]->restoreFiles["E:\\"] = {"E:\\share\\a.txt"};
    addSet("set-1", {"E:\\", "F:\\"});
    handler_->journalling = false;

    PollClock clock;
    EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), 0);
    // Every service is asked, in order, for each volume: its root and its live volume.
    EXPECT_TRUE(has(journal_.calls(), restore_testing::each("getRestoreFileListForApplications E:\\ E:\\ 1")));
    EXPECT_TRUE(has(journal_.calls(), restore_testing::each("getRestoreFileListForApplications F:\\ F:\\ 1")));

    // The copies have ended: each has left its record.
    const Lines listed = velmor_.record("E:\\");
    EXPECT_TRUE(has(listed, {"arg:--source", "arg:C:\\staging\\E", "arg:--target", "arg:E:\\"}));
    // The files travel over standard input and not as arguments. The two services' lists are
    // joined in the order in which the services are asked, SQL Server before the file system.
    EXPECT_TRUE(has(listed, {"stdin:--file", "stdin:E:\\data\\sales.mdf", "stdin:--file", "stdin:E:\\share\\a.txt"}));
    EXPECT_TRUE(has(listed, {"arg:--buffered-block-copy"})); // the request's policy options
    // For a volume without files there are two outcomes: it is skipped with a log line, or it is
    // copied with no file list at all. The next checks tie each outcome to its traces.
    EXPECT_EQ(velmor_.started("F:\\"), c.volumeWithoutFilesCopied);
    EXPECT_EQ(logged("VssRestoreService: No files to restore from F:\\"), !c.volumeWithoutFilesCopied);
    if (c.volumeWithoutFilesCopied) {
        EXPECT_FALSE(has(velmor_.record("F:\\"), {"stdin:--file"}));
    }
    for (const char* volume : {"E:\\", "F:\\"}) {
        // A skipped volume has no options to check. In the SQL Server and Hyper-V rows this leaves
        // E: alone.
        if (!velmor_.started(volume))
            continue;
        EXPECT_EQ(has(velmor_.record(volume), {"arg:--low-splash"}), c.lowSplash) << volume;
        EXPECT_EQ(has(velmor_.record(volume), {"arg:--fail-on-file-error"}), c.failOnFileError) << volume;
    }
}

// The first application decides whether the volume without files is copied: SQL Server first says
// no although a file system follows, while a file system first says yes although SQL Server
// follows. Failing on a file error depends on the whole list instead, so only the row with file
// systems alone expects false.
INSTANTIATE_TEST_SUITE_P(
    Applications, VssOobAppRestoreCopyTest,
    ::testing::Values(
        CopyCase{"SqlServerFirst", {{"Sales", "SqlServerWriter"}, {"D:\\", "FileSystem"}}, true, false, true, true},
        // Without the backup's document a virtual machine does not go back through VSS.
        CopyCase{"HyperVFirst", {{"vm1", "Microsoft Hyper-V VSS Writer"}}, false, false, false, true},
        CopyCase{"ExchangeFirst",
                 {{"Mailbox", "Microsoft Exchange Writer"}, {"Sales", "SqlServerWriter"}},
                 true,
                 true,
                 true,
                 true},
        CopyCase{"ExchangeReplica", {{"Mailbox", "Microsoft Exchange Replica Writer"}}, true, true, true, true},
        CopyCase{"SharePoint", {{"Farm", "SharePoint Services Writer"}}, true, true, true, true},
        CopyCase{"FileSystemsAlone", {{"E:\\", "FileSystem"}, {"F:\\", "FileSystem"}}, true, true, true, false},
        CopyCase{
            "FileSystemThenSqlServer", {{"E:\\", "FileSystem"}, {"Sales", "SqlServerWriter"}}, true, true, true, true}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST_F(VssOobAppRestoreHandlerTest, TheSecondCopyFailingStopsTheFirstWaitsForBothAndGivesItsCode)
{
    restoreTargets({{"Mailbox", "Microsoft Exchange Writer"}}, true);
    addSet("set-1", {"E:\\", "F:\\"});
    PollClock clock;
    holdEvery({"E:\\"}, clock);
    // Exit code 20 belongs to the engine. The step must answer the error code it is translated to,
    // not 20 itself.
    velmor_.failWith("F:\\", 20, "ErrorInfo: the live volume is full");

    EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), velmorExitCodeToErrorCode(20));
    EXPECT_LT(clock.polls, 5000);
    // Every stop comes before the first wait, so the copies wind down together. The copy that
    // failed is stopped and waited for like the other.
    EXPECT_EQ(stopsAndWaits(), (Lines{"stop E:\\", "stop F:\\", "wait E:\\", "wait F:\\"}));
    EXPECT_TRUE(velmor_.held("E:\\")); // stopped, never let go
}

TEST_F(VssOobAppRestoreHandlerTest, ACopyThatFailsWithoutACodeFailsTheStep)
{
    restoreTargets({{"Mailbox", "Microsoft Exchange Writer"}}, true);
    addSet("set-1", {"E:\\", "F:\\"});
    // F: reports failure while its code says 0. Were the code alone trusted, the step would see no
    // error and keep polling both held copies up to the bound.
    handler_->failWithoutCode["F:\\"] = true;
    PollClock clock;
    holdEvery({"E:\\", "F:\\"}, clock);

    EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), VssRestoreHandler::kUnclassified);
    EXPECT_LT(clock.polls, 5000);
    EXPECT_EQ(stopsAndWaits(), (Lines{"stop E:\\", "stop F:\\", "wait E:\\", "wait F:\\"}));
}

TEST_F(VssOobAppRestoreHandlerTest, ACancelStopsEveryCopyWithinAPoll)
{
    restoreTargets({{"Mailbox", "Microsoft Exchange Writer"}}, true);
    addSet("set-1", {"E:\\"});
    addSet("set-2", {"F:\\"});
    PollClock clock;
    // The cancel arrives during the third poll, and the step must end without a fourth. Two sets
    // with one volume each show that copies from different sets run side by side and are stopped
    // together.
    clock.onPoll = [this](int poll) {
        if (poll == 3)
            session_.setCancelled();
    };
    holdEvery({"E:\\", "F:\\"}, clock);

    EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), VssOOBAppRestoreHandler::kJobCancelled);
    EXPECT_EQ(clock.polls, 3);
    EXPECT_TRUE(logged("VssOOBAppRestoreHandler:VssOOBAppRestoreHandler::syncLiveVolumesFromStagingVolumes cancel "
                       "requested"));
    EXPECT_EQ(stopsAndWaits(), (Lines{"stop E:\\", "stop F:\\", "wait E:\\", "wait F:\\"}));
}

// The first set's copy is running when the second set fails before its copy starts: the first is stopped and
// waited for, and the second's code answered without a poll.
TEST_F(VssOobAppRestoreHandlerTest, ASecondSetThatCannotStartStopsTheFirstSetsCopies)
{
    // In each row one of the two codes is 0, so their sum is the expected answer: 5061 + 0 when
    // the listing fails, 0 + 5054 when the start fails.
    struct Case {
        const char* name;
        int mapsCode;
        int openCode;
    };
    const Case cases[] = {{"staging volumes not listed", 5061, 0}, {"copy not started", 0, 5054}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        // The service lives through both rows and addSet only appends, so the sets of the row
        // before must go first.
        service_->getVolumeSets().clear();
        restoreTargets({{"Mailbox", "Microsoft Exchange Writer"}}, true);
        addSet("set-1", {"E:\\"});
        addSet("set-2", {"F:\\", "G:\\"})->syncerMapsResult = c.mapsCode;
        // This also resets the entry to 0 in a row without a failing start, since both rows use
        // the same handler.
        handler_->openCodes["F:\\"] = c.openCode;
        PollClock clock;
        holdEvery({"E:\\", "F:\\", "G:\\"}, clock);

        EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), c.mapsCode + c.openCode);
        EXPECT_EQ(clock.polls, 0);
        // F: is absent because its copy never started: there is nothing to stop or to wait for. G:
        // comes after it in the same set and must not be tried any more.
        EXPECT_EQ(stopsAndWaits(), (Lines{"stop E:\\", "wait E:\\"}));
        EXPECT_FALSE(velmor_.started("G:\\"));
    }
    // The log gathers the lines of both rows, so the two messages can be looked for together after
    // the loop.
    EXPECT_TRUE(logged("Failed fetching syncer volume metadata maps, err 5061"));
    EXPECT_TRUE(logged("VssRestoreService: Failed Syncing volumes of volume set with uuid set-2, err 5054"));
}

TEST_F(VssOobAppRestoreHandlerTest, AStepThatThrowsStillStopsAndWaitsForTheCopies)
{
    restoreTargets({{"Mailbox", "Microsoft Exchange Writer"}}, true);
    // A single service is enough here: E: is listed and its copy started before the request for F:
    // throws.
    useServices({std::make_shared<FaultyListing>(journal_, "F:\\",
                                                 [](AppService&) { throw std::runtime_error("listing failed"); })});
    addSet("set-1", {"E:\\"});
    addSet("set-2", {"F:\\"});
    PollClock clock;
    holdEvery({"E:\\"}, clock);

    // The exception reaches the caller with its own type. The stops and waits checked below must
    // therefore have happened on its way out.
    EXPECT_THROW(handler_->syncLiveVolumesFromStagingVolumes(result_), std::runtime_error);
    EXPECT_EQ(stopsAndWaits(), (Lines{"stop E:\\", "wait E:\\"}));
    EXPECT_TRUE(velmor_.held("E:\\"));
}

// A refused entry fails the step before its volume's copy starts: a restore without that file must not pass for a
// whole one. The copy of an earlier set is stopped and waited for.
TEST_F(VssOobAppRestoreHandlerTest, AFileRefusedByItsServiceFailsTheStepBeforeItsCopy)
{
    restoreTargets({{"Mailbox", "Microsoft Exchange Writer"}}, true);
    // The listing returns normally and only the error text tells of the refusal. With Exchange
    // first, an empty list alone would have F: copied without a file list, so the handler has to
    // look at that text.
    useServices({std::make_shared<FaultyListing>(journal_, "F:\\", [](AppService& service) {
        service.setErrorMsg("The file F:\\..\\x.vhdx leads out of its volume.");
    })});
    addSet("set-1", {"E:\\"});
    addSet("set-2", {"F:\\"});
    PollClock clock;
    holdEvery({"E:\\", "F:\\"}, clock);

    EXPECT_EQ(handler_->syncLiveVolumesFromStagingVolumes(result_), VssRestoreHandler::kUnclassified);
    EXPECT_EQ(clock.polls, 0);
    EXPECT_EQ(stopsAndWaits(), (Lines{"stop E:\\", "wait E:\\"}));
    EXPECT_FALSE(velmor_.started("F:\\"));
    // The service's own words must survive up to the restore service, where they name the refused
    // file; the step's code alone does not.
    EXPECT_NE(service_->getErrorMsg().find("The file F:\\..\\x.vhdx leads out of its volume."), std::string::npos);
    EXPECT_TRUE(logged("VssRestoreService: a file to restore to F:\\ of volume set set-2 was refused, nothing more "
                       "is copied"));
}

// The rule depends on the writers alone, so it is called directly, without fixture, volumes or
// copies.
TEST(VssOobAppRestoreHandlerRulesTest, FailOnFileErrorByWriter)
{
    struct Case {
        const char* writer;
        bool fails;
    };
    const Case cases[] = {{"SqlServerWriter", true},
                          {"Microsoft Exchange Writer", true},
                          {"Microsoft Exchange Replica Writer", true},
                          {"Microsoft Hyper-V VSS Writer", true},
                          {"SharePoint Services Writer", true},
                          {"sqlserverwriter", false}, // exact names only
                          {"FileSystem", false},
                          {"SystemState", false},
                          {"Custom Writer", false}};
    for (const Case& c : cases) {
        auto application = std::make_shared<VssApplication>("a", "", c.writer, c.writer, "", "");
        EXPECT_EQ(VssOOBAppRestoreHandler::requiresFailOnFileError({application}), c.fails) << c.writer;
        auto fileSystem = std::make_shared<VssApplication>("E:\\", "", "FileSystem", "FileSystem", "", "");
        // The file system stands first here, so a rule that read only the first application would
        // answer false for "SqlServerWriter" and be caught.
        EXPECT_EQ(VssOOBAppRestoreHandler::requiresFailOnFileError({fileSystem, application}), c.fails) << c.writer;
    }
    // With no applications no writer asks for the strict option, so the answer is false.
    EXPECT_FALSE(VssOOBAppRestoreHandler::requiresFailOnFileError({}));
}

} // namespace
