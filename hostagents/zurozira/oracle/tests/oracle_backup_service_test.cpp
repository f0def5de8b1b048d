// The Oracle backup service over scripted managers: which manager an item gets, how the steps are handed to the
// managers and what the service keeps of their answers, and the previous backup's "__rman.conf" values.
#include "hostagents/zurozira/oracle/oracle_backup_service.h"

#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using oracle_testing::OracleHost;
namespace fs = std::filesystem;

// What a scripted manager answers at each step.
struct Script {
    // The defaults describe a manager that accepts the item and succeeds at each step. Note the
    // two conventions: 1 means yes for supported, while 0 means success for the others.
    int32_t init = 0;
    int32_t supported = 1;
    int32_t identify = 0;
    int32_t prepare = 0;
    int32_t freeze = 0;
    int32_t sync = 0;
    int32_t unfreeze = 0;
    int32_t cleanup = 0;
    int32_t configFiles = 0;
    // The counters of the syncer it holds after its synchronisation: application size, reserved size, bytes copied.
    int64_t applicationSize = 0;
    int64_t reservedSize = 0;
    int64_t bytesCopied = 0;
    // Each step also runs the tool "probe" with the step's name, as the real managers run SQL*Plus and RMAN.
    bool probes = false;
};

// Stands in for a real volume syncer, so the service has counters to read while no data is copied.
// The work methods just answer 0, which is why the base can be built from null and empty
// arguments.
class CountingSyncer : public VolumeSyncer {
public:
    CountingSyncer() : VolumeSyncer(nullptr, {}, "", "", "", nullptr, false, "", {}) {}
    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }
    int32_t sync() override { return 0; }
};

// Records "<step> <application>#<manager number>" for every step it is handed.
class ScriptedMgr : public OracleBackupMgr {
public:
    // The call list is held by reference and shared by the managers of one service, which gives a
    // single order across them. It must be alive whenever a step runs.
    ScriptedMgr(std::shared_ptr<OracleInstance> instance, std::shared_ptr<QuorlinProcessor> quorlin, Script script,
                int number, std::vector<std::string>& calls)
        : OracleBackupMgr(std::move(instance), std::move(quorlin)), script_(script), number_(number), calls_(calls)
    {}
    int32_t setStagingdiskSize(const std::string&) override { return 0; }
    int32_t init(const std::string& name, const std::string& options) override
    {
        // Noted before the scripted failure is looked at, so a failing init still shows in the
        // call list.
        note("init");
        if (script_.init != 0)
            return fail(script_.init, "init failed for " + name);
        // What a started manager holds, without a database to start against.
        return takeOptions(name, options);
    }
    int32_t isAppSupported(const std::string&, const std::string&, const std::string&) override
    {
        note("isAppSupported");
        // Only 1 passes as acceptance. Any other value, 0 included, goes through fail, so a plain
        // decline leaves an error text too.
        return script_.supported == 1 ? 1 : fail(script_.supported, "declined by manager " + std::to_string(number_));
    }
    int32_t identifyBackupTargets(ExecutionResult&, ConfigFileTable) override
    {
        return note("identify", script_.identify);
    }
    int32_t prepareApplications(ExecutionResult&) override { return note("prepare", script_.prepare); }
    int32_t freezeApplications(ExecutionResult&) override { return note("freeze", script_.freeze); }
    int32_t syncStagingVolumes(ExecutionResult&) override
    {
        // The syncer is installed before the scripted code is returned, so the counters are in
        // place even when the step is scripted to fail.
        auto syncer = std::make_shared<CountingSyncer>();
        syncer->setApplicationSize(script_.applicationSize);
        syncer->setApplicationReservedSize(script_.reservedSize);
        syncer->setBytesCopied(script_.bytesCopied);
        setVolumeSyncer(syncer);
        return note("sync", script_.sync);
    }
    int32_t unfreezeApplications(ExecutionResult&) override { return note("unfreeze", script_.unfreeze); }
    int32_t cleanupPostSnapshot(ExecutionResult&) override { return note("cleanup", script_.cleanup); }
    int32_t getBackupConfigFiles_Impl(ExecutionResult&, ConfigFileTable&) override
    {
        return note("configFiles", script_.configFiles);
    }

private:
    // Shared tail of the steps: record the call, optionally start the probe, then set an error
    // text if the code is not 0. For example, a freeze scripted as 7 in manager 2 records "freeze
    // SALES#2" and leaves "freeze failed in manager 2".
    int32_t note(const std::string& step, int32_t code = 0)
    {
        calls_.push_back(step + " " + getInstance()->getName() + "#" + std::to_string(number_));
        if (script_.probes) {
            std::string output;
            // The probe's output and result are ignored; the tests look only at whether the tool
            // was started.
            runOracleCommand("probe " + step, output);
        }
        if (code != 0)
            setErrorText(step + " failed in manager " + std::to_string(number_));
        return code;
    }

    Script script_;
    int number_;
    std::vector<std::string>& calls_;
};

// Replaces just the creation of managers. The choice between log and database manager, the
// bookkeeping and the walking of steps remain those of the real service, and forLogs shows what it
// chose.
class ScriptedService : public OracleBackupService {
public:
    explicit ScriptedService(SessionContext* session = nullptr) : OracleBackupService(nullptr, session) {}

    // Keyed by instance name. A name without an entry gets a default script, which succeeds
    // throughout.
    std::map<std::string, Script> scripts;
    // "db" or "log" for each manager made, in order.
    std::vector<std::string> made;
    std::vector<std::string> calls;

protected:
    std::shared_ptr<OracleBackupMgr> makeBackupMgr(const std::shared_ptr<OracleInstance>& instance,
                                                   const std::shared_ptr<OracleQuorlinProcessor>& quorlin,
                                                   bool forLogs) override
    {
        // Recorded before the manager is built, so its number is its 1-based place in this list:
        // the first manager made is #1.
        made.push_back(forLogs ? "log" : "db");
        // The manager receives a copy of the script. A test must therefore fill scripts before
        // checkApplication, as later changes do not reach a manager already made.
        return std::make_shared<ScriptedMgr>(instance, quorlin, scripts[instance->getName()],
                                             static_cast<int>(made.size()), calls);
    }
};

// Options are name#value pairs joined by bars, so a test can append more to the default text, as
// the truncatelog cases do.
BackupItem oracleItem(const std::string& name, const std::string& options = "username#backup|password#b4ckup",
                      const std::string& type = "Oracle")
{
    BackupItem item;
    item.setName(name);
    item.setType(type);
    item.setOptions(options);
    return item;
}

// Checks and adds each item as the job does.
void addItems(OracleBackupService& service, std::initializer_list<BackupItem> items)
{
    // Each item is copied because the elements of an initializer list are const.
    for (BackupItem item : items) {
        // A failed assertion here leaves only this helper. The calling test goes on, so later
        // failures in it may merely follow from this one.
        ASSERT_EQ(service.checkApplication(item), 1) << item.getName();
        BackupService::VirtualDisks disks;
        ASSERT_EQ(service.addAppForSnapshot_Impl(item, disks), 0) << item.getName();
    }
}

// Every walking step once, by name, with its answer.
std::map<std::string, int> runSteps(OracleBackupService& service, ConfigFileTable& received)
{
    // Each step is called whatever the earlier ones answered, which lets a test see the code of
    // every step in one run. The map can then be compared as a whole.
    ExecutionResult result;
    std::map<std::string, int> codes;
    codes["identify"] = service.identifyBackupTargets_Impl(result, received);
    codes["prepare"] = service.prepareApplications_Impl(result);
    codes["freeze"] = service.freezeApplications_Impl(result);
    codes["sync"] = service.syncStagingVolumes_Impl(result);
    codes["unfreeze"] = service.unfreezeApplications_Impl(result);
    codes["cleanup"] = service.cleanupPostSnapshot_Impl(result, 0);
    // The config files step gets a table of its own, so it cannot change the received files that
    // the caller checks afterwards.
    ConfigFileTable out;
    codes["configFiles"] = service.getBackupConfigFiles_Impl(result, out);
    return codes;
}

class OracleBackupServiceTest : public OracleHost {
protected:
    // The position is left at the end of the written text, so a reader has to rewind first. The
    // caller closes the file, which also deletes it.
    static FILE* fileWith(const std::string& text)
    {
        FILE* file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        return file;
    }

    ScriptedService service_;
    ExecutionResult result_;
};

TEST_F(OracleBackupServiceTest, TheItemsTypeAndQuorlinTypeChooseTheManager)
{
    struct Case {
        const char* type;
        const char* options;
        int answer;
        std::vector<std::string> made;
    };
    // Both texts are matched with their case: "oracle" is not an Oracle item, and "Log" falls back
    // to the database manager. Only "log" selects the log manager, and a missing quorlintype
    // counts as a database backup.
    const Case cases[] = {
        {"oracle", "quorlintype#log", 0, {}},      {"SqlServerWriter", "", 0, {}},
        {"Oracle", "quorlintype#log", 1, {"log"}}, {"Oracle", "quorlintype#Log", 1, {"db"}},
        {"Oracle", "quorlintype#db", 1, {"db"}},   {"Oracle", "", 1, {"db"}},
    };
    for (const Case& c : cases) {
        // A fresh service for each case keeps made and the lookup by name free of managers from
        // earlier cases.
        ScriptedService service;
        BackupItem item = oracleItem("ORCL", c.options, c.type);
        EXPECT_EQ(service.checkApplication(item), c.answer) << c.type << " " << c.options;
        EXPECT_EQ(service.made, c.made) << c.type << " " << c.options;
        // An item of a foreign type is answered with 0 before any manager is made, so the lookup
        // by name must then find nothing.
        EXPECT_EQ(service.getBackupMgr("ORCL") != nullptr, !c.made.empty()) << c.type << " " << c.options;
    }
}

TEST_F(OracleBackupServiceTest, AFailingInitDropsTheManagerAndADeclineKeepsTheText)
{
    // A failing init gives its own code as the answer, and the manager made for it is not kept.
    service_.scripts["ORCL"].init = 5558;
    BackupItem item = oracleItem("ORCL");
    EXPECT_EQ(service_.checkApplication(item), 5558);
    EXPECT_EQ(service_.getBackupMgr("ORCL"), nullptr);
    EXPECT_EQ(service_.getErrorMsg(), "init failed for ORCL");

    service_.scripts["ORCL2"].supported = 0;
    BackupItem declined = oracleItem("ORCL2");
    EXPECT_EQ(service_.checkApplication(declined), 0);
    // The dropped manager of the first item still counts in the numbering, so this one is number
    // 2.
    EXPECT_EQ(service_.getErrorMsg(), "declined by manager 2");
    EXPECT_NE(log_.text().find("Not able to protect Oracle due to declined by manager 2 error Code 0"),
              std::string::npos)
        << log_.text();

    // An error code is passed on unchanged, unlike the plain 0 above, but the manager's text
    // reaches the service in both cases.
    service_.scripts["ORCL3"].supported = 5586;
    BackupItem refused = oracleItem("ORCL3");
    EXPECT_EQ(service_.checkApplication(refused), 5586);
    EXPECT_EQ(service_.getErrorMsg(), "declined by manager 3");
}

TEST_F(OracleBackupServiceTest, ASecondItemOfANameKeepsTheFirstManager)
{
    BackupItem first = oracleItem("ORCL", "quorlintype#log");
    BackupItem second = oracleItem("ORCL", "quorlintype#db");
    ASSERT_EQ(service_.checkApplication(first), 1);
    // Kept for comparison, since the second check must leave this very object in place.
    const std::shared_ptr<OracleBackupMgr> kept = service_.getBackupMgr("ORCL");
    ASSERT_EQ(service_.checkApplication(second), 1);
    EXPECT_EQ(service_.getBackupMgr("ORCL"), kept);
    EXPECT_EQ(service_.made, (std::vector<std::string>{"log", "db"}));
    // The second item does get a manager of its own, made and initialised as #2, but the support
    // question goes to #1. The surplus manager receives no further step.
    EXPECT_EQ(service_.calls, (std::vector<std::string>{"init ORCL#1", "isAppSupported ORCL#1", "init ORCL#2",
                                                        "isAppSupported ORCL#1"}));

    // Added twice, the instance is walked once.
    BackupService::VirtualDisks disks;
    EXPECT_EQ(service_.addAppForSnapshot_Impl(first, disks), 0);
    EXPECT_EQ(service_.addAppForSnapshot_Impl(second, disks), 0);
    EXPECT_EQ(service_.getApplications().size(), 1u);
    EXPECT_EQ(service_.prepareApplications_Impl(result_), 0);
    // A count is used rather than a search, because the fault to catch here would be a second call
    // for the same instance.
    EXPECT_EQ(std::count(service_.calls.begin(), service_.calls.end(), "prepare ORCL#1"), 1);
}

TEST_F(OracleBackupServiceTest, AnEmptyApplicationListMakesEveryStepZeroWithoutReadingAFile)
{
    FILE* conf = fileWith("<oracle incarnation=\"4\"/>");
    // An arbitrary position inside the text. A step that read or rewound the file would move it,
    // and the check for 3 after the loop would show that.
    std::fseek(conf, 3, SEEK_SET);
    ConfigFileTable files{{"ORCL__rman.conf", conf}};
    // No item is added to the service, so in each of the three modes the steps have no manager to
    // call.
    for (const int32_t mode : {0, 1, 2}) {
        service_.setMode(mode);
        for (const auto& [step, code] : runSteps(service_, files))
            EXPECT_EQ(code, 0) << step << " in mode " << mode;
    }
    EXPECT_EQ(std::ftell(conf), 3);
    EXPECT_TRUE(service_.calls.empty());
    std::fclose(conf);
}

TEST_F(OracleBackupServiceTest, StepsReachEveryManagerAndKeepTheFirstFailure)
{
    struct Case {
        int32_t mode;
        Script first;
        Script second;
        std::map<std::string, int> codes;
        // The service's error text after the last step: the first failing manager's.
        const char* error;
    };
    // Each step fails with a different code, so a code reported for the wrong step cannot go
    // unnoticed.
    Script failing;
    failing.identify = 5;
    failing.prepare = 6;
    failing.freeze = 7;
    failing.sync = 8;
    failing.unfreeze = 9;
    failing.cleanup = 10;
    failing.configFiles = 11;
    // The clean-up reaches the managers in both modes (in band it ends a hot-backup mode left behind).
    const std::map<std::string, int> firstFailures{{"identify", 5}, {"prepare", 6}, {"freeze", 7},       {"sync", 8},
                                                   {"unfreeze", 9}, {"cleanup", 10}, {"configFiles", 11}};
    const Case cases[] = {
        // A later success does not hide an earlier failure.
        {2, failing, Script{}, firstFailures, "configFiles failed in manager 1"},
        {2, Script{}, failing, firstFailures, "configFiles failed in manager 2"},
        {2,
         Script{},
         Script{},
         {{"identify", 0},
          {"prepare", 0},
          {"freeze", 0},
          {"sync", 0},
          {"unfreeze", 0},
          {"cleanup", 0},
          {"configFiles", 0}},
         ""},
        // Out of band the freeze reaches no manager; the clean-up is the managers'.
        {1,
         Script{},
         failing,
         {{"identify", 5},
          {"prepare", 6},
          {"freeze", 0},
          {"sync", 8},
          {"unfreeze", 9},
          {"cleanup", 10},
          {"configFiles", 11}},
         "configFiles failed in manager 2"},
    };
    for (const Case& c : cases) {
        ScriptedService service;
        service.scripts["ORCL"] = c.first;
        service.scripts["SALES"] = c.second;
        service.setMode(c.mode);
        // The order of adding fixes the numbers: ORCL belongs to manager 1 and SALES to manager 2,
        // as the expected error texts assume.
        addItems(service, {oracleItem("ORCL"), oracleItem("SALES")});
        ConfigFileTable files;
        EXPECT_EQ(runSteps(service, files), c.codes) << "mode " << c.mode;
        // With a failing manager the last failure comes from configFiles, so that text is the one
        // left over. When nothing fails, the text stays empty.
        EXPECT_EQ(service.getErrorMsg(), c.error) << "mode " << c.mode;
        // Both managers must be reached even if the first one failed, so a failure does not end
        // the walk. The freeze is checked separately because it depends on the mode.
        for (const char* step : {"identify", "prepare", "sync", "unfreeze", "configFiles"})
            for (const char* application : {" ORCL#1", " SALES#2"})
                EXPECT_NE(std::find(service.calls.begin(), service.calls.end(), step + std::string(application)),
                          service.calls.end())
                    << step << application << " in mode " << c.mode;
        // Mode 2 hands the freeze to the manager once; mode 1 does not hand it over at all, which
        // is also why its scripted failure shows as 0.
        EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "freeze ORCL#1"), c.mode == 2 ? 1 : 0);
        EXPECT_EQ(std::count(service.calls.begin(), service.calls.end(), "cleanup SALES#2"), 1);
    }
}

TEST_F(OracleBackupServiceTest, SyncSumsTheSyncersCountersAndReadsTruncateLog)
{
    struct Case {
        const char* truncate;
        bool truncated;
    };
    // The value is compared without regard to case, and both "no" and an empty value leave the
    // logs alone.
    for (const Case& c : {Case{"YES", true}, Case{"yes", true}, Case{"no", false}, Case{"", false}}) {
        ScriptedService service;
        service.scripts["ORCL"] = Script{};
        service.scripts["ORCL"].applicationSize = 100;
        service.scripts["ORCL"].reservedSize = 1000;
        service.scripts["ORCL"].bytesCopied = 10;
        service.scripts["SALES"] = Script{};
        service.scripts["SALES"].applicationSize = 200;
        service.scripts["SALES"].reservedSize = 2000;
        service.scripts["SALES"].bytesCopied = 20;
        service.setMode(1);
        // Put in beforehand to show that the step replaces the device size instead of adding to
        // it: the result is 3000, not 3007.
        service.addStatistic(BackupService::kStatDeviceSize, 7);
        const std::string truncateOption = std::string("|truncatelog#") + c.truncate;
        // Only ORCL carries the truncatelog option, so a yes from one of the two items is enough
        // for areLogsTruncated.
        addItems(service,
                 {oracleItem("ORCL", "username#backup|password#b4ckup" + truncateOption), oracleItem("SALES")});
        ExecutionResult result;
        EXPECT_EQ(service.syncStagingVolumes_Impl(result), 0);
        EXPECT_EQ(service.areLogsTruncated(), c.truncated) << c.truncate;
        const uint64_t* stats = service.getStatistics();
        // Each counter is the sum over both syncers: 100 + 200, 1000 + 2000 and 10 + 20. The two
        // device sizes checked below come out equal to the reserved total.
        EXPECT_EQ(stats[BackupService::kStatApplicationSize], 300u);
        EXPECT_EQ(stats[BackupService::kStatApplicationReservedSize], 3000u);
        EXPECT_EQ(stats[kStatBytesCopied], 30u);
        EXPECT_EQ(stats[BackupService::kStatDeviceSize], 3000u);
        EXPECT_EQ(stats[BackupService::kStatAllocatedDeviceSize], 3000u);
    }
}

TEST_F(OracleBackupServiceTest, ExportIsOutOfBandOnlyAndStopsAtTheFirstFailure)
{
    addItems(service_, {oracleItem("ORCL")});
    // One log shared by the three sets, so it shows the order of exports across them.
    auto calls = std::make_shared<CallLog>();
    auto first = std::make_shared<FakeBackupVolumeSet>(calls, "ORCL_archivelog");
    auto second = std::make_shared<FakeBackupVolumeSet>(calls, "SALES_archivelog");
    auto third = std::make_shared<FakeBackupVolumeSet>(calls, "HR_archivelog");
    second->exportResult = 5050;
    for (const auto& set : {first, second, third})
        service_.addVolumeSet(set);
    // In these modes the step answers 0 without touching a volume set, even though the second set
    // is scripted to fail.
    for (const int32_t mode : {0, 2}) {
        service_.setMode(mode);
        EXPECT_EQ(service_.exportStagingVolumes_Impl(result_), 0);
    }
    EXPECT_TRUE(calls->calls.empty());
    service_.setMode(1);
    // The first set is exported, the second answers 5050, and the third is not tried. This differs
    // from the manager steps, which go on after a failure.
    EXPECT_EQ(service_.exportStagingVolumes_Impl(result_), 5050);
    EXPECT_EQ(calls->calls,
              (std::vector<std::string>{"exportVolumes ORCL_archivelog", "exportVolumes SALES_archivelog"}));
}

// ---- the previous backup's __rman.conf --------------------------------------------------------------------------

TEST_F(OracleBackupServiceTest, PreviousRmanConfValuesFollowTheirRules)
{
    struct Case {
        const char* attributes;
        int32_t incarnation;
        uint64_t existing;
        bool warned;
    };
    // An incarnation is taken only if positive and within 32 bits, and its prefix selects the
    // base: "0x10" is 16, "010" is 8. Otherwise the earlier 9 stays. A size may have trailing
    // text, so "12ab" gives 12, while no digits, a minus sign or a value beyond 64 bits gives 0
    // and a warning. A plain "0" is valid and gives no warning.
    const Case cases[] = {
        {"incarnation=\"0\"", 9, 0, false},
        {"incarnation=\"-3\"", 9, 0, false},
        {"incarnation=\"12\"", 12, 0, false},
        {"incarnation=\"0x10\"", 16, 0, false},
        {"incarnation=\"010\"", 8, 0, false},
        {"incarnation=\"99999999999\"", 9, 0, false},
        {"existinglogstatingsize=\"0\"", 9, 0, false},
        {"existinglogstatingsize=\"abc\"", 9, 0, true},
        {"existinglogstatingsize=\"12ab\"", 9, 12, false},
        {"existinglogstatingsize=\"-5\"", 9, 0, true},
        {"existinglogstatingsize=\"99999999999999999999999\"", 9, 0, true},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps a warning of an earlier case from being counted in this
        // one.
        core_testing::LogCapture log;
        ScriptedService service;
        addItems(service, {oracleItem("ORCL")});
        const std::shared_ptr<OracleBackupMgr> manager = service.getBackupMgr("ORCL");
        // A starting value that none of the files contains, so that a kept incarnation can be told
        // from one that was read.
        manager->getInstance()->lastBackupIncarnation = 9;
        FILE* conf = fileWith(std::string("<rman ") + c.attributes + "/>");
        ConfigFileTable files{{"ORCL__rman.conf", conf}};
        ExecutionResult result;
        service.identifyBackupTargets_Impl(result, files);
        EXPECT_EQ(manager->getInstance()->lastBackupIncarnation, c.incarnation) << c.attributes;
        EXPECT_EQ(manager->getMetadata()->existingLogStagingSize, c.existing) << c.attributes;
        EXPECT_EQ(log.text().find("OracleBackupService : failed to get existinglogstatingsize") != std::string::npos,
                  c.warned)
            << c.attributes << "\n"
            << log.text();
        // The file was at its end when handed over, so 0 shows that the service rewound it after
        // reading. Later users of the file can read it from the beginning.
        EXPECT_EQ(std::ftell(conf), 0) << c.attributes;
        std::fclose(conf);
    }
}

TEST_F(OracleBackupServiceTest, EveryFileNamingRmanConfIsReadInNameOrder)
{
    addItems(service_, {oracleItem("ORCL")});
    const std::shared_ptr<OracleBackupMgr> manager = service_.getBackupMgr("ORCL");
    // The first matching file sets values that the second does not mention. They must survive the
    // reading of the second.
    FILE* a = fileWith("<rman availablelogstatingsize=\"5\" freelogstatingsize=\"6\" DBID=\"111\" ischild=\"TRUE\" "
                       "archivecompletiontime=\"0x10\"/>");
    FILE* b = fileWith("<rman DBID=\"222\" incarnation=\"3\"/>");
    FILE* empty = fileWith("");
    FILE* other = fileWith("<rman DBID=\"333\" incarnation=\"4\"/>");
    FILE* notXml = fileWith("incarnation=\"5\"");
    // A name matches if it contains "__rman.conf", whatever comes before or after it. The single
    // underscore in "ORCL_rman.conf" keeps that file out, so its 333 and 4 must not appear.
    ConfigFileTable files{{"ORCL__rman.conf", a},
                          {"ORCL__rman.conf.previous", b},
                          {"ZZ__rman.conf", empty},
                          {"ORCL_rman.conf", other},
                          {"ZZZ__rman.conf", notXml}};
    EXPECT_EQ(service_.identifyBackupTargets_Impl(result_, files), 0);
    const std::shared_ptr<OracleBackupMetadata> metadata = manager->getMetadata();
    // The later name wins where both files carry the attribute: "ORCL__rman.conf" sets 111, then
    // "ORCL__rman.conf.previous" sets 222.
    EXPECT_EQ(metadata->dbid, "222");
    // The 3 comes from the second file. The text that is not XML mentions a 5, which must not be
    // taken, and it does not make the step fail either.
    EXPECT_EQ(manager->getInstance()->lastBackupIncarnation, 3);
    EXPECT_EQ(metadata->availableLogStagingSize, 5u);
    EXPECT_EQ(metadata->freeLogStagingSize, 6u);
    EXPECT_TRUE(metadata->childBackup);
    // The hexadecimal text "0x10" is read as 16, while the log line below shows it as it was
    // written.
    EXPECT_EQ(manager->getInstance()->lastArchiveCompletionTime, 16u);
    EXPECT_NE(log_.text().find("BackupService.Oracle:identifyBackupTargets_Impl archiveTime=0x10 "), std::string::npos);
    // What was read is left at its start; the file that does not match is not touched.
    for (const auto& [name, file] : files) {
        // The skipped file is still at its end, 34 being the length of its text, since fileWith
        // leaves the position after the last byte written.
        EXPECT_EQ(std::ftell(file), name == "ORCL_rman.conf" ? 34 : 0) << name;
        std::fclose(file);
    }
}

TEST_F(OracleBackupServiceTest, IdentifyHandsThePolicyOptionsAndModeToTheManagers)
{
    // The item's changerate differs from the policy's below, so the result shows which of the two
    // wins.
    addItems(service_, {oracleItem("ORCL", "username#backup|password#b4ckup|logsizebuffer#4|changerate#3")});
    service_.setMode(2);
    service_.setPolicyOptions("changerate#9|quorlin#true");
    ConfigFileTable none;
    EXPECT_EQ(service_.identifyBackupTargets_Impl(result_, none), 0);
    const std::shared_ptr<OracleBackupMgr> manager = service_.getBackupMgr("ORCL");
    EXPECT_EQ(manager->getDataMovementMode(), 2);
    const std::shared_ptr<QuorlinProcessor> quorlin = manager->getQuorlinProcessor();
    // The policy's 9 overrides the item's 3, but logsizebuffer, which the policy does not mention,
    // keeps the item's 4.
    EXPECT_EQ(quorlin->getChangeRate(), 9u);
    EXPECT_EQ(quorlin->getLogSizeBuffer(), 4u);
    EXPECT_TRUE(quorlin->isEnabled());
    EXPECT_NE(log_.text().find("BackupService.Oracle: setting datamovement mode=INBAND"), std::string::npos);

    // Both times are set after identify and still arrive, because prepareApplications_Impl passes
    // them on to the processor. They differ so that a mix-up of the two would show.
    service_.setPrevLogEndPit(1767225600000ull);
    service_.setPrevDbBeginPit(17);
    EXPECT_EQ(service_.prepareApplications_Impl(result_), 0);
    EXPECT_EQ(quorlin->getPrevLogEndPit(), 1767225600000ull);
    EXPECT_EQ(quorlin->getPrevDbBeginPit(), 17u);
}

TEST_F(OracleBackupServiceTest, ACancelledJobStartsNoRunOfItsWorkStepsButStillRunsItsUndoingSteps)
{
    // The tool leaves a marker file named after the step. The marker appears only if a process was
    // really started, which the list of recorded calls cannot tell.
    writeTool("probe", "touch \"$ZUROZIRA_PLATFORM_ROOT/ran-$1\"");
    const std::vector<std::string> steps = {"init",   "isAppSupported", "identify", "prepare", "freeze",
                                            "sync",   "unfreeze",       "cleanup",  "configFiles"};
    // Collects the markers in the order of steps, not in the order they were made, so the
    // comparison shows which steps ran but not their sequence.
    const auto ran = [this, &steps] {
        std::vector<std::string> names;
        for (const std::string& step : steps)
            if (fs::exists(root_.path() / ("ran-" + step)))
                names.push_back(step);
        // The markers are removed so that the next pass does not see those of this one.
        for (const std::string& step : steps)
            fs::remove(root_.path() / ("ran-" + step));
        return names;
    };
    // The running pass comes first and expects every marker. It proves that the probe works, so
    // markers missing in the cancelled pass mean runs that were not started.
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "running");
        SessionContext session;
        // Cancelled before the service is built, so even the first run, that of init, falls under
        // the cancellation.
        if (cancelled)
            session.setCancelled();
        ScriptedService service(&session);
        // In band: the freeze reaches the manager only then.
        service.setMode(OracleBackupMgr::kModeInBand);
        Script script;
        // Must be set before checkApplication, since the manager takes a copy of the script when
        // it is made.
        script.probes = true;
        service.scripts["ORCL"] = script;
        BackupItem item = oracleItem("ORCL");
        // A cancelled job's check finds no database: it started none of its runs.
        service.checkApplication(item);
        BackupService::VirtualDisks disks;
        ASSERT_EQ(service.addAppForSnapshot_Impl(item, disks), 0);
        ConfigFileTable received;
        runSteps(service, received);
        // The unfreeze and the clean-up must start their tools even in a cancelled job, or the
        // database could be left in the state the freeze put it in. The step that collects the
        // config files still runs its tool as well.
        if (cancelled)
            EXPECT_EQ(ran(), (std::vector<std::string>{"unfreeze", "cleanup", "configFiles"}));
        else
            EXPECT_EQ(ran(), steps);
    }
}

} // namespace
