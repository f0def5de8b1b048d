// The restore in place by RMAN through the service's step, over the SQL*Plus and RMAN stand-in: the image's copies
// lie under the restored place as the datafile sync leaves them.
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rman_stage.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;

// Builds the request from which the service learns each application's ORACLE_HOME. rootAttributes
// is pasted straight after the tag name, so it must begin with a space, as " policyoptions=..."
// does in the log mount case. Nothing is escaped: a quote or an ampersand in a name or home would
// make the XML unreadable.
std::string requestWithHomes(const std::vector<std::pair<std::string, std::string>>& homes,
                             const std::string& rootAttributes = "")
{
    std::string request =
        "<restore-init" + rootAttributes + "><hostObjectMetadata><backupHost><applicationsAndVolumesets><applications>";
    for (const auto& [name, home] : homes)
        request += "<application type=\"Oracle\" name=\"" + name + "\" ORACLE_HOME=\"" + home + "\"/>";
    return request + "</applications></applicationsAndVolumesets></backupHost></hostObjectMetadata></restore-init>";
}

// Stands for the rman_<sid>.conf file of an image, as a stream the service can read. The password
// is derived from the user, so BACKUP has pw-BACKUP; the last test uses this to tell whose log-on
// reached which database.
std::shared_ptr<std::iostream> imageMetadata(const std::string& sid, const std::string& user)
{
    OracleBackupMetadata metadata;
    metadata.setSid(sid);
    metadata.setUserName(user);
    metadata.password = "pw-" + user;
    // The log path carries the SID, so two databases write two logs. The tests read the same file
    // back as tal_tmp/log/ORCL_rman.log under drive().
    metadata.setRmanLogLocation("C:\\tal_tmp\\log\\" + sid + "_rman.log");
    std::string text;
    metadata.toXml(text);
    return std::make_shared<std::stringstream>(text);
}

class OracleRestoreInPlaceTest : public oracle_testing::RmanStageTest {
protected:
    void SetUp() override
    {
        RmanStageTest::SetUp();
        prepareRestoreHost();
        platform::OracleDatabase database = repository();
        // A known starting number: the first test sees it go from "2" to "3" when the restored
        // database is opened with resetlogs.
        database.incarnation = "2";
        save(database);
        // This name is what the tests look for in the RMAN log, between two runs of 42 stars.
        session_.setJobName("job_7");
        SessionContext::setCurrent(&session_);
    }
    void TearDown() override
    {
        // The current session is a plain pointer to a member of this fixture, so it must be
        // cleared before the fixture goes.
        SessionContext::setCurrent(nullptr);
        // The pending places are static and outlive the test. Erasing ORCL here keeps an entry
        // that no step took from reaching the next test.
        OracleRestoreService::pendingMountPoints.erase("ORCL");
        RmanStageTest::TearDown();
    }

    // A level-0 copy of ORCL under D:\mnt\m1, with its control-file copy and parameter file in parameterfiles.
    void backUpUnderMountPoint()
    {
        // The copies go into datafile because the service catalogs that folder below the restored
        // place.
        fs::create_directories(drive("D") / "mnt/m1/datafile");
        fs::create_directories(drive("D") / "mnt/m1/parameterfiles");
        auto options =
            std::make_shared<RmanBackupOptions>(2, "D:\\mnt\\m1", "ORCL_", "C:\\tal_tmp\\log\\ORCL_rman.log");
        options->parameterFileFolder = "D:\\mnt\\m1\\parameterfiles";
        RMANProxy proxy(backupAccount(), options);
        std::string output;
        // A failed ASSERT leaves only this helper, not the test that called it; the test would
        // then go on without a complete backup.
        ASSERT_EQ(proxy.backupLevel0(output), 0) << output;
        ASSERT_EQ(proxy.backupControlfile(output), 0) << output;
        ASSERT_EQ(proxy.createPfileBackup(output), 0) << output;
        // Overwrites the live datafiles once the copies exist. A step that restores nothing then
        // leaves "lost" in them and cannot pass the later comparison; doing this before the backup
        // would spoil the copies too.
        for (const platform::OracleDatafile& file : orcl_.datafiles)
            std::ofstream(hostOf(file.path), std::ios::binary | std::ios::trunc) << "lost";
    }

    // The defaults describe a job that succeeds: restore in place, out of band, with recovery, one
    // place and one image. A test changes just the fields it is about.
    struct Job {
        int32_t operation = RestoreService::kOperationRestoreInPlace;
        int32_t movement = RestoreService::kOutOfBand;
        // Options are name#value pairs joined by "|". Leaving out username makes the step fail
        // with 5037; leaving out recover#yes means no open with resetlogs.
        std::string restoreOptions = "username#oracle|recover#yes";
        std::string request = requestWithHomes({{"ORCL", "C:\\oracle\\home"}});
        std::vector<std::string> places = {"D:\\mnt\\m1"};
        // Image SIDs with their database user; the applications are the same names.
        std::vector<std::pair<std::string, std::string>> images = {{"ORCL", "BACKUP"}};
        // The archive-log mount an earlier log step left for ORCL.
        std::string pending;
    };
    // Sets the operation, movement, request and options first, then hands over the volume sets and
    // metadata files through initializeRestoreTargets_Impl. The service keeps a plain pointer to
    // session_, so it must not outlive the fixture.
    std::unique_ptr<OracleRestoreService> service(const Job& job)
    {
        auto made = std::make_unique<OracleRestoreService>(nullptr, &session_);
        made->setOperationType(job.operation);
        made->setDataMovementMode(job.movement);
        made->setBackupMetadata(job.request);
        made->setRestoreOptions(job.restoreOptions);
        // An empty string means that no log step came before, so no entry is put at all.
        if (!job.pending.empty())
            OracleRestoreService::pendingMountPoints.put("ORCL", job.pending);
        RestoreService::VolumeSetList sets;
        // One volume set for each place, in the order of the list: place 0 was backed up from
        // C:\oradata0 and is now mounted at places[0]. The order matters, since the last place
        // becomes the database mount.
        for (size_t i = 0; i < job.places.size(); ++i) {
            auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, "set" + std::to_string(i));
            ManagedEntity entity("ORCL", "ORCL", "Oracle", "");
            std::string text;
            entity.toXml(text);
            set->entityXml.push_back(text);
            VolumeDetails before;
            VolumeDetails now;
            before.setMountPoint("C:\\oradata" + std::to_string(i));
            now.setMountPoint(job.places[i]);
            RestoreVolumeMetadataMap entry;
            entry.setVolumeDetails(before);
            entry.setCurrentVolumeDetails(now);
            set->metadataMaps.push_back(entry);
            sets.push_back(set);
        }
        std::string applications = "<applications>";
        RestoreService::OpenFiles files;
        // The SID ties the two inputs together: for ORCL an application named ORCL and a file
        // under the key rman_ORCL.conf.
        for (const auto& [sid, user] : job.images) {
            applications += "<application type=\"Oracle\" name=\"" + sid + "\"/>";
            files["rman_" + sid + ".conf"] = imageMetadata(sid, user);
        }
        // Without images the job still names ORCL, so what the step lacks is the metadata file and
        // not the application.
        if (job.images.empty())
            applications += "<application type=\"Oracle\" name=\"ORCL\"/>";
        applications += "</applications>";
        ExecutionResult result;
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_EQ(made->initializeRestoreTargets_Impl(result, applications, sets, {}, files), 0);
        return made;
    }

    SessionContext session_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
};

// The whole road out of band: the copies are cataloged, restored over the spoiled datafiles,
// recovered and opened. It calls the sync step directly, without the preparation.
TEST_F(OracleRestoreInPlaceTest, RestoreInPlaceBringsEveryDatafileBackAndOpensTheNextIncarnation)
{
    backUpUnderMountPoint();
    auto restore = service(Job{});
    ExecutionResult result;
    ASSERT_EQ(restore->syncLiveVolumesFromStagingVolumes_Impl(result), 0) << restore->getErrorMsg() << record();
    // Pairs a copy with its datafile by number: a copy whose file is "1" is compared with
    // oradata/data1.dbf.
    for (const platform::OracleImageCopy& copy : repository().imagecopies) {
        const fs::path datafile = drive() / "oradata" / ("data" + copy.file + ".dbf");
        // cmp -s prints nothing and exits with 0 only when both files hold the same bytes. The
        // quotes keep a path with spaces in one piece.
        const std::string command = "cmp -s '" + hostOf(copy.path).string() + "' '" + datafile.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The loop above would also pass over an empty list, so this proves that something was
    // compared.
    EXPECT_FALSE(repository().imagecopies.empty());
    EXPECT_EQ(repository().status, "OPEN");
    EXPECT_EQ(repository().incarnation, "3");
    EXPECT_TRUE(restore->getLogReplayed());
    const std::string stars(42, '*');
    EXPECT_NE(fileText(drive() / "tal_tmp/log/ORCL_rman.log").find(stars + "job_7" + stars), std::string::npos);
    EXPECT_NE(record().find("catalog start with 'D:\\mnt\\m1\\datafile'"), std::string::npos) << record();
    // The place was given as D:\mnt\m1; the service keeps it with a closing backslash.
    EXPECT_EQ(restore->getImages()[0].options->destination, "D:\\mnt\\m1\\");
}

TEST_F(OracleRestoreInPlaceTest, StepsOfTheTable)
{
    struct Case {
        const char* name;
        std::function<void(Job&)> set;
        // The step's return value. It can differ from the code in the result: with no place the
        // step returns 5554 while the result stays at 0.
        int code;
        int inResult;               // 0: the result holds no code
        const char* databaseStatus; // before the step; nullptr: as the copy left it
        const char* errorText;      // in the service's error
        std::function<void(const OracleRestoreService&, const std::string& run)> check;
    };
    // For rows that must end without RMAN being told to restore: the command text may not occur in
    // the part of the record that belongs to the row.
    const auto noRestoreRun = [](const OracleRestoreService&, const std::string& run) {
        EXPECT_EQ(run.find("restore database"), std::string::npos) << run;
    };
    const std::vector<Case> cases = {
        {"a rebalance returns before reading an option",
         [](Job& j) {
             // Neither a user nor an ORACLE_HOME is given, and both are errors in other rows. A
             // return of 0 therefore shows that the rebalance was noticed before either was
             // needed.
             j.restoreOptions = "";
             j.request = "<restore-init migrateasm=\"YES\"/>";
         },
         0, 0, nullptr, nullptr, noRestoreRun},
        {"a mount touches no database", [](Job& j) { j.operation = RestoreService::kOperationMount; }, 0, 0, nullptr,
         nullptr, noRestoreRun},
        {"in band with recover yes only opens", [](Job& j) { j.movement = RestoreService::kInBand; }, 0, 0, "MOUNTED",
         nullptr,
         [](const OracleRestoreService& s, const std::string& run) {
             // In band the files are already in place, so only the open may appear in the record,
             // with no restore before it.
             EXPECT_EQ(run.find("restore database"), std::string::npos) << run;
             EXPECT_NE(run.find("open resetlogs"), std::string::npos) << run;
             EXPECT_TRUE(s.getLogReplayed());
         }},
        {"an open that fails fails the step", [](Job& j) { j.movement = RestoreService::kInBand; }, 5069, 5069, "OPEN",
         "ORA-01531", noRestoreRun},
        {"no OS user", [](Job& j) { j.restoreOptions = "recover#yes"; }, 5037, 5037, nullptr, nullptr, noRestoreRun},
        {"out of band without a place", [](Job& j) { j.places.clear(); }, 5554, 0, nullptr, nullptr, noRestoreRun},
        {"no ORACLE_HOME",
         [](Job& j) {
             // A home is present, but for OTHER. The lookup goes by application name, so ORCL has
             // none and the step returns 5752.
             j.request = requestWithHomes({{"OTHER", "C:\\other"}});
         },
         5752, 0, nullptr, nullptr, noRestoreRun},
        {"a failing restore keeps the log-replayed flag", [](Job& j) { j.places = {"D:\\empty"}; }, 5069, 5069, nullptr,
         "parameter file", [](const OracleRestoreService& s, const std::string&) { EXPECT_TRUE(s.getLogReplayed()); }},
        {"of several places the last is the database mount",
         [](Job& j) {
             // D:\first holds no copies, so the step succeeds only if the second place is used.
             // That place already ends in a backslash and must not get another one.
             j.places = {"D:\\first", "D:\\mnt\\m1\\"};
             j.restoreOptions = "username#oracle";
         },
         0, 0, nullptr, nullptr,
         [](const OracleRestoreService& s, const std::string& run) {
             EXPECT_EQ(s.getImages()[0].options->destination, "D:\\mnt\\m1\\");
             EXPECT_EQ(run.find("open resetlogs"), std::string::npos) << run;
         }},
        {"a log mount takes the pending place as its copy and no archive-log folder",
         [](Job& j) {
             // The policy option quorlintype#log is what makes this a log mount.
             j.request = requestWithHomes({{"ORCL", "C:\\oracle\\home"}}, " policyoptions=\"quorlintype#log\"");
             // No copies lie under the set's own place. They are found only because the pending
             // entry names D:\mnt\m1.
             j.places = {"D:\\nounderscore"};
             j.pending = "D:\\mnt\\m1";
         },
         0, 0, nullptr, nullptr,
         [](const OracleRestoreService& s, const std::string& run) {
             EXPECT_EQ(s.getImages()[0].options->destination, "D:\\mnt\\m1\\");
             EXPECT_EQ(s.getImages()[0].options->archiveLogDestination, "");
             EXPECT_NE(run.find("catalog start with 'D:\\mnt\\m1\\datafile'"), std::string::npos) << run;
             std::string left;
             // The pending entry serves one restore: once the step has taken it, a lookup for ORCL
             // must fail.
             EXPECT_FALSE(OracleRestoreService::pendingMountPoints.find("ORCL", left));
         }},
        {"a job with no image", [](Job& j) { j.images.clear(); }, 5995, 5995, nullptr, nullptr, noRestoreRun},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        c.set(job);
        // The record grows over all rows, so its length is noted here and the check gets only what
        // follows. That part includes the row's own backup.
        const size_t before = record().size();
        backUpUnderMountPoint();
        // Rows that give a status need the database in a certain state: MOUNTED lets the open
        // succeed, while OPEN makes it fail with ORA-01531.
        if (c.databaseStatus) {
            // As an in-band preparation leaves the database: its own parameter file in place.
            platform::OracleDatabase database = repository();
            database.status = c.databaseStatus;
            database.spfile = "C:\\oracle\\home\\dbs\\spfileORCL.ora";
            std::ofstream(drive() / "oracle/home/dbs/spfileORCL.ora") << "*.db_name='ORCL'\n";
            save(database);
        }
        auto restore = service(job);
        ExecutionResult result;
        // Out-of-band jobs pass through the preparation first, as a real job does. In-band rows
        // skip it because it would shut the database down and undo the status set above.
        if (job.movement == RestoreService::kOutOfBand) {
            EXPECT_EQ(restore->prepareApplicationsForRestore_Impl(result), 0);
        }
        EXPECT_EQ(restore->syncLiveVolumesFromStagingVolumes_Impl(result), c.code) << restore->getErrorMsg();
        EXPECT_EQ(result.getErrorCode(), c.inResult);
        if (c.errorText) {
            EXPECT_NE(restore->getErrorMsg().find(c.errorText), std::string::npos) << restore->getErrorMsg();
        }
        if (c.check)
            c.check(*restore, record().substr(before));
    }
}

// Two databases in one job, each with its own image, user and log. The step must not mix them up,
// nor write the job's heading twice into one log.
TEST_F(OracleRestoreInPlaceTest, EachDatabaseRestoresWithItsOwnImagesLogOnAndOptions)
{
    Job job;
    job.movement = RestoreService::kInBand;
    job.restoreOptions = "username#oracle";
    job.request = requestWithHomes({{"ORCL", "C:\\oracle\\home"}, {"TEST", "C:\\oracle\\home"}});
    job.images = {{"ORCL", "BACKUP"}, {"TEST", "TESTER"}};
    // Both RMAN logs go into this folder, so it is made before the step runs; no backup comes
    // first in this test.
    fs::create_directories(drive() / "tal_tmp/log");
    auto restore = service(job);
    ExecutionResult result;
    ASSERT_EQ(restore->syncLiveVolumesFromStagingVolumes_Impl(result), 0) << restore->getErrorMsg();
    std::map<std::string, std::string> users;
    for (const std::shared_ptr<Application>& application : restore->getRestoreTargets()) {
        std::string user;
        std::string password;
        // Each target must be an OracleInstance, as the result of the cast is used at once. The
        // pair is kept as user/password, for example BACKUP/pw-BACKUP.
        std::dynamic_pointer_cast<OracleInstance>(application)->getCredentials(user, password);
        users[application->getName()] = user + "/" + password;
    }
    EXPECT_EQ(users, (std::map<std::string, std::string>{{"ORCL", "BACKUP/pw-BACKUP"}, {"TEST", "TESTER/pw-TESTER"}}));
    const std::string stars(42, '*');
    for (const char* sid : {"ORCL", "TEST"}) {
        const std::string log = fileText(drive() / "tal_tmp/log" / (std::string(sid) + "_rman.log"));
        EXPECT_NE(log.find(stars + "job_7" + stars), std::string::npos) << sid;
        // The first and the last match are the same position, so the heading stands in the log
        // exactly once. The line before is needed too, since two failed searches would also be
        // equal.
        EXPECT_EQ(log.find(stars + "job_7" + stars), log.rfind(stars + "job_7" + stars)) << sid;
    }
}

} // namespace
