// The unmount of mapped Oracle applications: the ASM migration's rebalance watch against the ASM stand-in on a
// test clock whose sleeps let the test move ASM on, the clean-up after a failed mount, and the unmount job's switch
// lock and teardown scripts (a recording script stands where the installation keeps the teardown script).
#include "hostagents/platform/clock.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/zurozira/oracle/oracle_clone_record.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "asm_host.h"
#include "oracle_app_mount_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using oracle_testing::collectionOf;
using oracle_testing::fileText;
using oracle_testing::holdsText;
using oracle_testing::imageMetadata;
namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

// The watch's clock: its waits are ticks of exactly 10 s, which pass at once, and after each the hook sees the
// seconds watched so far and may move ASM on or cancel the job. Every other sleep (the polls of a child process
// while it runs) is a real one and moves no time, so that no time-out of a run is reached by the watch's hours.
class WatchClock : public platform::Clock {
public:
    // Both clocks are derived from watched_, so they start at their epoch and move together, by
    // ticks only.
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point() + watched_; }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::time_point() + watched_;
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // The comparison is exact. A wait cut into pieces of another length would be slept for
        // real and would be missing from the watched seconds that the tests add up.
        if (duration != kTick) {
            std::this_thread::sleep_for(duration);
            return;
        }
        // The time moves before the hook is called, so the hook sees the tick included: 10 on the
        // first call and 120 on the twelfth. A change made at 120 is therefore in place when a
        // wait of 120 s returns to the code under test.
        watched_ += duration;
        if (hook)
            hook(watchedSeconds());
    }
    int64_t watchedSeconds() const { return std::chrono::duration_cast<std::chrono::seconds>(watched_).count(); }
    // Only the time goes back to zero. The hook stays and has to be replaced or cleared by the
    // caller.
    void restart() { watched_ = std::chrono::milliseconds(0); }

    // May be empty, in which case ticks only move the time. It runs on the thread that sleeps,
    // inside the service's wait.
    std::function<void(int64_t)> hook;

private:
    static constexpr std::chrono::milliseconds kTick{10000};
    std::chrono::milliseconds watched_{0};
};

// Each run appends "<script> [arg] ..." and then the variables the teardown reads.
constexpr const char* kTeardownRecorder = R"SH(#!/bin/sh
line="$(basename "$0")"
for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$(dirname "$0")/record.txt"
for v in isrestore notnsupdate useexistingorapw username; do
  eval "isset=\${$v+x}"
  eval "val=\$$v"
  [ -n "$isset" ] && printf '%s=%s\n' "$v" "$val" >> "$(dirname "$0")/record.txt"
done
exit 0
)SH";

// The whole text of the switch lock after a completed rebalance. From "DB_SWITCH=YES" and
// "DB_REBALANCE=NO" the second line turns to YES, and the UNMAP and TAL_MANAGED_SWITCH lines are
// added.
constexpr const char* kUnlockedText = "DB_SWITCH=YES\nDB_REBALANCE=YES\nUNMAP=YES\nTAL_MANAGED_SWITCH=YES\n";

// The attributes go into the root element as they are, so they must already be well-formed XML.
// The mount type follows "quorlintype#" and may be empty. migration() looks for the text
// mountedvgname="DATA" in the result, so the two must be changed together.
std::string unmountRequest(const std::string& attributes, const std::string& mountType)
{
    return "<restore-init " + attributes + " policyoptions=\"quorlintype#" + mountType +
           "\"><hostObjectMetadata><backupHost><applicationsAndVolumesets><applications>"
           "<application name=\"orcl\" ORACLE_HOME=\"/u01/app/oracle\" oracleuser=\"oracle\"/></applications>"
           "</applicationsAndVolumesets></backupHost></hostObjectMetadata>"
           "<applications><app><vol mountedvgname=\"DATA\"/></app></applications></restore-init>";
}

class UnmountApplicationsTest : public oracle_testing::AsmHost {
protected:
    void SetUp() override
    {
        AsmHost::SetUp();
        // The clock is set process-wide by pointer while the fixture owns it, so TearDown has to
        // take it back before the fixture goes.
        platform::setClock(&clock_);
        fs::create_directories(drive() / "app/oracle/network/admin");
        // The Oracle home C:\app\oracle of the cases has its tnsnames.ora only in network/admin.
        // That is why a tnsadmindir naming the home itself is expected to fail with 5539.
        std::ofstream(drive() / "app/oracle/network/admin/tnsnames.ora") << "CLONE1 =\n";
        fs::create_directories(clones());
        std::ofstream(clones() / "OracleAppTeardown.bat") << kTeardownRecorder;
        // The service starts this file as a program, so it needs the execute bit. The same setting
        // leaves group and others without any right to it.
        fs::permissions(clones() / "OracleAppTeardown.bat", fs::perms::owner_all);
    }
    // watchRoads() also calls this in the middle of a test, so it must leave a state from which
    // SetUp() can start again.
    void TearDown() override
    {
        platform::setClock(nullptr);
        AsmHost::TearDown();
    }
    fs::path clones() const { return scripts() / "oracleclone"; }
    // The recorder writes its file next to itself. The text is empty as long as no teardown has
    // run, which is how the tests show that none was started.
    std::string teardowns() const { return fileText(clones() / "record.txt"); }
    static fs::path switchLock() { return platform::hostPath("/tal/touch/.data_switch.conf"); }
    static void writeSwitchLock(const std::string& text)
    {
        fs::create_directories(switchLock().parent_path());
        // Binary mode keeps the line ends as written, since the tests compare the file's whole
        // text. An earlier lock is overwritten.
        std::ofstream(switchLock(), std::ios::binary) << text;
    }

    // A job of the images named, through the restore-prepare step.
    template <class Service = OracleRestoreService>
    std::unique_ptr<Service> prepared(int32_t operation, const std::string& request,
                                      const std::vector<std::string>& sids = {"ORCL"})
    {
        // The service keeps a pointer to session_, through which a test can cancel the job, so it
        // must not outlive the fixture.
        auto service = std::make_unique<Service>(nullptr, &session_);
        service->setOperationType(operation);
        service->setBackupMetadata(request);
        std::string applications = "<applications>";
        RestoreService::OpenFiles files;
        // Each SID is named twice, as an application element and as a metadata file: "PROD" adds
        // rman_PROD.conf. Both are passed to the same initialize call.
        for (const std::string& sid : sids) {
            applications += "<application type=\"Oracle\" name=\"" + sid + "\"/>";
            files["rman_" + sid + ".conf"] = imageMetadata(sid);
        }
        ExecutionResult result;
        // The operation type and the request are set before this, and the prepare step runs on the
        // targets that this call makes.
        EXPECT_EQ(service->initializeRestoreTargets_Impl(result, applications + "</applications>", {}, {}, files), 0);
        EXPECT_EQ(service->prepareApplicationsForRestore_Impl(result), 0);
        // The clones that the mounts of these images made, as those mounts recorded them.
        EXPECT_TRUE(OracleCloneRecord::remember("CLONE1", "ORCL", ""));
        // CLONE2 belongs to PROD even when the job holds only ORCL, so a test can name a clone
        // that is recorded but was made from another image.
        EXPECT_TRUE(OracleCloneRecord::remember("CLONE2", "PROD", ""));
        return service;
    }
    // Only the return code is passed on. A test that needs the error's text asks the service for
    // it with getErrorMsg().
    static int unmount(OracleRestoreService& service)
    {
        ExecutionResult result;
        return service.unmountMappedApplications_Impl(result);
    }
    static void setProvisioning(OracleRestoreService& service, const Values& topLevel,
                                const std::map<std::string, Values>& images)
    {
        // The top-level values apply to the job, and each image's values hang below them in a
        // collection named after its SID.
        NameValueCollection provisioning = collectionOf(topLevel);
        for (const auto& [sid, values] : images)
            provisioning.addCollection(sid, collectionOf(values));
        service.setProvisioningOptions(provisioning);
    }
    static void changeAsm(const std::function<void(platform::AsmDiskgroup&)>& change)
    {
        platform::AsmInstanceState state;
        std::string error;
        ASSERT_TRUE(platform::readAsmInstance(state, error)) << error;
        for (platform::AsmDiskgroup& group : state.diskgroups)
            if (group.name == "DATA")
                change(group);
        ASSERT_EQ(0, platform::writeAsmInstance(platform::AsmInstanceLock(), state));
    }
    static void setOldDisks(const std::string& header, const std::string& diskState)
    {
        changeAsm([&](platform::AsmDiskgroup& group) {
            // With no operation left the watch stops waiting on the count and goes on to check the
            // disks, so the states set below decide its next step. The newly added /dev/sdx1 is
            // left as it is.
            group.rebalance = 0;
            for (platform::AsmDisk& disk : group.disks)
                if (disk.path == "/dev/talvoro_c" || disk.path == "/dev/talvoro_d") {
                    disk.headerStatus = header;
                    disk.state = diskState;
                }
        });
    }
    // The migration of the image's diskgroup DATA onto /dev/sdx1 with power 4.
    template <class Service = OracleRestoreService>
    std::unique_ptr<Service> migration(const std::string& diskgroup = "DATA")
    {
        std::string request = unmountRequest("migrateasm=\"yes\" devices=\"/dev/sdx1\" powerfactor=\"4\"", "db");
        // The 20 characters replaced are the length of mountedvgname="DATA": 13 for the name, 1
        // for the equals sign and 6 for the quoted value. A different group in unmountRequest()
        // would need another length here.
        request.replace(request.find("mountedvgname=\"DATA\""), 20, "mountedvgname=\"" + diskgroup + "\"");
        auto service = prepared<Service>(RestoreService::kOperationUnmount, request);
        // The attribute migrateasm="yes" must have turned the job into a migration by now, or the
        // tests would be watching an ordinary unmount.
        EXPECT_TRUE(service->isAsmRebalance());
        return service;
    }
    static size_t occurrences(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        // The search goes on one character after each hit, so overlapping matches count as well:
        // "aa" is found twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }
    static size_t diskChecks(const std::string& record)
    {
        // Matches up to the underscore only, because the rest of the script's name is not fixed
        // here. It counts scripts really run, while SteadyAsmService::diskChecks counts the
        // service's calls.
        return occurrences(record, "script C:\\Program Files\\Talvoro\\tmpdata\\asm\\asmRebalanceDisksStatus_");
    }

    WatchClock clock_;
    // Shared by the services of one test and not renewed by SetUp(). Once cancelled it stays
    // cancelled for the rest of that test.
    SessionContext session_;
};

TEST_F(UnmountApplicationsTest, TheRebalanceIsWatchedUntilASMHasLetGoOfTheImagesDisks)
{
    writeSwitchLock("DB_SWITCH=YES\nDB_REBALANCE=NO\n");
    // ASM turns out busier than its first answer said: two more operations once the first wait is over.
    clock_.hook = [](int64_t slept) {
        // The first wait lasts 120 s, so this change lands just before the first check that
        // follows it.
        if (slept == 120)
            changeAsm([](platform::AsmDiskgroup& group) { group.rebalance = 3; });
    };
    auto service = migration();
    // Preparing the job may run commands too. Only what is recorded after this point belongs to
    // the unmount.
    const size_t before = record().size();
    EXPECT_EQ(0, unmount(*service));
    const std::string runs = record().substr(before);

    // 120 s, then 300 s after each check that still counts an operation: 3 and 2 left, then none.
    EXPECT_EQ(120 + 300 + 300, clock_.watchedSeconds());
    EXPECT_TRUE(holdsText(runs, "alter diskgroup DATA add disk  '/dev/sdx1' drop disk  'DATA_0000',%0A'DATA_0001' "
                                "rebalance power 4 nowait"))
        << runs;
    // While the count is above 0 the disks are not asked about. The checks at 120 s and 420 s
    // still find operations, and only the one at 720 s goes on to the disks, which makes one disk
    // check.
    EXPECT_EQ(1u, diskChecks(runs)) << runs;
    EXPECT_TRUE(holdsText(runs, "'/dev/talvoro_c','/dev/talvoro_d'")) << runs;
    EXPECT_EQ(kUnlockedText, fileText(switchLock()));
    EXPECT_TRUE(service->getRebalanceCompleted());
    const std::string log = log_.text();
    for (const char* line :
         {"initial run of check rebalance, operation on going=", "checking rebalance status, 2 operation on going",
          "checking rebalance status, 0 operation on going", "update switch lock file to allow device removal",
          "OracleRestoreService.ASM.Rebalance "
          "completed"})
        EXPECT_TRUE(holdsText(log, line)) << line << log;
    // The job has no provisioning options, so the migration alone must not start a teardown
    // script.
    EXPECT_TRUE(teardowns().empty());
}

// Asks ASM (the stand-in) each question of the watch at most `asked` times; after that ASM, which nothing moves on
// any more, is taken to give its last answer again. Counts the questions either way.
class SteadyAsmService : public OracleRestoreService {
public:
    using OracleRestoreService::OracleRestoreService;

    // Past the limit both the return code and the count of the last real answer are given again.
    // With asked = 3 the fourth call repeats the third and starts no script, which keeps a day of
    // checks short.
    int32_t checkRebalanceOperations(const std::shared_ptr<ASMRebalanceStatus>& status,
                                     const std::string& diskgroup) override
    {
        if (++operationChecks <= asked)
            lastCount = OracleRestoreService::checkRebalanceOperations(status, diskgroup);
        else
            status->count = lastOperations;
        // Kept after every call, so the value repeated later is the one the caller last saw in its
        // status.
        lastOperations = status->count;
        return lastCount;
    }
    int32_t checkRebalanceDisks(const std::string& diskgroup, const std::string& disks, bool firstRun) override
    {
        // The counter rises on repeated answers too, so it tells how often the watch asked and not
        // how often ASM was reached.
        if (++diskChecks <= asked)
            lastDisks = OracleRestoreService::checkRebalanceDisks(diskgroup, disks, firstRun);
        return lastDisks;
    }

    size_t asked = SIZE_MAX;
    size_t operationChecks = 0;
    size_t diskChecks = 0;

private:
    // Holds the return code of the operations query, while lastOperations holds the number of
    // operations it reported.
    int32_t lastCount = 0;
    int32_t lastOperations = 0;
    int32_t lastDisks = 0;
};

// One road of the migration's watch: how ASM moves on as the watch's seconds pass, and what the step leaves.
struct RoadCase {
    // More than a label: watchRoads() expects the undrop and rebalance commands for a road whose
    // text begins with "5722".
    const char* what;
    // Runs on the fresh host before the job is prepared, for example to remove a script that the
    // watch needs.
    std::function<void()> arrange;
    std::function<void(int64_t)> asmAfter; // the hook: ASM as it is after so many seconds
    std::string diskgroup;
    int result;
    // Also decides the lock's expected text: unlocked after a completed rebalance, unchanged
    // otherwise.
    bool completed;
    int64_t slept;
    // Calls made by the watch, including those that SteadyAsmService answers without running the
    // script.
    size_t diskChecks;
    std::vector<const char*> logged;
    size_t asked = SIZE_MAX; // the stand-in's answers taken, as SteadyAsmService
    bool disksListed = true; // false: the disk check has no disk to ask the instance about
};

class RebalanceRoadsTest : public UnmountApplicationsTest {
protected:
    // Each road on a fresh host: DATA on its two image disks, the lock that the switch left.
    void watchRoads(const std::vector<RoadCase>& cases)
    {
        for (const RoadCase& c : cases) {
            SCOPED_TRACE(c.what);
            // The framework has already called SetUp() for the test, so each road first takes that
            // host down and then builds its own. The last one is left for the framework's own
            // TearDown().
            TearDown();
            SetUp();
            log_.clear();
            clock_.restart();
            writeSwitchLock("DB_SWITCH=YES\nDB_REBALANCE=NO\n");
            // Has to come after SetUp(), or the change would be made on the host that is thrown
            // away.
            c.arrange();
            clock_.hook = c.asmAfter;
            auto service = migration<SteadyAsmService>(c.diskgroup);
            service->asked = c.asked;
            const size_t before = record().size();
            EXPECT_EQ(c.result, unmount(*service));
            const std::string runs = record().substr(before);
            EXPECT_EQ(c.completed, service->getRebalanceCompleted());
            EXPECT_EQ(c.slept, clock_.watchedSeconds());
            EXPECT_EQ(c.diskChecks, service->diskChecks);
            // Scripts run are the calls up to the limit: with 289 calls and asked = 3 it is 3.
            // When no disk was listed the service still makes the call, but no script runs.
            EXPECT_EQ(c.disksListed ? std::min(c.diskChecks, c.asked) : 0, diskChecks(runs));
            EXPECT_EQ(c.completed ? kUnlockedText : "DB_SWITCH=YES\nDB_REBALANCE=NO\n", fileText(switchLock()));
            for (const char* line : c.logged)
                EXPECT_TRUE(holdsText(log_.text(), line)) << line << log_.text();
            // rfind at position 0 is a test for a prefix. A 5722 road must have run both commands,
            // and on any other road the two must not both appear.
            EXPECT_EQ(std::string(c.what).rfind("5722", 0) == 0,
                      holdsText(runs, "alter diskgroup DATA undrop disks") &&
                          holdsText(runs, "alter diskgroup DATA rebalance power 4"))
                << runs;
            // Cleared so that no tick during the next road's teardown and set-up changes ASM by
            // this road's rule.
            clock_.hook = nullptr;
        }
    }
};

TEST_F(RebalanceRoadsTest, TheRoadsOfTheRebalanceWatch)
{
    // In the first road the disks are checked at 120 s, 420 s and 720 s, which gives the three
    // checks and the 720 s slept. The cancel road must stay last, since session_ is not reset
    // between roads.
    watchRoads({
        {"5722 undrops with the group and power and goes on polling",
         [] {},
         [](int64_t slept) {
             // Set on the twelfth tick, so the first disk check already finds the old disks
             // DROPPING and answers with the undrop.
             if (slept == 120)
                 setOldDisks("FORMER", "DROPPING");
         },
         "DATA",
         0,
         true,
         120 + 300 + 300,
         3,
         {"rebalance has NOT completed.", "rebalance has disk in DROPPING state, while its header_status is not "
                                          "FORMER"}},
        {"a status query that cannot run keeps the count 0",
         [this] { fs::remove(scripts() / "asmrestoreRebalanceStatus.sql"); },
         [](int64_t slept) {
             // The first disk check finds the disks released, so the watch is over after its 120 s
             // although the count could not be queried.
             if (slept == 120)
                 setOldDisks("FORMER", "NORMAL");
         },
         "DATA",
         0,
         true,
         120,
         1,
         {"initial run of check rebalance, operation on going=0"}},
        {"a failing getASMDisks checks no disk",
         [this] { fs::remove(scripts() / "asmDiskgroupDisks.sql"); },
         [](int64_t) {},
         "DATA",
         0,
         true,
         120,
         1,
         {"checking rebalance status with the following disks, \n"},
         SIZE_MAX,
         false},
        {"a group not mounted",
         [] {},
         [](int64_t) {},
         "FRA",
         5716,
         false,
         0,
         0,
         {"OracleRestoreService.ASM.Rebalance failed"}},
        {"a cancel during a wait ends the step at the next tick",
         [] {},
         [this](int64_t slept) {
             // Operations still running at 120 s send the watch into its next wait, which would
             // last until 420 s.
             if (slept == 120)
                 changeAsm([](platform::AsmDiskgroup& group) { group.rebalance = 5; });
             // 150 s into that wait. The 270 s expected as slept show that it was left at this
             // tick and not at its end.
             if (slept == 270)
                 session_.setCancelled();
         },
         "DATA",
         5140,
         false,
         270,
         0,
         {"the job was cancelled while the rebalance was watched"}},
    });
}

// A day of checks: the stand-in answers the first three of each kind, as ASM left alone would answer them all.
TEST_F(RebalanceRoadsTest, ADayOfWaitingEndsTheWatchWithoutMarkingTheRebalanceCompleted)
{
    // A day is 288 waits of 300 s, or 86400 s, on top of the first 120 s. The disks are checked
    // once before those waits and once after each, so 289 times. The step still returns 0: running
    // out of time is not a failure, but the lock stays as it was.
    watchRoads({
        {"5723 for a day is not completed",
         [] {},
         [](int64_t slept) {
             // Disks that remain MEMBER and NORMAL have not been released, so each check asks for
             // another wait until the day is over.
             if (slept == 120)
                 setOldDisks("MEMBER", "NORMAL");
         },
         "DATA",
         0,
         false,
         120 + 288 * 300,
         1 + 288,
         {"rebalance has NOT completed, running check in 86400",
          "rebalance has disk not in DROPPED state, while its header_status is not FORMER",
          "the rebalance is not marked completed"},
         3},
        {"a count above 0 for a day is an unknown state",
         [] {},
         [](int64_t slept) {
             // The count stays above 0 for the whole day, so the watch does not get as far as a
             // disk check and 0 of them are expected.
             if (slept == 120)
                 changeAsm([](platform::AsmDiskgroup& group) { group.rebalance = 100000; });
         },
         "DATA",
         0,
         false,
         120 + 288 * 300,
         0,
         {"unknown state"},
         3},
    });
}

TEST_F(UnmountApplicationsTest, AMountJobCleansUpOnlyADatabaseMountWithProvisioning)
{
    const struct {
        const char* what;
        int32_t operation;
        std::string mountType;
        bool provisioning;
        const char* logged; // nullptr: neither line
    } cases[] = {
        {"db mount with options", RestoreService::kOperationMount, "db", true, "Cleaning up applications post mount"},
        {"empty mount type", RestoreService::kOperationMount, "", true, "Cleaning up applications post mount"},
        {"log mount", RestoreService::kOperationMount, "log", true, nullptr},
        {"no options", RestoreService::kOperationMount, "db", false, nullptr},
        {"restore in place", RestoreService::kOperationRestoreInPlace, "db", true, "NO-OP for APP UNMOUNT 3"},
        {"file restore", RestoreService::kOperationFileRestore, "db", true, "NO-OP for APP UNMOUNT 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        auto service = prepared(c.operation, unmountRequest("", c.mountType));
        // The settings name the clone but neither its home nor a user. An unmount job fails on
        // such settings, while the clean-up after a mount must still return 0.
        if (c.provisioning)
            setProvisioning(*service, {}, {{"ORCL", {{"databasesid", "CLONE1"}}}});
        EXPECT_EQ(0, unmount(*service));
        const std::string log = log_.text();
        // The clean-up line must be logged for exactly the rows whose text begins with "Cleaning".
        // The NO-OP rows thus also prove that no clean-up was started.
        EXPECT_EQ(c.logged != nullptr && std::string(c.logged).find("Cleaning") == 0,
                  holdsText(log, "Cleaning up applications post mount failure"))
            << log;
        if (c.logged) {
            EXPECT_TRUE(holdsText(log, c.logged)) << log;
        }
        EXPECT_TRUE(teardowns().empty());
    }
}

TEST_F(UnmountApplicationsTest, TheSwitchLockGoesOnlyWhenItsRebalanceLineSaysNo)
{
    // The mount type is matched without regard to case. A log unmount leaves both the lock and the
    // clone alone, even though its lock says NO. A lock saying YES stays, but that does not hold
    // back the teardown.
    const struct {
        const char* mountType;
        const char* lock;
        bool removed;
        bool tornDown;
    } cases[] = {
        {"db", "DB_SWITCH=YES\nDB_REBALANCE=NO\n", true, true},
        {"DB", "DB_SWITCH=YES\nDB_REBALANCE=YES\n", false, true},
        {"log", "DB_SWITCH=YES\nDB_REBALANCE=NO\n", false, false},
    };
    const Values image = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mountType) + " " + c.lock);
        // The recorder appends and the cases share one host, so the lines of the previous case
        // have to go first.
        fs::remove(clones() / "record.txt");
        writeSwitchLock(c.lock);
        auto service = prepared(RestoreService::kOperationUnmount, unmountRequest("", c.mountType));
        setProvisioning(*service, {}, {{"ORCL", image}});
        EXPECT_EQ(0, unmount(*service));
        EXPECT_EQ(!c.removed, fs::exists(switchLock()));
        // The lines follow the order of the recorder's loop. Variables that are not set write no
        // line, so the missing notnsupdate line shows that it was not passed at all.
        EXPECT_EQ(c.tornDown ? "OracleAppTeardown.bat [CLONE1] [C:\\app\\oracle]\nisrestore=false\n"
                               "useexistingorapw=false\nusername=oracle\n"
                             : "",
                  teardowns());
    }
}

TEST_F(UnmountApplicationsTest, IncompleteSettingsStopTheTeardownBeforeAnyCommandIsBuilt)
{
    const Values complete = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};
    // Copies the complete settings and changes or adds one value. Each row therefore has a single
    // fault, and its code can only come from that one.
    const auto with = [&](const std::string& name, const std::string& value) {
        Values values = complete;
        values[name] = value;
        return values;
    };
    // The values holding "& del" would run a second command if they were pasted into a command
    // line. They must be refused by their form, before a command exists.
    const struct {
        const char* what;
        Values image;
        int code;
        const char* warning;
    } cases[] = {
        {"no clone SID", with("databasesid", ""), 5309, "missing database name"},
        {"a clone SID that is not an Oracle name", with("databasesid", "CLONE1 & del"), 5309, "is not an Oracle name"},
        {"no user", with("username", ""), 5307, "missing Oracle OS username"},
        {"no home", with("orahome", ""), 5310, "missing ORACLE_HOME"},
        {"a home that does not exist", with("orahome", "C:\\app\\none"), 5311, "ORACLE_HOME provided does not exist"},
        {"a home holding a double quote", with("orahome", "C:\\app\\oracle\" & del"), 5311,
         "ORACLE_HOME holds a double quote"},
        {"a TNS folder that does not exist", with("tnsadmindir", "C:\\app\\tns"), 5538, "TNSADMIN directory"},
        {"no tnsnames.ora", with("tnsadmindir", "C:\\app\\oracle"), 5539, "no tnsnames.ora under"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        auto service = prepared(RestoreService::kOperationUnmount, unmountRequest("", "db"));
        setProvisioning(*service, {}, {{"ORCL", c.image}});
        EXPECT_EQ(c.code, unmount(*service));
        EXPECT_TRUE(holdsText(log_.text(), c.warning)) << log_.text();
        EXPECT_TRUE(teardowns().empty()) << teardowns();
        // The completion line must be missing as well, so that the log does not show a stopped
        // unmount as finished.
        EXPECT_FALSE(holdsText(log_.text(), "unmountMappedApplications_Impl.complete"));
    }
}

TEST_F(UnmountApplicationsTest, AFailingImageStopsTheLoopAfterTheImagesBeforeIt)
{
    auto service = prepared(RestoreService::kOperationUnmount, unmountRequest("", "db"), {"ORCL", "PROD"});
    // ORCL comes before PROD in the job's list and in the options. PROD lacks its username, so it
    // fails with 5307 after CLONE1 has been torn down, and that earlier teardown is not undone.
    setProvisioning(*service, {},
                    {{"ORCL", {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}}},
                     {"PROD", {{"databasesid", "CLONE2"}, {"orahome", "C:\\app\\oracle"}}}});
    EXPECT_EQ(5307, unmount(*service));
    EXPECT_EQ("OracleAppTeardown.bat [CLONE1] [C:\\app\\oracle]\nisrestore=false\nuseexistingorapw=false\n"
              "username=oracle\n",
              teardowns());
}

TEST_F(UnmountApplicationsTest, OnlyARecordedCloneOfTheImageIsTornDownAndAFailedTeardownFailsTheStep)
{
    const Values clone = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};
    // Three ways of not being this image's clone: ORCL is the image's own SID, CLONE2 is recorded
    // for PROD, and CLONE9 is not recorded at all. Each must be refused before the script runs.
    for (const char* sid : {"ORCL", "CLONE2", "CLONE9"}) {
        SCOPED_TRACE(sid);
        auto service = prepared(RestoreService::kOperationUnmount, unmountRequest("", "db"));
        Values other = clone;
        other["databasesid"] = sid;
        setProvisioning(*service, {}, {{"ORCL", other}});
        EXPECT_EQ(5242, unmount(*service));
        EXPECT_NE(service->getErrorMsg().find("is not a clone that a mount of this image made"), std::string::npos)
            << service->getErrorMsg();
        EXPECT_EQ("", teardowns());
    }

    // The script fails while the clone's service is there: the step fails with its text, and the clone stays
    // recorded for a later unmount.
    std::ofstream(clones() / "OracleAppTeardown.bat", std::ios::trunc)
        << "#!/bin/sh\necho 'ORA-01013: user requested cancel' > \"$(dirname \"$0\")/$1_errMsg\"\nexit 1\n";
    // The Windows service is what counts here as something left of the clone. Without it the
    // failing script would lead to the other outcome, which the end of this test covers.
    platform::ServiceConfig service;
    service.name = "OracleServiceCLONE1";
    service.binaryPath = "\"C:\\app\\oracle\\bin\\ORACLE.EXE\" CLONE1";
    ASSERT_EQ(platform::serviceControlManager().createService(service), 0u);
    auto failing = prepared(RestoreService::kOperationUnmount, unmountRequest("", "db"));
    setProvisioning(*failing, {}, {{"ORCL", clone}});
    EXPECT_EQ(5242, unmount(*failing));
    // The script wrote this text to CLONE1_errMsg beside itself, so finding it here shows that the
    // step passes on the script's own reason.
    EXPECT_NE(failing->getErrorMsg().find("The teardown of the clone CLONE1 failed: ORA-01013"), std::string::npos)
        << failing->getErrorMsg();
    EXPECT_TRUE(OracleCloneRecord::isCloneOf("CLONE1", "ORCL", ""));

    // Once nothing of the clone is left (an earlier teardown took it down and the agent ended before the record
    // forgot it), the same failing teardown has nothing to take down: the line goes and the unmount goes on.
    ASSERT_EQ(platform::serviceControlManager().deleteService("OracleServiceCLONE1"), 0u);
    auto repeated = prepared(RestoreService::kOperationUnmount, unmountRequest("", "db"));
    setProvisioning(*repeated, {}, {{"ORCL", clone}});
    EXPECT_EQ(0, unmount(*repeated)) << repeated->getErrorMsg();
    EXPECT_FALSE(OracleCloneRecord::isRecorded("CLONE1"));
    EXPECT_TRUE(holdsText(log_.text(), "nothing of the clone is left on this host: it is forgotten")) << log_.text();
}

TEST_F(UnmountApplicationsTest, WithoutProvisioningOptionsAnUnmountFailsWhileACloneOfItsImageIsRecorded)
{
    // The record's clones were made by mounts of the image named "" (the fixture's), of ORCL and of PROD.
    const struct {
        const char* what;
        const char* attributes;
        bool openRecord; // the record writable by anybody: not the agent's alone
        bool cloneLeft;  // CLONE1's service is there
        int code;
    } cases[] = {
        {"a clone of the image", "", false, true, 5242},
        {"the clones of other images only", "backupname=\"Image_5\"", false, true, 0},
        {"a record that cannot be believed", "backupname=\"Image_5\"", true, true, 5242},
        {"a clone of the image with nothing left of it", "", false, false, 0},
    };
    // The record's Windows path is mapped to the test host's file system, where its permissions
    // can be changed directly.
    const fs::path record = platform::hostPath(InstallationPaths::instance()->tmpDataDir + "\\oracle_app_clones");
    platform::ServiceConfig cloneService;
    cloneService.name = "OracleServiceCLONE1";
    cloneService.binaryPath = "\"C:\\app\\oracle\\bin\\ORACLE.EXE\" CLONE1";
    // The service is made once for all the cases. The case that needs it gone deletes it, so that
    // case has to stay last.
    ASSERT_EQ(platform::serviceControlManager().createService(cloneService), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.cloneLeft)
            platform::serviceControlManager().deleteService("OracleServiceCLONE1");
        auto service = prepared(RestoreService::kOperationUnmount, unmountRequest(c.attributes, "db"));
        // Set only after prepared(), which itself writes clones to the record. The service must
        // meet the opened file first in the unmount.
        fs::permissions(record, c.openRecord ? fs::perms::all : fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(c.code, unmount(*service));
        // A record open to anybody fails the unmount without its content being used, so the
        // clone's name is expected only when the record is the agent's alone.
        if (c.code != 0 && !c.openRecord)
            EXPECT_NE(service->getErrorMsg().find("the clone CLONE1 that a mount of this image made"),
                      std::string::npos)
                << service->getErrorMsg();
        EXPECT_EQ("", teardowns());
        // The rights are put back before the record is read below and before the next case writes
        // to it.
        fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
        // The clone is forgotten only in the case where nothing of it is left. In the others the
        // line stays, also when the unmount succeeds because the clone belongs to another image.
        EXPECT_EQ(OracleCloneRecord::isRecorded("CLONE1"), c.cloneLeft);
    }
}

TEST_F(UnmountApplicationsTest, TheScriptsEnvironment)
{
    // Values reach the script in the spelling given, such as "True" and "TRUE", while
    // unmountoptype is compared without regard to case. useexistingorapw is taken from the top
    // level here and notnsupdate from the image. The expected text must keep the order of the
    // recorder's loop.
    const struct {
        const char* what;
        std::string attributes;
        Values topLevel;
        Values extra;
        std::string variables;
    } cases[] = {
        {"a restore", "unmountoptype=\"RESTORE\"", {}, {}, "isrestore=true\nuseexistingorapw=false\n"},
        {"no TNS update, existing password file",
         "unmountoptype=\"unmount\"",
         {{"useexistingorapw", "TRUE"}},
         {{"notnsupdate", "True"}},
         "isrestore=false\nnotnsupdate=True\nuseexistingorapw=TRUE\n"},
        {"an image's own isrestore wins",
         "unmountoptype=\"restore\"",
         {},
         {{"isrestore", "no"}},
         "isrestore=no\nuseexistingorapw=false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(clones() / "record.txt");
        auto service = prepared(RestoreService::kOperationUnmount, unmountRequest(c.attributes, "db"));
        Values image = {{"databasesid", "CLONE1"}, {"orahome", "C:\\app\\oracle"}, {"username", "oracle"}};
        // insert() does not replace a key that is already there, so a case can add settings here
        // but cannot change the three given above.
        image.insert(c.extra.begin(), c.extra.end());
        setProvisioning(*service, c.topLevel, {{"ORCL", image}});
        EXPECT_EQ(0, unmount(*service));
        EXPECT_EQ("OracleAppTeardown.bat [CLONE1] [C:\\app\\oracle]\n" + c.variables + "username=oracle\n",
                  teardowns());
    }
}

TEST_F(UnmountApplicationsTest, AJobWithoutOracleApplicationsReturnsAtOnce)
{
    writeSwitchLock("DB_SWITCH=YES\nDB_REBALANCE=NO\n");
    // Built without prepared(), so the job has a request but no images. The migration attribute
    // and the lock saying NO are there to show that neither is acted on in that state.
    OracleRestoreService service(nullptr, &session_);
    service.setOperationType(RestoreService::kOperationUnmount);
    service.setBackupMetadata(unmountRequest("migrateasm=\"yes\"", "db"));
    EXPECT_EQ(0, unmount(service));
    EXPECT_TRUE(fs::exists(switchLock()));
    EXPECT_EQ(0, clock_.watchedSeconds());
}

} // namespace
