// Phase 3 of a restore job as the appliance sees it: the volume sets and parameters taken from the backup's
// metadata, the configuration files that follow restore-init, the restore-init reply, and restore-prepare.
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/model/restore_volume_set_impl.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using restore_testing::parsed;
using restore_testing::restoreInit;

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using restore_testing::TestRestoreController;
using services_testing::TestConnector;
using services_testing::TestRestoreService;

// The smallest live group these tests use. Together with the staging group it makes a set that the
// state accepts; a volumeSet element with neither group, like "broken" in the first test, gives no
// set.
const std::string kLiveGroup = "<liveVolumeGroup><liveVolume uuid=\"lv\"><logicalVolume volName=\"L\"/></liveVolume>"
                               "</liveVolumeGroup>";
const std::string kStagingGroup = "<stagingVolumeGroup><stagingVolume uuid=\"sv\"><protectableEntities/>"
                                  "<logicalVolume volName=\"S\"/></stagingVolume></stagingVolumeGroup>";

// Builds a set that survives parsing. Its uuid comes back as the set's name, so volumeSet("vs1")
// shows up as "vs1" in setNames().
std::string volumeSet(const std::string& uuid)
{
    return "<volumeSet uuid=\"" + uuid + "\">" + kLiveGroup + kStagingGroup + "</volumeSet>";
}

// The argument goes in verbatim, so a caller can place several applicationsAndVolumesets groups,
// or applications without any set, side by side under one backupHost.
std::string metadata(const std::string& backupHost)
{
    return "<hostObjectMetadata><backupHost>" + backupHost + "</backupHost></hostObjectMetadata>";
}

// Announces one configuration file inside restore-init. A checksum of 0 means that none was given:
// b.xml is announced with 0 below and is accepted whatever its content. A length of 0 announces a
// file that is skipped.
std::string sending(const std::string& name, size_t length, uint32_t checksum, int index)
{
    return "<sending filename=\"" + name + "\" length=\"" + std::to_string(length) + "\" filechecksum=\"" +
           std::to_string(checksum) + "\" fileindex=\"" + std::to_string(index) + "\"/>";
}

// Uses the production checksum, so the tests that announce its result prove that content is
// compared, not that the algorithm is right; fixed values pin that in a test of their own.
uint32_t checksumOf(const std::string& content)
{
    return InitVolumeSets::computeFileChecksum(reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

// Reads from the stream's current position, not from its start, and leaves it at the end.
// Comparing the result with the whole content therefore also proves that nobody had read from the
// stream before.
std::string readAll(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode keeps line ends and control bytes as they are on disk. A file that cannot be opened
// gives an empty string rather than an error, so a comparison with non-empty content also covers
// existence.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return readAll(in);
}

// The real state, with the configuration files of the request on their way right before it reads them (the
// session would otherwise take them as messages for nobody while the earlier phases run).
class FilesFollowTheRequest : public InitVolumeSets {
public:
    // Keeps a reference to the link, which has to outlive this state, and takes over the file
    // contents.
    FilesFollowTheRequest(RestoreController& job, ApplianceLink& link, std::vector<std::string> files)
        : InitVolumeSets(job), link_(link), files_(std::move(files))
    {}

protected:
    // Sends the files from inside the phase and then lets the real method receive them. Sending
    // has to come first, because the base call is what reads them from the session.
    int initVolSets() override
    {
        for (const std::string& file : files_)
            link_.send(file);
        return InitVolumeSets::initVolSets();
    }

private:
    ApplianceLink& link_;
    // Contents in the order they arrive, which is the order of the announced indices and not that
    // of the sending elements.
    std::vector<std::string> files_;
};

// A case runs in up to three steps: startJob() brings a job to its restore-init reply, prepare()
// sends the next request and runs the job to its end, and fresh() makes room for another job. What
// a case checks on the controller, its open files or its volume sets has to be read before
// fresh().
class InitVolumeSetsTest : public restore_testing::RestoreJobTest {
protected:
    // Starts a job with the real phase 3 (the others scripted) and runs it until it answers restore-init; the
    // reply.
    std::string startJob(const std::string& request, std::vector<std::string> files = {},
                         std::vector<ServiceProvider*> providers = {})
    {
        // The providers are plain pointers: the connectors stay with the test, which keeps them as
        // locals while the job uses them.
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::move(providers));
        TestRestoreController& job = *controller_;
        job.realStates = {"InitVolumeSets"};
        // EXPECT and not ASSERT, since a fatal assertion of the test library can only be used in a
        // function that returns void.
        EXPECT_EQ(0, job.init(request));
        // The swap sits between init() and start(): the replacement has to be in place before the
        // phases run, or the configuration files would not be sent.
        job.initVolumeSets_ = std::make_unique<FilesFollowTheRequest>(job, *link_, std::move(files));
        EXPECT_EQ(0, job.start());
        // The raw text is returned, so a test can parse it or check its well-formedness as sent.
        return link_->nextReply();
    }
    // Belongs to the job of the latest startJob(); the reference must not be kept across fresh().
    InitVolumeSets& state() { return *job().initVolumeSets_; }
    // Answers restore-init with the request and runs the job to its end.
    void prepare(const std::string& request) { sendAndEnd(request); }
};

// The sets of all groups are collected in document order, and the set without content is left out.
// The mode comes from the first group in the first case, although the second says inband. In the
// second case the group says outofband but holds no sets, and the job stays in band; its
// applications become the sets instead, without the VMBackup one.
TEST_F(InitVolumeSetsTest, TheMetadataGivesTheSetsTheModeAndEveryServiceItsParameters)
{
    struct Case {
        const char* name;
        std::string backupHost;
        // Expected of the job and of both services alike.
        int32_t mode;
        std::vector<std::string> sets;
        // Taken from the group's persistentsnapshotsetid; empty when the metadata has none.
        std::string snapshotSetId;
    } cases[] = {
        {"two groups, only the first out of band",
         "<applicationsAndVolumesets datamovementmode=\"outofband\" persistentsnapshotsetid=\"{snap-1}\">"
         "<volumeSets>" +
             volumeSet("vs1") + "<volumeSet uuid=\"broken\"/>" + volumeSet("vs2") +
             "</volumeSets><applications><application name=\"A\"/></applications></applicationsAndVolumesets>"
             "<applicationsAndVolumesets datamovementmode=\"inband\"><volumeSets>" +
             volumeSet("vs3") + "</volumeSets></applicationsAndVolumesets>",
         RestoreController::OutOfBand,
         {"vs1", "vs2", "vs3"},
         "{snap-1}"},
        {"applications without volume sets",
         "<applicationsAndVolumesets datamovementmode=\"outofband\"/>"
         "<applications><application name=\"db1\" type=\"SQLServer\"><logicalVolume uniqueId=\"v1\" volName=\"E:\">"
         "<hostObject uniqueId=\"lun1\" volumeStartOffset=\"1048576\" volumeLength=\"1073741824\"/></logicalVolume>"
         "</application><application name=\"vm\" type=\"VMBackup\"><logicalVolume uniqueId=\"v2\"/></application>"
         "<application name=\"fs\" type=\"FileSystem\"><logicalVolume uniqueId=\"v3\"/></application>"
         "</applications>",
         RestoreController::InBand,
         {"db1", "fs"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector first;
        TestConnector second;
        const std::string request = restoreInit("opname=\"mount\"", metadata(c.backupHost));
        // Two connectors, to show that the parameters reach the services of both and not just
        // those of the first.
        const std::unique_ptr<XmlCommand> reply = parsed(startJob(request, {}, {&first, &second}));
        EXPECT_EQ("restore-init", reply->name);
        EXPECT_EQ("OK", reply->getAttribute("value"));
        EXPECT_EQ(c.mode, job().getDataMovementMode());
        EXPECT_EQ(c.sets, setNames());
        for (TestConnector* connector : {&first, &second}) {
            RestoreService& service = *connector->restoreServices().at(0);
            EXPECT_EQ(c.mode, service.getDataMovementMode());
            // The service holds the request exactly as it was sent, not a version written again
            // from the parsed tree.
            EXPECT_EQ(request, service.getRequestText());
            EXPECT_EQ(c.snapshotSetId, service.getPersistentSnapshotSetId());
        }
        fresh();
    }
}

// Calls the static conversion directly, without a job. Logical volumes come out in reverse order,
// B before A, and the last hostObject of a volume wins. Its three values are joined into the new
// unique id: U, S and L give "U:S:L", and a missing length leaves "U2:S2:" with its closing colon.
// The application's name becomes the uuid of both the set and its staging volume.
TEST_F(InitVolumeSetsTest, AnApplicationBecomesOneVolumeSetOfItsLogicalVolumes)
{
    struct Case {
        const char* name;
        std::string application;
        // -1 means that the application gives no set: an excluded type, no type, no logical
        // volume, or an element that is not named application.
        int code;
        // Empty where the conversion is refused, because the output text then has to stay
        // untouched.
        std::string volumeSet;
    } cases[] = {
        {"VMBackup", "<application name=\"a\" type=\"VMBackup\"><logicalVolume uniqueId=\"v\"/></application>", -1, ""},
        {"Generic", "<application name=\"a\" type=\"Generic\"><logicalVolume uniqueId=\"v\"/></application>", -1, ""},
        {"no logical volume", "<application name=\"a\" type=\"SQLServer\"><other/></application>", -1, ""},
        {"no type", "<application name=\"a\"><logicalVolume uniqueId=\"v\"/></application>", -1, ""},
        {"not an application", "<app name=\"a\" type=\"SQLServer\"><logicalVolume uniqueId=\"v\"/></app>", -1, ""},
        {"A then B, the last host object of each",
         "<application name=\"db\" type=\"SQLServer\">"
         "<logicalVolume uniqueId=\"A\" volName=\"E:\" mountPoint=\"E:\\\" fsType=\"NTFS\" isLVM=\"false\" "
         "vgName=\"g\" mountOptions=\"o\" blockSize=\"4096\"><hostObject uniqueId=\"old\" volumeStartOffset=\"0\" "
         "volumeLength=\"1\" pvUuid=\"p0\"/><hostObject uniqueId=\"U\" volumeStartOffset=\"S\" volumeLength=\"L\" "
         "pvUuid=\"p\"/></logicalVolume>"
         "<logicalVolume uniqueId=\"B\" volName=\"F:\"><hostObject uniqueId=\"U2\" volumeStartOffset=\"S2\"/>"
         "</logicalVolume></application>",
         0,
         "<volumeSet uuid=\"db\"><liveVolumeGroup>"
         "<liveVolume uuid=\"B\"><logicalVolume blockSize=\"\" fsType=\"\" isLVM=\"\" mountOptions=\"\" "
         "mountPoint=\"\" uniqueId=\"U2:S2:\" vgName=\"\" volName=\"F:\"><hostObject pvUuid=\"\" uniqueId=\"U2\" "
         "volumeLength=\"\" volumeStartOffset=\"S2\"/></logicalVolume></liveVolume>"
         "<liveVolume uuid=\"A\"><logicalVolume blockSize=\"4096\" fsType=\"NTFS\" isLVM=\"false\" "
         "mountOptions=\"o\" mountPoint=\"E:\\\" uniqueId=\"U:S:L\" vgName=\"g\" volName=\"E:\"><hostObject "
         "pvUuid=\"p\" uniqueId=\"U\" volumeLength=\"L\" volumeStartOffset=\"S\"/></logicalVolume></liveVolume>"
         "</liveVolumeGroup><stagingVolumeGroup><stagingVolume uuid=\"db\"><protectableEntities>"
         "<entity entityName=\"db\" entityType=\"SQLServer\"/><entity entityName=\"db\" entityType=\"vssvolume\"/>"
         "</protectableEntities></stagingVolume></stagingVolumeGroup></volumeSet>"},
        {"no host object: no unique id",
         "<application name=\"fs\" type=\"FileSystem\"><logicalVolume uniqueId=\"A\" volName=\"E:\"/></application>", 0,
         "<volumeSet uuid=\"fs\"><liveVolumeGroup><liveVolume uuid=\"A\"><logicalVolume blockSize=\"\" fsType=\"\" "
         "isLVM=\"\" mountOptions=\"\" mountPoint=\"\" vgName=\"\" volName=\"E:\"/></liveVolume></liveVolumeGroup>"
         "<stagingVolumeGroup><stagingVolume uuid=\"fs\"><protectableEntities><entity entityName=\"fs\" "
         "entityType=\"FileSystem\"/><entity entityName=\"fs\" entityType=\"vssvolume\"/></protectableEntities>"
         "</stagingVolume></stagingVolumeGroup></volumeSet>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<XmlCommand> application = parsed(c.application);
        // Declared inside the loop so that it starts empty; otherwise a refused case could show
        // the text of the case before.
        std::string text;
        EXPECT_EQ(c.code, InitVolumeSets::convertApplicationToVolumeSet(application.get(), text));
        // The expected XML is parsed and written again, which brings it to the writer's own form.
        // The literals above can then be laid out freely, while the order of volumes still counts.
        EXPECT_EQ(c.volumeSet.empty() ? "" : parsed(c.volumeSet)->toXml(true), text);
    }
}

// Literal results, independent of checksumOf(). Without them a change of the algorithm would go
// unnoticed here, because the other tests announce whatever the production code computes. One
// input fills four bytes and the other falls one short, which covers the zero extension.
TEST_F(InitVolumeSetsTest, TheChecksumIsTheBackupsOverTheZeroExtendedContent)
{
    EXPECT_EQ(0xC52562C4u, checksumOf("abc"));
    EXPECT_EQ(0xB6AFC6C4u, checksumOf("abcd"));
}

// Files are received in index order and each is checked for length, then checksum. The two empty
// announcements of the first case share index 3, and one has no name, yet neither causes a
// refusal: a length of 0 takes them out before the other rules apply.
TEST_F(InitVolumeSetsTest, ConfigurationFilesAreCheckedAndKeptOpenInTheJobsFolder)
{
    // A line end, a control byte and a byte above 0x7F: a text conversion or a signed-character
    // slip on the way to disk would change the content or its checksum.
    const std::string config = "<config>\n\x01\xff binary tail\n</config>";
    const std::string other = "second file";
    // The odd numbers sit right at the limits. Index 4294967298 is 2^32 + 2, so cut to 32 bits it
    // would pass as index 2, the very next file. Length 9223372036854775808 is 2^63, one more than
    // a signed 64-bit number can hold. Indices 1 and 3 leave a gap at 2, which fails after a.xml
    // has already been received.
    struct Case {
        const char* name;
        std::string announced;
        // Listed by index: in the first case config goes first because a.xml has index 1, although
        // b.xml is announced before it.
        std::vector<std::string> sent;
        int code;
        // Names still open after the reply. A file that passed its checks before a later one
        // failed stays in the list, as a.xml does with indices 1 and 3; a file that fails its own
        // check does not.
        std::set<std::string> open;
    } cases[] = {
        {"two good files, one without checksum, and two empty ones that do not count",
         sending("b.xml", other.size(), 0, 2) + sending("a.xml", config.size(), checksumOf(config), 1) +
             sending("empty.xml", 0, 0, 3) + sending("", 0, 0, 3),
         {config, other},
         0,
         {"a.xml", "b.xml"}},
        {"indices 1 and 3",
         sending("a.xml", config.size(), 0, 1) + sending("c.xml", 3, 0, 3),
         {config},
         5033,
         {"a.xml"}},
        {"without index", "<sending filename=\"a.xml\" length=\"3\"/>", {"abc"}, 5033, {}},
        // Refused before anything is received: the good file announced first is not read either.
        {"a second file of one index", sending("a.xml", 3, 0, 1) + sending("x.xml", 5, 0, 1), {"abc", "xxxxx"}, 5033,
         {}},
        {"a file without a name", sending("a.xml", 3, 0, 1) + sending("", 4, 0, 2), {"abc", "xxxx"}, 5033, {}},
        {"an index beyond 32 bits",
         sending("a.xml", config.size(), 0, 1) + "<sending filename=\"b.xml\" length=\"3\" fileindex=\"4294967298\"/>",
         {config, "abc"},
         5033,
         {}},
        {"an index that is no number", "<sending filename=\"a.xml\" length=\"3\" fileindex=\"one\"/>", {"abc"}, 5033,
         {}},
        {"a length beyond 63 bits",
         "<sending filename=\"a.xml\" length=\"9223372036854775808\" fileindex=\"1\"/>", {"abc"}, 5033, {}},
        {"a negative length", "<sending filename=\"a.xml\" length=\"-3\" fileindex=\"1\"/>", {"abc"}, 5033, {}},
        {"length mismatch", sending("a.xml", config.size() + 1, 0, 1), {config}, 5034, {}},
        {"checksum mismatch", sending("a.xml", config.size(), checksumOf(config) + 1, 1), {config}, 5035, {}},
        {"a name that leaves the folder", sending("..\\escape.xml", 3, 0, 1), {"abc"}, 5191, {}},
        {"a name with a folder", sending("sub\\a.xml", 3, 0, 1), {"abc"}, 5191, {}},
    };
    // Has no entry for 0, so it may be consulted for failures alone; at() throws for a code that
    // is missing here.
    const std::map<int, std::string> texts = {
        {5033, "Talvoro Connector: Failed to receive backup metadata configuration file"},
        {5034, "Talvoro Connector: Backup metadata configuration file size mismatched"},
        {5035, "Talvoro Connector: Backup metadata configuration file checksum mismatched"},
        {5191, "Talvoro Connector: Failed to create configuration file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<XmlCommand> reply =
            parsed(startJob(restoreInit("opname=\"mount\"", c.announced), c.sent));
        EXPECT_EQ(c.code == 0 ? "OK" : "failed", reply->getAttribute("value"));
        if (c.code != 0) {
            EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
            EXPECT_EQ(texts.at(c.code), reply->getAttribute("message"));
            // The job ends with the reply.
            ASSERT_TRUE(jobEnded());
            // The job ends with 1 whatever error code the reply carried, unlike a failure in
            // restore-prepare, where the job ends with the reply's code.
            EXPECT_EQ(std::vector<int>{1}, job().quits);
        }
        // A mount that was refused leaves no saved restore-init: no remount can come of it.
        EXPECT_EQ(c.code == 0, fs::exists(tmpData() / "Image_7_restore-init"));
        std::set<std::string> open;
        for (const auto& [name, stream] : job().getOpenFiles()) {
            open.insert(name);
            // Open at its start, and the same bytes as on disk while the mount goes on.
            const std::string sent = name == "b.xml" ? other : c.sent[0];
            // This consumes the stream, so it can be done once per job; a second read would give
            // an empty string.
            EXPECT_EQ(sent, readAll(*stream)) << name;
            if (c.code == 0)
                EXPECT_EQ(sent, readFile(tmpData() / "Job_7" / name)) << name;
        }
        EXPECT_EQ(c.open, open);
        // A refused mount takes its job's folder away with its saved requests: only a remount would read it.
        if (c.code != 0)
            EXPECT_FALSE(fs::exists(tmpData() / "Job_7"));
        // Nothing of a refused name lands anywhere.
        if (c.code == 5191) {
            EXPECT_FALSE(fs::exists(tmpData().parent_path() / "escape.xml"));
        }
        fresh();
        std::error_code ignored;
        // Clears the disk between cases. A restore-init saved by the good case could otherwise be
        // taken for one left by a refused mount. The overload with an error code does not throw.
        fs::remove_all(tmpData(), ignored);
    }
}

// Two jobs share the folder: the first receives and stores the files, the second stands for the
// same mount after a restart and has to find them on disk.
TEST_F(InitVolumeSetsTest, AfterARebootTheCopiesOnDiskAreReopenedAndAMissingOneIsSkipped)
{
    // Announces a.xml with 3 bytes and their checksum. The remount later finds 7 bytes, "abcmore",
    // and still accepts them, which shows that neither value is compared again.
    const std::string announced = sending("a.xml", 3, checksumOf("abc"), 1) + sending("b.xml", 4, 0, 2);
    const std::unique_ptr<XmlCommand> first =
        parsed(startJob(restoreInit("opname=\"mount\"", announced), {"abc", "defg"}));
    ASSERT_EQ("OK", first->getAttribute("value"));
    // Read before fresh(), because the content is written back afterwards as what the disk kept.
    const std::string kept = readFile(tmpData() / "Job_7" / "a.xml");
    ASSERT_EQ("defg", readFile(tmpData() / "Job_7" / "b.xml"));
    // The host restarts: its disk keeps a.xml (the copy on disk is taken as it is, whatever was announced); b.xml
    // is gone.
    fresh();
    fs::create_directories(tmpData() / "Job_7");
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the next job opens the file.
    std::ofstream(tmpData() / "Job_7" / "a.xml", std::ios::binary) << kept << "more";

    // Started after the first job, so what it captures belongs to the remount.
    core_testing::LogCapture log;
    // No contents are passed: nothing arrives from the appliance, and the open file can only come
    // from disk.
    const std::unique_ptr<XmlCommand> reply =
        parsed(startJob(restoreInit("opname=\"mount\" rebootRemount=\"true\"", announced)));
    EXPECT_EQ("OK", reply->getAttribute("value"));
    ASSERT_EQ(1u, job().getOpenFiles().size());
    EXPECT_EQ("abcmore", readAll(*job().getOpenFiles().at("a.xml")));
    EXPECT_NE(std::string::npos, log.text().find("Failed loading temp configuration file b.xml"));
    // Nothing follows the one reply that was read: the missing b.xml is logged on the host and not
    // reported in a second message.
    EXPECT_EQ("(none)", link_->sentSinceLastRead());
}

// The services prepare applications when two conditions meet: the operation is a mount and the
// provisioning options are not empty. A restore with the same options, or a mount with an empty
// element, answers OK without calling them. A service's failure code becomes the reply's error
// code.
TEST_F(InitVolumeSetsTest, AMountPreparesItsApplicationsWithTheOpenFiles)
{
    const std::string backupHost = "<applicationsAndVolumesets><volumeSets>" + volumeSet("vs1") +
                                   "</volumeSets><applications><application name=\"db\"/></applications>"
                                   "</applicationsAndVolumesets>";
    struct Case {
        const char* name;
        std::string attributes;
        std::string options;
        // 0 leaves the service's scripted result alone.
        int serviceCode;
        // Whether the step was reached, not whether it succeeded: it is true for the failing
        // service too.
        bool prepared;
        int code;
    } cases[] = {
        {"mount with provisioning options", "opname=\"mount\"", "<a>b</a>", 0, true, 0},
        {"a service that fails", "opname=\"mount\"", "<a>b</a>", 5080, true, 5080},
        {"mount with empty provisioning options", "opname=\"mount\"", "", 0, false, 0},
        {"restore", "opname=\"restore\"", "<a>b</a>", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        // The callback has to be registered before the job starts, so that the code is set by the
        // time the service's step runs.
        connector.onRestoreService([&](TestRestoreService& service, int) {
            if (c.serviceCode != 0)
                service.setCode("prepareApplicationsForMount", c.serviceCode);
        });
        const std::string request =
            restoreInit(c.attributes, "<provisioning-options>" + c.options + "</provisioning-options>" +
                                          metadata(backupHost) + sending("a.xml", 3, 0, 1));
        const std::unique_ptr<XmlCommand> reply = parsed(startJob(request, {"abc"}, {&connector}));
        TestRestoreService& service = *connector.restoreServices().at(0);
        EXPECT_EQ(c.code == 0 ? "OK" : "failed", reply->getAttribute("value"));
        EXPECT_EQ(c.code == 0 ? "" : std::to_string(c.code), reply->getAttribute("errorcode"));
        // With preparation skipped the service has no steps at all, so an unexpected call of
        // another step would fail here as well.
        EXPECT_EQ(c.prepared, !service.steps().empty());
        if (c.prepared && c.code == 0) {
            // The file announced in the request reaches the service by name, which requires the
            // files to be received before the applications are prepared.
            EXPECT_EQ(std::vector<std::string>{"a.xml"}, service.mountConfigFileNames);
            EXPECT_EQ(parsed("<applications><application name=\"db\"/></applications>")->toXml(true),
                      service.lastApplications);
        }
        fresh();
        std::error_code ignored;
        fs::remove_all(tmpData(), ignored);
    }
}

// Error code and error text have different sources: the code comes from the failed file check, the
// errormessage attribute from the service. Warnings and events of the service travel in the same
// reply, even though the service was not what failed.
TEST_F(InitVolumeSetsTest, TheReplyCarriesWarningsEventsAndOnFailureTheErrorAndIsWellFormed)
{
    TestConnector connector;
    connector.onRestoreService([](TestRestoreService& service, int) {
        // Quotes, angle brackets and an ampersand are the characters that break an attribute when
        // they are not escaped.
        service.setWarningMsg("a \"quoted\" <warning> & more");
        service.addEvent(AgentEvent{3, 101, "the service's event"});
        service.setErrorMsg("the service's error");
    });
    // Five bytes are announced and three arrive, which gives 5034.
    const std::string text =
        startJob(restoreInit("opname=\"mount\"", sending("a.xml", 5, 0, 1)), {"abc"}, {&connector});
    const std::unique_ptr<XmlCommand> reply = parsed(text);
    EXPECT_EQ("restore-init", reply->name);
    EXPECT_EQ("failed", reply->getAttribute("value"));
    EXPECT_EQ("5034", reply->getAttribute("errorcode"));
    EXPECT_EQ("the service's error", reply->getAttribute("errormessage"));
    EXPECT_EQ("a \"quoted\" <warning> & more", reply->getAttribute("warningmessage"));
    ASSERT_NE(nullptr, reply->findChild("events"));
    ASSERT_NE(nullptr, reply->findChild("events")->findChild("event"));
    const fs::path saved = tmpData() / "reply.xml";
    // The refused mount may have left no folder, and an output stream does not create one.
    fs::create_directories(tmpData());
    std::ofstream(saved, std::ios::binary) << text;
    // Well-formedness is judged by xmllint, independently of the project's own parser, which reads
    // the replies elsewhere. The tool has to be installed on the test host: a non-zero result also
    // comes when the shell cannot find it.
    EXPECT_EQ(0, std::system(("xmllint --noout '" + saved.string() + "'").c_str())) << text;

    // A good reply without events carries neither an events child nor the error attributes.
    fresh();
    const std::unique_ptr<XmlCommand> good = parsed(startJob(restoreInit("opname=\"mount\"")));
    EXPECT_EQ("OK", good->getAttribute("value"));
    EXPECT_EQ(nullptr, good->findChild("events"));
    // getAttribute() gives an empty string for the error code of a good reply, so it cannot tell a
    // missing attribute from an empty one; this asks whether it was written at all.
    EXPECT_FALSE(good->isAttributeWritten("errorcode"));
    EXPECT_FALSE(good->isAttributeWritten("message"));
}

// Bad entries are logged and passed over, and the rest of the request still counts. The mapping
// without hostBackupObjectId leaves no trace of m3, and the unknown element between the host ports
// costs just itself. A NAS share whose id matches no set does not fail the job either.
TEST_F(InitVolumeSetsTest, RestorePrepareGivesTheJobItsMappingsPortsAndOptions)
{
    const std::string backupHost =
        "<applicationsAndVolumesets><volumeSets>" + volumeSet("vs1") + "</volumeSets></applicationsAndVolumesets>";
    ASSERT_EQ("OK", parsed(startJob(restoreInit("opname=\"mount\"", metadata(backupHost))))->getAttribute("value"));
    // Starts after restore-init, so the log checks below see restore-prepare alone.
    core_testing::LogCapture log;
    prepare("<restore-prepare><hostObject2zorObject2retoreObjectMappings>"
            "<objectMapping hostBackupObjectId=\"b1\" index=\"0\" restoeObjectId=\"m1\" restoeObjectLocalId=\"l1\" "
            "objectScsiId=\"s1\" isbootdisk=\"yes\" restoreObjectPciSlotNumber=\"7\"/>"
            "<objectMapping hostBackupObjectId=\"b2\" restoeObjectId=\"m1\" restoeObjectLocalId=\"l2\"/>"
            "<objectMapping restoeObjectId=\"m3\" restoeObjectLocalId=\"l3\"/>"
            "</hostObject2zorObject2retoreObjectMappings>"
            "<restore-options><option name=\"x\" value=\"y\"/></restore-options>"
            "<hostSanPorts><HBAPort wwpn=\"hp\" wwnn=\"hn\"/><Unknown/><IscsiAdapter initiatorName=\"iqn.h\"/>"
            "</hostSanPorts><mevSanPorts><HBAPort wwnn=\"only-node\"/><HBAPort wwpn=\"mp\" wwnn=\"mn\"/>"
            "</mevSanPorts><nas-share servername=\"srv\" sharepath=\"/s\" type=\"nfs\" id=\"no-such-set\" "
            "password=\"NasSecret9\"/></restore-prepare>");
    // The remaining phases are scripted, so a good restore-prepare carries the job through to its
    // end.
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    EXPECT_EQ("restore-prepare", job().getCurrentRequestName());
    ASSERT_EQ(2u, job().getDiskMaps().size());
    const DiskMapDetails& first = job().getDiskMaps()[0];
    EXPECT_EQ("b1", first.getBackedUpId());
    EXPECT_EQ("0", first.getDiskIndex());
    EXPECT_EQ("m1", first.getMappedLunId());
    EXPECT_EQ("s1", first.getScsiId());
    EXPECT_EQ("7", first.getPciSlotNumber());
    // "yes" counts as a boot disk, as "true" does in a later test; a missing attribute means no.
    EXPECT_TRUE(first.isBootDisk());
    EXPECT_EQ("b2", job().getDiskMaps()[1].getBackedUpId());
    EXPECT_FALSE(job().getDiskMaps()[1].isBootDisk());
    // Both disk maps point at m1, but the object mapping keeps the first local id: l1 stays and l2
    // does not replace it.
    EXPECT_EQ((ObjectMappings{{"m1", "l1"}}), job().getObjectMappings());
    EXPECT_NE(std::string::npos, log.text().find("Invalid object mapping found. Continuing with the next mapping"));
    EXPECT_EQ(parsed("<restore-options><option name=\"x\" value=\"y\"/></restore-options>")->toXml(true),
              job().getRestoreOptions());
    ASSERT_EQ(2u, job().getHostSanPorts().size());
    EXPECT_EQ("hp", job().getHostSanPorts()[0].getPortName());
    // An iSCSI adapter has no wwpn; its initiator name serves as the port name.
    EXPECT_EQ("iqn.h", job().getHostSanPorts()[1].getPortName());
    EXPECT_NE(std::string::npos, log.text().find("InitVolumeSets: Failed to parse host sanport"));
    std::vector<std::string> appliancePorts;
    for (const SanPortDetails& port : job().getApplianceSanPorts())
        appliancePorts.push_back(port.getNodeName() + "/" + port.getPortName());
    // Node name before port name. A port with just a node name is kept with an empty port name,
    // hence "only-node/".
    EXPECT_EQ((std::vector<std::string>{"only-node/", "mn/mp"}), appliancePorts);
    // The received request is logged, its secrets masked.
    EXPECT_NE(std::string::npos, log.text().find("InitVolumeSets: Received MEVEngine response : "));
    // The password stands in the request's nas-share element, so the check above, that the request
    // was logged, is what gives this absence its meaning.
    EXPECT_EQ(std::string::npos, log.text().find("NasSecret9"));
    // The next state answers restore-prepare.
    EXPECT_EQ(std::string::npos, log.text().find("Sending XML response to MEV engine: <restore-prepare"));
}

// All failures answer under the name restore-prepare, even when another request came in. The job's
// end code equals the reply's error code.
TEST_F(InitVolumeSetsTest, RestorePrepareFailuresAreAnsweredAndEndTheJob)
{
    // The set has to exist for the NAS case: with id "vs1" the share is matched to it and fails,
    // while an unknown id is passed over.
    const std::string withSet =
        "<applicationsAndVolumesets><volumeSets>" + volumeSet("vs1") + "</volumeSets></applicationsAndVolumesets>";
    struct Case {
        const char* name;
        std::string prepare;
        int code;
        const char* message;
    } cases[] = {
        {"another request", "<restore-mount/>", 5027,
         "Talvoro Connector: Encountered malformed restore-prepare command"},
        {"not XML", "restore-prepare", 5027, "Talvoro Connector: Encountered malformed restore-prepare command"},
        {"a NAS share of a set",
         "<restore-prepare><nas-share servername=\"srv\" sharepath=\"/s\" type=\"nfs\" id=\"vs1\"/></restore-prepare>",
         1, "Unclassified error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ("OK", parsed(startJob(restoreInit("opname=\"mount\"", metadata(withSet))))->getAttribute("value"));
        prepare(c.prepare);
        // prepare() has already run the job to its end; the failure reply is still waiting on the
        // link.
        const std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
        EXPECT_EQ("restore-prepare", reply->name);
        EXPECT_EQ("failed", reply->getAttribute("value"));
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        EXPECT_EQ(c.message, reply->getAttribute("message"));
        EXPECT_EQ(std::vector<int>{c.code}, job().quits);
        fresh();
    }
}

// Without volume sets in the metadata, the job asks the services for the volumes found on the
// mapped LUNs and makes one set per record, numbered from 0 in record order: E:, F: and G: become
// generic_volume_0 to generic_volume_2. The lookup needs the mappings, so this happens after
// restore-prepare and not during restore-init.
TEST_F(InitVolumeSetsTest, WithoutSetsTheVolumesOnTheMappedLunsMakeGenericSets)
{
    struct Case {
        const char* name;
        int serviceCode;
        std::vector<std::string> sets;
        int code;
    } cases[] = {
        {"three records", 0, {"generic_volume_0", "generic_volume_1", "generic_volume_2"}, 0},
        {"the service fails", 5061, {}, 5061},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        // A second service that converts nothing, to show that its presence neither fails the job
        // nor adds groups to the sets.
        TestConnector base;
        connector.onRestoreService([&](TestRestoreService& service, int) {
            // Makes this service turn the records into volume groups.
            service.genericGroups = true;
            for (const char* volume : {"E:", "F:", "G:"})
                service.mappedLunRecords.push_back(std::string("<logicalVolume volName=\"") + volume + "\"/>");
            if (c.serviceCode != 0)
                service.setCode("getFsMetadataFromMappedLuns", c.serviceCode);
        });
        ASSERT_EQ("OK",
                  parsed(startJob(restoreInit("opname=\"mount\""), {}, {&connector, &base}))->getAttribute("value"));
        // The second mapping has no local id. It still counts for the boot flags, where m2 is
        // false, but gives no entry in the LUN mappings.
        prepare("<restore-prepare><hostObject2zorObject2retoreObjectMappings>"
                "<objectMapping hostBackupObjectId=\"b1\" restoeObjectId=\"m1\" restoeObjectLocalId=\"l1\" "
                "isbootdisk=\"true\"/><objectMapping hostBackupObjectId=\"b2\" restoeObjectId=\"m2\"/>"
                "</hostObject2zorObject2retoreObjectMappings><mevSanPorts><HBAPort wwpn=\"mp\" wwnn=\"mn\"/>"
                "</mevSanPorts></restore-prepare>");
        // When the lookup fails no set is left behind, not even a partial one.
        EXPECT_EQ(c.sets, setNames());
        if (c.code == 0) {
            TestRestoreService& service = *connector.restoreServices().at(0);
            EXPECT_EQ((std::map<std::string, bool>{{"m1", true}, {"m2", false}}), service.lastBootDisks);
            EXPECT_EQ((ObjectMappings{{"m1", "l1"}}), service.lastLunMappings);
            EXPECT_EQ(std::vector<int>{0}, job().quits);
            // Each set holds the groups of the service that converts (the base service adds nothing).
            auto* set = dynamic_cast<RestoreVolumeSetImpl*>(job().getVolumeSets().at(1).get());
            // The cast gives null for another kind of volume set; stopping here avoids using that
            // pointer in the next check.
            ASSERT_NE(nullptr, set);
            EXPECT_EQ(1u, set->getStagingVolumes().size());
        } else {
            EXPECT_EQ(std::to_string(c.code), parsed(link_->nextReply())->getAttribute("errorcode"));
            EXPECT_EQ(std::vector<int>{c.code}, job().quits);
        }
        fresh();
    }
}

// The state's callbacks are called directly, so no case has to wait for a real time-out. A closed
// session ends the job at once, while a heartbeat time-out ends it only if the heartbeat cannot be
// sent.
TEST_F(InitVolumeSetsTest, WhileWaitingALostSessionOrHeartbeatEndsTheJob)
{
    struct Case {
        const char* name;
        // Chooses the event: true fires the heartbeat timer, false closes the session.
        bool timeout;
        bool heartbeatFails;
        // Empty means that the job goes on waiting.
        std::vector<int> quits;
    } cases[] = {
        {"session closed", false, false, {5017}},
        {"heartbeat time-out, heartbeat sent", true, false, {}},
        {"heartbeat time-out, heartbeat fails", true, true, {5063}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ("OK", parsed(startJob(restoreInit("opname=\"mount\"")))->getAttribute("value"));
        // Set after the restore-init reply, so the start of the job is not affected.
        link_->messenger().failHeartbeats = c.heartbeatFails;
        ASSERT_NE(nullptr, state().heartbeatTimer());
        if (c.timeout)
            state().onHeartbeatTimeout(*state().heartbeatTimer());
        else
            state().onSessionClosed(link_->messenger());
        if (c.quits.empty()) {
            // The timer is armed again after a heartbeat that went out; otherwise the wait would
            // send one and then fall silent.
            EXPECT_TRUE(state().heartbeatTimer()->hasTimer());
            EXPECT_EQ(1, link_->messenger().heartbeats);
            EXPECT_FALSE(job().isFinished());
        } else {
            ASSERT_TRUE(jobEnded());
            // A job that has ended must not leave a timer that could still fire into its state.
            EXPECT_FALSE(state().heartbeatTimer()->hasTimer());
        }
        EXPECT_EQ(c.quits, job().quits);
        fresh();
    }
}

TEST_F(InitVolumeSetsTest, AMountThatSavesRequestsKeepsRestorePrepare)
{
    // Set before the job starts, so that the setting is in force when its requests arrive.
    link_->host().setConfig(kConfigRebootRemount, "true");
    const std::string backupHost =
        "<applicationsAndVolumesets><volumeSets>" + volumeSet("vs1") + "</volumeSets></applicationsAndVolumesets>";
    ASSERT_EQ("OK", parsed(startJob(restoreInit("opname=\"mount\"", metadata(backupHost))))->getAttribute("value"));
    const std::string request =
        "<restore-prepare><restore-options><option name=\"x\" value=\"y\"/></restore-options></restore-prepare>";
    prepare(request);
    // The saved text equals the request byte for byte, under the image's number and the request's
    // name, so a remount can read it as if it had just been received.
    EXPECT_EQ(request, readFile(tmpData() / "Image_7_restore-prepare"));
}

} // namespace
