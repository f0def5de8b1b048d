// The configuration files of a mount: copied into the mounted place (or the diskgroup's metadata folder) before
// the application mount, and the clone's control-file script handed back after an in-band mount.
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "restore_volume_maps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads in binary so that line ends and zero bytes compare exactly. A missing file gives an empty
// string, just as an empty one does.
std::string textOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using oracle_testing::volumeMap;

// One image of a mount as a test describes it; service() turns it into an application entry, a
// volume set and a metadata file.
struct Image {
    std::string sid;
    bool useAsm = false;
    // Stored as the primary SID in the image's metadata. The control-file script is expected to
    // name this database in place of the clone.
    std::string primary;
    // The set of the image's volumes, keyed by its SID.
    std::vector<RestoreVolumeMetadataMap> volumes;
};

// Builds restore services over fake volume sets and a temporary platform root, where a path such
// as C:\mnt\m1 becomes drives/C/mnt/m1.
class OracleMountConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Also names the folder of the clone's traces, which is looked up in capitals as JOB_123.
        session_.setJobName("job_123");
        SessionContext::setCurrent(&session_);
    }
    void TearDown() override { SessionContext::setCurrent(nullptr); }

    fs::path drive(const char* letter = "C") const { return root_.path() / "drives" / letter; }

    // Makes a service that is ready to mount. Each image adds its application element, its volume
    // set and a file rman_<sid>.conf, then the test's own configuration files join the same map. A
    // file of the same name would replace the generated one.
    std::unique_ptr<OracleRestoreService> service(int32_t operation, int32_t movement, const std::string& request,
                                                  const std::vector<Image>& images,
                                                  const std::map<std::string, std::string>& configFiles,
                                                  const char* applicationType = "Oracle")
    {
        auto made = std::make_unique<OracleRestoreService>(nullptr, &session_);
        made->setOperationType(operation);
        made->setDataMovementMode(movement);
        made->setBackupMetadata(request);
        RestoreService::VolumeSetList sets;
        RestoreService::OpenFiles files;
        std::string applications = "<applications>";
        for (const Image& image : images) {
            applications += "<application type=\"" + std::string(applicationType) + "\" name=\"" + image.sid + "\"/>";
            auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, image.sid);
            ManagedEntity entity(image.sid, image.sid, "Oracle", "");
            std::string text;
            entity.toXml(text);
            set->entityXml.push_back(text);
            set->metadataMaps = image.volumes;
            sets.push_back(set);
            OracleBackupMetadata metadata;
            metadata.setSid(image.sid);
            metadata.setPrimarySid(image.primary);
            metadata.useAsm = image.useAsm;
            metadata.toXml(text);
            // The service gets the image's SID, primary SID and ASM flag from this text. As it is
            // one of the open files, it is also copied along with the others on a database mount.
            files["rman_" + image.sid + ".conf"] = std::make_shared<std::stringstream>(text);
        }
        applications += "</applications>";
        // New streams for each service, because reading moves a stream's position and a second
        // reader would find nothing left.
        for (const auto& [name, content] : configFiles)
            files[name] = std::make_shared<std::stringstream>(content);
        ExecutionResult result;
        // Checked here without stopping the test, so a failed set-up is reported ahead of the
        // failures that follow from it.
        EXPECT_EQ(made->initializeRestoreTargets_Impl(result, applications, sets, {}, files), 0);
        return made;
    }
    // Every regular file under the folder, by its path from there, with its content.
    std::map<std::string, std::string> filesUnder(const fs::path& folder) const
    {
        std::map<std::string, std::string> found;
        // The iterator would throw on a missing folder. For these tests a folder that was never
        // made counts as one without files.
        if (!fs::exists(folder))
            return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                found[fs::relative(entry.path(), folder).string()] = textOf(entry.path());
        return found;
    }

    // Declared first and so destroyed last, after the members that may still be in use while the
    // test winds down.
    core_testing::TempPlatformRoot root_{"oracle-config-files"};
    core_testing::LogCapture log_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    SessionContext session_;
};

// The first content has a stated length of 22: 12 for the name and value, 2 for the line end, 1
// zero byte, 6 for the word and 1 last byte. Without the length the string would stop before the
// zero byte, at 14.
const std::map<std::string, std::string> kConfigFiles = {
    {"init.ora", std::string("db_name=ORCL\r\n\0binary\xff", 22)},
    {"ORADATA", "not copied"},
    {"orapwORCL", "password-file"},
};

// Each row is mounted into the same folder and the files found there are compared. A database
// mount copies, and so does one without policy options; a log mount, a restore in place or an
// application other than Oracle does not. The value DB in capitals counts as db.
TEST_F(OracleMountConfigFilesTest, MappedVolumeMountCopiesTheFilesOnlyForADatabaseMount)
{
    fs::create_directories(drive() / "mnt/m1");
    struct Case {
        const char* name;
        const char* applicationType;
        int32_t operation;
        std::string request;
        bool copied;
    };
    const Case cases[] = {
        {"no Oracle application", "SQLServer", RestoreService::kOperationMount, "<restore-init/>", false},
        {"a restore in place", "Oracle", RestoreService::kOperationRestoreInPlace, "<restore-init/>", false},
        {"a log mount", "Oracle", RestoreService::kOperationMount, "<restore-init policyoptions=\"quorlintype#log\"/>",
         false},
        {"no policy options: as for db", "Oracle", RestoreService::kOperationMount, "<restore-init/>", true},
        {"a db mount", "Oracle", RestoreService::kOperationMount, "<restore-init policyoptions=\"quorlintype#DB\"/>",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears out the previous row's copies, which would otherwise pass for this row's.
        fs::remove_all(drive() / "mnt/m1");
        fs::create_directories(drive() / "mnt/m1");
        calls_->calls.clear();
        auto mount =
            service(c.operation, RestoreService::kOutOfBand, c.request,
                    {{"ORCL", false, "", {volumeMap("/u01", "C:\\mnt\\m1", false)}}}, kConfigFiles, c.applicationType);
        ExecutionResult result;
        EXPECT_EQ(mount->mountMappedVolumes_Impl(result), 0);
        if (std::string(c.applicationType) != "Oracle") {
            // With no Oracle application the volume sets must not be touched at all. The streamed
            // front() is evaluated only on failure, when the list has an element.
            EXPECT_TRUE(calls_->calls.empty()) << calls_->calls.front();
        }
        const auto copied = filesUnder(drive() / "mnt/m1");
        if (!c.copied) {
            EXPECT_TRUE(copied.empty()) << copied.begin()->first;
            continue;
        }
        // Two of the three given files plus the generated rman_ORCL.conf; ORADATA is left out.
        EXPECT_EQ(copied.size(), 3u);
        EXPECT_EQ(copied.count("ORADATA"), 0u);
        for (const char* name : {"init.ora", "orapwORCL"}) {
            EXPECT_EQ(copied.at(name), kConfigFiles.at(name)) << name;
            struct stat status {};
            ASSERT_EQ(::stat((drive() / "mnt/m1" / name).c_str(), &status), 0);
            // The mask drops the file type but keeps the special bits. What remains must be read
            // and write for the owner alone, which matters for the password file.
            EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
        }
        EXPECT_EQ(copied.count("rman_ORCL.conf"), 1u);
    }
}

TEST_F(OracleMountConfigFilesTest, NamesThatLeaveTheFolderAndAnEmptyPlaceWriteNothing)
{
    // One level deeper than the other tests, so a name such as ../y would land in mnt/m1, still
    // within the tree searched below.
    fs::create_directories(drive() / "mnt/m1/x");
    auto mount = service(RestoreService::kOperationMount, RestoreService::kOutOfBand, "<restore-init/>",
                         {{"ORCL", false, "", {volumeMap("/u01", "C:\\mnt\\m1\\x", false)}}},
                         {{"..\\x", "escaped"}, {"a\\b", "escaped"}, {"../y", "escaped"}});
    ExecutionResult result;
    EXPECT_EQ(mount->mountMappedVolumes_Impl(result), 0);
    // Looks for the content and not for a name, since an escaped file could turn up under a
    // different name or folder.
    for (const auto& [path, content] : filesUnder(root_.path() / "drives"))
        EXPECT_NE(content, "escaped") << path;
    for (const char* name : {"..\\x", "a\\b"})
        EXPECT_NE(log_.text().find(std::string("skipped configuration file ") + name), std::string::npos) << name;

    // An ASM image whose diskgroup is not among the mounted places has no folder: nothing at the drive's root.
    auto asmMount = service(RestoreService::kOperationMount, RestoreService::kOutOfBand, "<restore-init/>",
                            {{"ORCL", true, "", {}}}, {{"init.ora", "db_name=ORCL"}});
    EXPECT_EQ(asmMount->mountMappedVolumes_Impl(result), 0);
    // With an empty folder name the files would end up directly on the drive, so just that level
    // is looked at.
    for (const auto& entry : fs::directory_iterator(drive()))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();

    // Nor when its first place is a path, not a diskgroup name under the metadata folder.
    auto pathPlace =
        service(RestoreService::kOperationMount, RestoreService::kOutOfBand, "<restore-init/>",
                {{"ORCL", true, "", {volumeMap("/u01", "..\\..\\mnt", false)}}}, {{"init.ora", "escaped"}});
    EXPECT_EQ(pathPlace->mountMappedVolumes_Impl(result), 0);
    // Seen from tal/touch, the place ..\..\mnt leads to the drive's mnt folder. The search covers
    // the whole root in case it leads further.
    for (const auto& [path, content] : filesUnder(root_.path()))
        EXPECT_NE(content, "escaped") << path;
}

// The folder under tal/touch takes the diskgroup's name in capitals, so data_clone fills
// DATA_CLONE. It is emptied first, which removes the stale file, and the second image gets its own
// copy in a folder that the test didn't make.
TEST_F(OracleMountConfigFilesTest, AnAsmImageRefillsItsDiskgroupFolderAndTheNextImageFollows)
{
    fs::create_directories(drive() / "tal/touch/DATA_CLONE");
    std::ofstream(drive() / "tal/touch/DATA_CLONE/stale") << "old";
    auto mount = service(RestoreService::kOperationMount, RestoreService::kOutOfBand, "<restore-init/>",
                         {{"ORCL", true, "", {volumeMap("DATA", "data_clone", true)}},
                          {"TEST", false, "", {volumeMap("FRA", "FRA_CLONE", true)}}},
                         {{"init.ora", "db_name=ORCL"}});
    ExecutionResult result;
    EXPECT_EQ(mount->mountMappedVolumes_Impl(result), 0);
    EXPECT_TRUE(mount->isAsmMount());
    const auto data = filesUnder(drive() / "tal/touch/DATA_CLONE");
    EXPECT_EQ(data.count("stale"), 0u);
    EXPECT_EQ(data.at("init.ora"), "db_name=ORCL");
    EXPECT_EQ(filesUnder(drive() / "tal/touch/FRA_CLONE").at("init.ora"), "db_name=ORCL");
}

// Holds what the clean-up has to drop (the lines before the statement and a comment inside it) and
// the diskgroup name in two forms, followed by a slash and by a closing quote.
const char* const kTrace = "-- Dump file trace\n"
                           "STARTUP NOMOUNT\n"
                           "\n"
                           "CREATE CONTROLFILE REUSE DATABASE \"CLONE1\" RESETLOGS ARCHIVELOG\n"
                           "-- a comment inside\n"
                           "LOGFILE GROUP 1 '+DATA_CLONE/CLONE1/redo01.log' SIZE 50M,\n"
                           "DATAFILE '+DATA_CLONE/clone1/system01.dbf', '+DATA_CLONE'\n"
                           "CHARACTER SET AL32UTF8;\n";

TEST_F(OracleMountConfigFilesTest, TheControlfileScriptNamesTheImagesDatabaseAndDiskgroups)
{
    // Does the steps after a mount in their order: provisioning options, then the mount points,
    // then the files. It returns the contents by file name, so the streams needn't outlive the
    // service.
    const auto mountWith = [&](int32_t operation, int32_t movement, bool provisioned, const std::vector<Image>& images,
                               const std::map<std::string, std::string>& targets) {
        auto mount = service(operation, movement, "<restore-init/>", images, {});
        NameValueCollection provisioning;
        if (provisioned) {
            provisioning.add("standalone", "true");
            for (const auto& [sid, target] : targets) {
                NameValueCollection image;
                // The options are nested by the image's SID, and databasesid gives the name of the
                // clone made from it.
                image.add("databasesid", target);
                provisioning.addCollection(sid, image);
            }
        }
        mount->setProvisioningOptions(provisioning);
        // Comes before the files are asked for, because replacing diskgroup names needs to know
        // what was mounted where.
        EXPECT_EQ(mount->gatherRestoredMountpoints(), 0);
        RestoreService::OpenFiles files;
        ExecutionResult result;
        EXPECT_EQ(mount->getRestoreConfigFiles_Impl(result, files), 0);
        std::map<std::string, std::string> texts;
        for (const auto& [name, stream] : files) {
            std::ostringstream text;
            text << stream->rdbuf();
            texts[name] = text.str();
        }
        return texts;
    };
    fs::create_directories(drive() / "tal/touch/JOB_123");
    std::ofstream(drive() / "tal/touch/JOB_123/CLONE1_controlfile.trace") << kTrace;
    const std::vector<Image> prod = {{"ORCL", true, "PROD", {volumeMap("DATA", "DATA_CLONE", true)}}};
    const auto mounted =
        mountWith(RestoreService::kOperationMount, RestoreService::kInBand, true, prod, {{"ORCL", "CLONE1"}});
    // The quoted database name becomes the primary's, PROD, and the diskgroup DATA_CLONE becomes
    // DATA. CLONE1 stays inside the file paths, as those folders carry the clone's name.
    const std::string golden = "CREATE CONTROLFILE REUSE DATABASE \"PROD\" RESETLOGS ARCHIVELOG\n"
                               "LOGFILE GROUP 1 '+DATA/CLONE1/redo01.log' SIZE 50M,\n"
                               "DATAFILE '+DATA/clone1/system01.dbf', '+DATA'\n"
                               "CHARACTER SET AL32UTF8;\n";
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(mounted.at("ORCL_controlfile.trace"), golden);
    // The same text is also left beside the trace, with .sql added to its name.
    EXPECT_EQ(textOf(drive() / "tal/touch/JOB_123/CLONE1_controlfile.trace.sql"), golden);

    // Equal names stay; a missing trace for the first image does not keep the second's.
    std::ofstream(drive() / "tal/touch/JOB_123/test_controlfile.trace")
        << "CREATE CONTROLFILE REUSE DATABASE \"TEST\" NORESETLOGS\nLOGFILE '+DATA_CLONE/t.log';\n";
    // These images have no volumes, so there is no diskgroup to map and DATA_CLONE stays in the
    // text. MISSING has no trace and is left out of the result without failing the call.
    const auto two =
        mountWith(RestoreService::kOperationMount, RestoreService::kInBand, true,
                  {{"ORCL", false, "", {}}, {"TEST", false, "", {}}}, {{"ORCL", "MISSING"}, {"TEST", "test"}});
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two.at("TEST_controlfile.trace"),
              "CREATE CONTROLFILE REUSE DATABASE \"TEST\" NORESETLOGS\nLOGFILE '+DATA_CLONE/t.log';\n");
    // The double slash is part of the logged path, so a change in how that path is joined shows up
    // here.
    EXPECT_NE(log_.text().find("Failed to find config file /tal/touch/JOB_123//MISSING_controlfile.trace"),
              std::string::npos)
        << log_.text();

    struct Case {
        const char* name;
        int32_t operation;
        int32_t movement;
        bool provisioned;
    };
    // Each row differs in one value from the mount that worked above. The trace is still in place,
    // so an empty result comes from that value and not from a missing file.
    const Case none[] = {
        {"out of band", RestoreService::kOperationMount, RestoreService::kOutOfBand, true},
        {"a restore", RestoreService::kOperationRestoreInPlace, RestoreService::kInBand, true},
        {"no provisioning options", RestoreService::kOperationMount, RestoreService::kInBand, false},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(mountWith(c.operation, c.movement, c.provisioned, prod, {{"ORCL", "CLONE1"}}).empty());
    }
}

} // namespace
