// The restore-prepare step of the Oracle restore: the request's applications, the Oracle volume sets, the image
// records and database models loaded from the job's configuration files, and the diskgroups of the staging
// volumes.
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/oracle/rman_backup_options.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// An image's metadata as the backup writes it.
std::string metadataText(const std::string& sid, const std::function<void(OracleBackupMetadata&)>& edit = {})
{
    // Written through toXml, so the text follows the class's own format and not a copy of it kept
    // here. The edit runs after the SID is set and may change any of it; it is tested first
    // because calling an empty std::function throws.
    OracleBackupMetadata metadata;
    metadata.setSid(sid);
    if (edit)
        edit(metadata);
    std::string text;
    metadata.toXml(text);
    return text;
}

// An open configuration file, read part way as a job may have left it.
std::shared_ptr<std::iostream> openFile(const std::string& text)
{
    auto stream = std::make_shared<std::stringstream>(text);
    // Half way in, for example at 7 of the 14 characters of "not xml at all": a service that read
    // on from here without rewinding would get a torn document.
    stream->seekg(static_cast<std::streamoff>(text.size() / 2));
    return stream;
}

// The name stays ORCL whatever the type, so only the type can decide whether a volume set with
// this entity is kept.
std::string entityXml(const std::string& type)
{
    ManagedEntity entity("ORCL", "ORCL", type, "");
    std::string text;
    entity.toXml(text);
    return text;
}

// Gives the service a temporary platform root, where paths on C: end up below drives/C, and
// captures the log for tests that look for messages. Members are built in the order declared: the
// root and the log capture exist before the service, and session_ before the service that takes
// its address.
class OracleRestoreTargetsTest : public ::testing::Test {
protected:
    // A fresh root: no tal_tmp\log yet, as on a host where no RMAN ran before.
    void SetUp() override { fs::create_directories(root_.path() / "drives/C"); }

    // Runs the restore-prepare step on the fixture's service. Policy options are no argument here,
    // so a test that needs them sets them on the service beforehand.
    int initialize(const std::string& applications, const RestoreService::VolumeSetList& sets = {},
                   const RestoreService::OpenFiles& files = {})
    {
        ExecutionResult result;
        return service_.initializeRestoreTargets_Impl(result, applications, sets, {}, files);
    }
    // An empty type gives a set without any entity, which is not the same as an entity with an
    // empty type. The sets made here share the one call log of the fixture.
    std::shared_ptr<FakeRestoreVolumeSet> volumeSet(const std::string& uuid, const std::string& type)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, uuid);
        if (!type.empty())
            set->entityXml.push_back(entityXml(type));
        return set;
    }
    // Keeps the order of the targets. A target that is no OracleInstance stays in the list as a
    // null pointer, so tests check for null before they use an entry.
    std::vector<std::shared_ptr<OracleInstance>> instances() const
    {
        std::vector<std::shared_ptr<OracleInstance>> found;
        for (const auto& application : service_.getRestoreTargets())
            found.push_back(std::dynamic_pointer_cast<OracleInstance>(application));
        return found;
    }

    core_testing::TempPlatformRoot root_{"oracle-targets"};
    core_testing::LogCapture log_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    SessionContext session_;
    OracleRestoreService service_{nullptr, &session_};
};

constexpr const char* kOrcl = "<applications><application type=\"Oracle\" name=\"ORCL\" "
                              "ORACLE_HOME=\"C:\\oracle\\home\"/></applications>";

TEST_F(OracleRestoreTargetsTest, ImagesOfTheRequestedApplicationsAreLoadedInFileNameOrder)
{
    // Set before the step runs, since the channel count is taken from the policy options while the
    // images load: numberofchannels#4 gives 4 in both images.
    service_.setPolicyOptions("numberofchannels#4");
    // Sets many fields that the second image leaves at their defaults, so a value carried over
    // from one image to the next would be noticed in the checks on models[1].
    const std::string first = metadataText("ORCL", [](OracleBackupMetadata& m) {
        m.rmanTag = "TAG_A";
        m.userName = "BACKUP";
        m.password = "b4ckup";
        m.instanceName = "ORCL1";
        m.primarySid = "PRIM";
        m.spfilePath = "+DATA/orcl/spfileorcl.ora";
        m.useAsm = true;
        m.isRac = true;
        m.isAsmInstance = true;
        m.bct = true;
        m.incarnation = 3;
        m.recoveryFileDest = "+FRA";
        m.useOmf = true;
    });
    const std::string second = metadataText("ORCL", [](OracleBackupMetadata& m) {
        m.rmanTag = "TAG_B";
        m.setRmanLogLocation("C:\\logs\\b.log");
    });
    // The b file is written before the a file, yet TAG_A is expected first: the order comes from
    // the file names. Only these two belong to ORCL; the other three must neither become images
    // nor make the step fail.
    RestoreService::OpenFiles files = {
        {"b_rman.conf", openFile(second)},
        {"a_rman.conf", openFile(first)},
        {"c_rman.conf", openFile(metadataText("OTHER"))},
        {"d_plain.conf", openFile("not xml at all")},
        {"e_settings.conf", openFile("<settings mode=\"fast\"/>")},
    };
    EXPECT_EQ(initialize(kOrcl, {}, files), 0);

    const auto& images = service_.getImages();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].options->tag, "TAG_A");
    EXPECT_EQ(images[1].options->tag, "TAG_B");
    for (const OracleRestoreImage& image : images) {
        EXPECT_EQ(image.sid, "ORCL");
        EXPECT_EQ(image.options->channelCount, 4);
        EXPECT_EQ(image.options->destination, "");
        EXPECT_FALSE(image.mounted);
        EXPECT_EQ(image.diskgroup, "");
    }
    // Without a log location of its own an image logs below the system drive's tal_tmp\log, created empty with its
    // folder, for the agent alone.
    EXPECT_EQ(images[0].options->rmanLogPath, "C:\\tal_tmp\\log\\ORCL_rman.log");
    // The same log file as the test sees it: C: stands for drives/C below the temporary root.
    const fs::path log = root_.path() / "drives/C/tal_tmp/log/ORCL_rman.log";
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    // owner_all is mode 0700 and the comparison is exact, so a single group or other bit would
    // fail it.
    EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(images[1].options->rmanLogPath, "C:\\logs\\b.log");
    EXPECT_EQ(images[0].options->spfilePath, "+DATA/orcl/spfileorcl.ora");
    // The flag follows each image's own metadata: the second sets nothing about ASM and stays
    // false.
    EXPECT_TRUE(images[0].options->asmDestination);
    EXPECT_FALSE(images[1].options->asmDestination);

    // One model per image and in the same order, so index 0 belongs to TAG_A and index 1 to TAG_B.
    const auto models = instances();
    ASSERT_EQ(models.size(), 2u);
    ASSERT_NE(models[0], nullptr);
    ASSERT_NE(models[1], nullptr);
    EXPECT_EQ(models[0]->getName(), "ORCL");
    EXPECT_EQ(models[0]->getInstanceName(), "ORCL1");
    EXPECT_EQ(models[0]->getPrimaryName(), "PRIM");
    // The metadata's isRac arrives in the model under the name isClustered.
    EXPECT_TRUE(models[0]->isClustered);
    EXPECT_TRUE(models[0]->isAsmInstance);
    // The bct flag turns into text: true reads "enabled", and the second image, which does not set
    // it, reads "disabled".
    EXPECT_EQ(models[0]->getBctStatus(), "enabled");
    EXPECT_EQ(models[0]->incarnation, 3);
    EXPECT_EQ(models[0]->getRecoveryFileDest(), "+FRA");
    EXPECT_TRUE(models[0]->useOmf);
    std::string user, password;
    models[0]->getCredentials(user, password);
    EXPECT_EQ(user, "BACKUP");
    EXPECT_EQ(password, "b4ckup");
    EXPECT_FALSE(models[1]->isClustered);
    EXPECT_EQ(models[1]->getBctStatus(), "disabled");

    // An image of another application is named and skipped; files that are no image metadata are skipped silently.
    EXPECT_NE(log_.text().find("Ignore loading application OTHER, as it does not belong to the list of affected "
                               "applications"),
              std::string::npos)
        << log_.text();
    EXPECT_EQ(log_.text().find("d_plain"), std::string::npos);
    EXPECT_EQ(log_.text().find("e_settings"), std::string::npos);

    // The job's files are the service's now, each back at its start for the steps that read them again.
    ASSERT_EQ(service_.getConfigFiles().size(), files.size());
    for (const auto& [name, stream] : service_.getConfigFiles()) {
        EXPECT_EQ(stream, files.at(name)) << name;
        EXPECT_EQ(stream->tellg(), 0) << name;
        // Reads one byte to show that the stream is usable as well as rewound; a leftover
        // end-of-file or fail flag would make the read fail.
        std::string firstChar(1, '\0');
        EXPECT_TRUE(stream->read(firstChar.data(), 1)) << name;
    }
}

TEST_F(OracleRestoreTargetsTest, LoadResultTellsWhetherAnImageAndAChannelCountWereFound)
{
    // The result is 0 when an image and a channel count were found, -1 when only the count is
    // missing and 1 when there is no image. The count comes from the leading digits: 12abc gives
    // 12, while abc gives 0 and still counts as given, so the result stays 0. Without the key the
    // image gets 1 channel. In the row with result 1, channels is not looked at.
    struct Case {
        const char* name;
        const char* policyOptions;
        const char* sid;
        int result;
        int32_t channels;
    } cases[] = {
        {"channels given", "numberofchannels#6", "ORCL", 0, 6},
        {"leading digits only", "numberofchannels#12abc", "ORCL", 0, 12},
        {"no digits", "numberofchannels#abc", "ORCL", 0, 0},
        {"no channel count", "quorlintype#log", "ORCL", -1, 1},
        {"no image of the request", "numberofchannels#6", "OTHER", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a message from an earlier row cannot satisfy the search below.
        log_.clear();
        OracleRestoreService service(nullptr, &session_);
        service.setPolicyOptions(c.policyOptions);
        // loadOperationOptions is called on its own here, so the files that the restore-prepare
        // step would hand over have to be set first.
        service.setConfigFiles({{"a_rman.conf", openFile(metadataText(c.sid))}});
        EXPECT_EQ(service.loadOperationOptions({"ORCL"}), c.result);
        // Without an image there is no entry 0 to look at, so such a row ends inside this branch.
        if (c.result == 1) {
            EXPECT_TRUE(service.getImages().empty());
            EXPECT_TRUE(service.getRestoreTargets().empty());
            EXPECT_NE(log_.text().find("loadOperationOptions failed to load backup metadata info."), std::string::npos);
            continue;
        }
        ASSERT_EQ(service.getImages().size(), 1u);
        EXPECT_EQ(service.getImages()[0].options->channelCount, c.channels);
    }
}

TEST_F(OracleRestoreTargetsTest, ApplicationsVolumeSetsAndDiskgroupsOfTheRequest)
{
    // The state expected after the step. Rows fill it by position, so moving or inserting a field
    // means changing the rows as well.
    struct Result {
        bool oracle = false;
        bool multiple = false;
        std::string timeZone;
        std::vector<std::string> keptSets;
        size_t images = 0;
        std::set<std::string> diskgroups;
        std::string logged;
    };
    struct Case {
        const char* name;
        std::string applications;
        std::vector<std::pair<std::string, std::string>> sets; // uuid, entity type ("" for none)
        bool withFile;
        std::string request;
        Result expected;
    };
    // Two staging volumes with six entities, of which DATA and FRA count. DATA stands in both
    // volumes and is held once; USERS is a Datafile, LOWER is described as diskgroup in small
    // letters, and the last entity has no name.
    const std::string stagingRequest =
        "<restore-init><hostObjectMetadata><backupHost><applicationsAndVolumesets><volumeSets><volumeSet>"
        "<stagingVolumeGroup>"
        "<stagingVolume><protectableEntities><entity entityDescription=\"Diskgroup\" entityName=\"DATA\"/>"
        "<entity entityDescription=\"Datafile\" entityName=\"USERS\"/></protectableEntities></stagingVolume>"
        "<stagingVolume><protectableEntities><entity entityDescription=\"Diskgroup\" entityName=\"DATA\"/>"
        "<entity entityDescription=\"Diskgroup\" entityName=\"FRA\"/>"
        "<entity entityDescription=\"diskgroup\" entityName=\"LOWER\"/>"
        "<entity entityDescription=\"Diskgroup\"/></protectableEntities></stagingVolume>"
        "</stagingVolumeGroup></volumeSet></volumeSets></applicationsAndVolumesets></backupHost>"
        "</hostObjectMetadata></restore-init>";
    // Applications of other types count towards hasMultipleApplications: ORCL beside a SqlServer
    // DB is already multiple. The type is read in two ways: the request may say ORACLE, while a
    // volume set needs an entity typed exactly Oracle, so one of three sets is kept. An Oracle
    // element without a name is no Oracle work, and then even a fitting volume set and file are
    // left alone.
    const Case cases[] = {
        {"an Oracle and another application",
         "<applications><application type=\"Oracle\" name=\"ORCL\"/><application type=\"SqlServer\" name=\"DB\"/>"
         "</applications>",
         {},
         false,
         "",
         {true, true, "", {}, 0, {}, "NOOP for SqlServer"}},
        {"ORACLE counts, a volume set typed ORACLE is not kept",
         "<applications><application type=\"ORACLE\" name=\"ORCL\"/></applications>",
         {{"ORCL_upper", "ORACLE"}, {"ORCL", "Oracle"}, {"ORCL_none", ""}},
         false,
         "",
         {true, false, "", {"ORCL"}, 0, {}, "Failed to find OracleHome for appname ORCL"}},
        {"an Oracle element without a name",
         "<applications><application type=\"Oracle\"/></applications>",
         {{"ORCL", "Oracle"}},
         true,
         "",
         {false, false, "", {}, 0, {}, "Failed to find appname for apptype Oracle"}},
        {"an empty DBTimeZone keeps the earlier value",
         "<applications><application type=\"Oracle\" name=\"ORCL\" DBTimeZone=\"+02:00\"/>"
         "<application type=\"Oracle\" name=\"TEST\" DBTimeZone=\"\"/></applications>",
         {},
         false,
         "",
         {true, true, "+02:00", {}, 0, {}, "DB timezone is +02:00"}},
        {"a diskgroup of two staging volumes is held once",
         kOrcl,
         {},
         false,
         stagingRequest,
         {true, false, "", {}, 0, {"DATA", "FRA"}, "getDiskgroup=FRA"}},
        {"no Oracle volume set and no file loads nothing",
         kOrcl,
         {{"ORCL", "SqlServer"}},
         false,
         "",
         {true, false, "", {}, 0, {}, "ManagedEntity type SqlServer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // A fresh service for each row, so that kept sets, the time zone or diskgroups of an
        // earlier row cannot show up in this one.
        OracleRestoreService service(nullptr, &session_);
        // Has to come before the step, which reads the diskgroups from this request. Rows without
        // a request pass empty text, and the step still returns 0.
        service.setBackupMetadata(c.request);
        RestoreService::VolumeSetList sets;
        for (const auto& [uuid, type] : c.sets)
            sets.push_back(volumeSet(uuid, type));
        RestoreService::OpenFiles files;
        if (c.withFile)
            files["a_rman.conf"] = openFile(metadataText("ORCL"));
        ExecutionResult result;
        EXPECT_EQ(service.initializeRestoreTargets_Impl(result, c.applications, sets, {}, files), 0);
        EXPECT_EQ(service.hasOracleApplications(), c.expected.oracle);
        EXPECT_EQ(service.hasMultipleApplications(), c.expected.multiple);
        EXPECT_EQ(service.getDbTimeZone(), c.expected.timeZone);
        // Collects the ids so that one comparison covers both which sets were kept and how many.
        std::vector<std::string> kept;
        for (const auto& set : service.getVolumeSets())
            kept.push_back(set->getUuid());
        EXPECT_EQ(kept, c.expected.keptSets);
        EXPECT_EQ(service.getImages().size(), c.expected.images);
        // An image and its model are made together, so one expected number serves for both.
        EXPECT_EQ(service.getRestoreTargets().size(), c.expected.images);
        EXPECT_EQ(service.getDiskgroups(), c.expected.diskgroups);
        // Without an Oracle application nothing of the job is taken.
        EXPECT_EQ(service.getConfigFiles().size(), c.expected.oracle ? files.size() : 0u);
        if (!c.expected.logged.empty())
            EXPECT_NE(log_.text().find(c.expected.logged), std::string::npos) << log_.text();
    }
}

TEST_F(OracleRestoreTargetsTest, DiskgroupsNeedARequest)
{
    // With no request set the call returns 1. A request that merely has no staging volumes is no
    // error: it gives 0 and an empty set.
    EXPECT_EQ(service_.getDiskgroup(), 1);
    service_.setBackupMetadata("<restore-init/>");
    EXPECT_EQ(service_.getDiskgroup(), 0);
    EXPECT_TRUE(service_.getDiskgroups().empty());
}

} // namespace
