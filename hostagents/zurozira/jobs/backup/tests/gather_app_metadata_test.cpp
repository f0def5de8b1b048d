/*
 * Tests the end of a backup job, where the configuration files are collected, the catalog is
 * built, and the "backup-finish" reply goes out followed by the announced files. A case scripts
 * the services through start, then finish plays the appliance's side of the whole dialogue and
 * returns the frames received after the last request, the reply first. A hook that runs just
 * before that request lets a case add events or inject failures that touch only the final state.
 * The recorded quit code, the log and the services' step lists show the rest of the outcome.
 */
#include "hostagents/zurozira/jobs/backup/gather_app_metadata.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/test_data.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/backup/testing/catalog_job_parts.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/model/testing/volume_set_schema.h"
#include "hostagents/zurozira/model/vm_device_blob.h"
#include "hostagents/zurozira/services/testing/backup_test_connector.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using backup_testing::FastClock;
using backup_testing::hyperVMachine;
using backup_testing::TestBackupController;
using services_testing::BackupTestConnector;
using services_testing::RecordingBackupService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A backup service that hands the job configuration files (left positioned after their contents, as a writer
// leaves them), or refuses the request for them.
class FileServingService : public RecordingBackupService {
public:
    using RecordingBackupService::RecordingBackupService;

    // A refusal is returned before the base class is involved, so neither the collection nor the
    // recording of that step takes place.
    int getBackupConfigFiles(const Started& started, ConfigFileTable& files) override
    {
        return refuseWith != 0 ? refuseWith : RecordingBackupService::getBackupConfigFiles(started, files);
    }
    // Fills the table with temporary streams, then lets the base class complete the call. Each
    // stream stays positioned at its end, so the job has to rewind it before it reads the
    // contents.
    int getBackupConfigFiles_Impl(ExecutionResult& result, ConfigFileTable& table) override
    {
        for (const auto& [name, content] : files) {
            std::FILE* stream = std::tmpfile();
            std::fwrite(content.data(), 1, content.size(), stream);
            // An emplace under a name already in the table changes nothing, so the new stream has
            // no owner and is closed here. This is how the first file of a name wins over later
            // ones.
            if (!table.emplace(name, stream).second)
                std::fclose(stream);
        }
        return RecordingBackupService::getBackupConfigFiles_Impl(result, table);
    }

    std::vector<std::pair<std::string, std::string>> files;
    // 0 serves the files; another value is returned as the answer to the request.
    int refuseWith = 0;
};

// A volume set whose configuration files cannot be collected.
class FailingVolumeSet : public FakeBackupVolumeSet {
public:
    FailingVolumeSet() : FakeBackupVolumeSet(std::make_shared<CallLog>(), "set1") {}
    // Leaves the table untouched and fails, so the job must give up even though the services
    // delivered their files.
    int getVolumeConfigFiles(ConfigFileTable&) override { return 5053; }
};

// Compresses in a single deflate call, which works because the buffer is large enough for the
// worst case. compressBound assumes the smaller zlib wrapper, so 32 bytes are added for the gzip
// header and trailer. The 16 added to the window bits selects the gzip format, and the result is
// cut to the bytes really written.
std::string gzipped(const std::string& text)
{
    uLongf size = compressBound(text.size()) + 32;
    std::string out(size, '\0');
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Whether `gzip -t` accepts the bytes.
bool gzipAccepts(const std::string& bytes, const fs::path& scratch)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before gzip opens it.
    std::ofstream(scratch, std::ios::binary) << bytes;
    return std::system(("gzip -t '" + scratch.string() + "' 2>/dev/null").c_str()) == 0;
}

std::vector<std::string> childNames(const XmlCommand& element)
{
    std::vector<std::string> names;
    for (const XmlCommand* child = element.firstChild; child; child = child->nextSibling)
        names.push_back(child->name);
    return names;
}

// Accepts a null element and returns an empty list, so a missing element shows up as a failed
// comparison rather than a crash. The values keep document order.
std::vector<std::string> attributeOfChildren(XmlCommand* element, const std::string& attribute)
{
    std::vector<std::string> values;
    for (const XmlCommand* child = element ? element->firstChild : nullptr; child; child = child->nextSibling)
        values.push_back(child->getAttribute(attribute));
    return values;
}

class GatherAppMetadataTest : public ::testing::Test {
protected:
    // The link is a member initialised before SetUp runs, so the platform root that jobFolder
    // needs already exists. The installation paths are shared by the process, hence the copy that
    // TearDown puts back.
    void SetUp() override
    {
        platform::clearFaults();
        saved_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\agent\\tmpdata";
        fs::create_directories(jobFolder());
    }
    // The controller is destroyed before the link whose session it uses. Faults are cleared so
    // that an armed one cannot reach the next test.
    void TearDown() override
    {
        controller_.reset();
        link_.reset();
        platform::clearFaults();
        *InstallationPaths::instance() = saved_;
    }

    // The link's host sets the platform root.
    fs::path root() const { return link_->host().root(); }
    // The place on the test's disk where the agent's C:\agent\tmpdata\job1 lies. The last part
    // must match the job name that start gives the session, or the index files put here are not
    // found.
    fs::path jobFolder() const { return root() / "drives" / "C" / "agent" / "tmpdata" / "job1"; }

    // The next case of a table needs a session (and a platform root) of its own.
    void freshLink()
    {
        // The controller goes before the link, and the service pointers are dropped because they
        // are not owned here and numbering must start again at 0. The new link brings a new root,
        // so the job folder is created again.
        controller_.reset();
        services_.clear();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        fs::create_directories(jobFolder());
    }

    // One connector whose services serve the files of their number and are scripted by the hook.
    void start(std::vector<std::vector<std::pair<std::string, std::string>>> files,
               std::function<void(FileServingService&, int)> script = nullptr)
    {
        // The factory numbers the services in the order they are made: the count before the push
        // is the number, which picks the entry of files and is passed to the hook.
        connector_ = std::make_unique<BackupTestConnector>(
            true, nullptr, [this, files, script](ServiceProvider* provider, SessionContext* session) {
                auto* service = new FileServingService(provider, session);
                const int number = static_cast<int>(services_.size());
                services_.push_back(service);
                if (number < static_cast<int>(files.size()))
                    service->files = files[number];
                // Every service protects the job's one application: a service without applications leaves the
                // job before its metadata is gathered.
                backup_testing::addApplication(*service, "db1", "SQL");
                if (script)
                    script(*service, number);
                return service;
            });
        // One connector per service: each connector makes one service for the job.
        providers_.assign(std::max<size_t>(files.size(), 1), connector_.get());
        // Set before the controller is created and started, because the job's folder is named
        // after it.
        link_->session().setJobName("job1");
        controller_ = std::make_unique<TestBackupController>(link_->session(), providers_);
        ASSERT_EQ(0, controller_->init("<backup-start/>"));
        // Has the same name and type as the application added to each service, so the requested
        // item and the protected application belong together.
        BackupItem item;
        item.setName("db1");
        item.setType("SQL");
        controller_->getBackupItems().push_back(item);
    }

    // Runs the job up to "backup-finish" and sends it; then everything the appliance received after it: the
    // reply (when there is one) and the files, in order.
    std::vector<std::string> finish()
    {
        EXPECT_EQ(0, controller_->start());
        // Each pair holds the reply expected from the agent and the request sent in answer to it.
        // The replies are read one by one, so the next request goes out only when the agent has
        // finished the step before.
        static const char* const kChain[][2] = {
            {"backup-start", "backup-prepare"},   {"backup-prepare", "backup-freeze"},
            {"backup-freeze", "backup-unfreeze"}, {"backup-unfreeze", "backup-cleanup"},
            {"backup-cleanup", "backup-finish"},
        };
        for (const auto& step : kChain) {
            XmlCommand reply;
            reply.parse(link_->nextReply());
            EXPECT_EQ(step[0], reply.name);
            // The reply to "backup-cleanup" has been read and "backup-finish" is not yet sent, so
            // whatever the hook changes affects the last state alone.
            if (beforeFinish_ && std::string(step[1]) == "backup-finish")
                beforeFinish_();
            link_->send("<" + std::string(step[1]) + "/>");
        }
        // Waits for both ends: the job must be finished and the session done, otherwise frames
        // could still be on their way when the reading starts.
        EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); }));
        // The job wrote everything before it ended; what is still readable is what it sent.
        std::vector<std::string> received;
        session_testing::RawFrame frame;
        // Reads until no further frame comes. Control frames are skipped, so that the indexes in
        // the result count only the reply and the files.
        while (session_testing::readRawFrame(link_->socket().applianceFd(), frame, 200))
            if (frame.code != ControlMessage::kCode)
                received.push_back(frame.body);
        return received;
    }

    InstallationPaths saved_;
    FastClock clock_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    std::unique_ptr<BackupTestConnector> connector_;
    std::vector<ServiceProvider*> providers_;
    // Not owned; the pointers are good only while the controller's job and the connector that made
    // the services exist.
    std::vector<FileServingService*> services_;
    std::unique_ptr<TestBackupController> controller_;
    // Stays set until it is assigned again, so a table test with several cases assigns it in each
    // round.
    std::function<void()> beforeFinish_;
};

TEST_F(GatherAppMetadataTest, TheFullReplyCarriesStatisticsFilesAndCatalogAndTheFilesFollowInNameOrder)
{
    const std::string index1 = gzipped("index one\n");
    const std::string index2 = gzipped("index two\n");
    // The two compressed indexes differ in the case of their names and both must be collected;
    // index3.txt lacks the compressed ending and must not appear among the files.
    std::ofstream(jobFolder() / "INDEX1.TXT.GZ", std::ios::binary) << index1;
    std::ofstream(jobFolder() / "index2.txt.gz", std::ios::binary) << index2;
    std::ofstream(jobFolder() / "index3.txt") << "not an index";

    // Both services offer a "b.cfg". The first one's "abc" must be kept, which the announced
    // length 3 confirms later; the second one's text has 12 characters.
    start({{{"b.cfg", "abc"}, {"empty.cfg", ""}}, {{"a.cfg", "abcd"}, {"b.cfg", "the second b"}}},
          [](FileServingService& service, int number) {
              // Counters of the same index are added over the services: 5 + 7 gives 12 for index
              // 39 and 100 + 100 gives 200 for index 16. Index 20 is set too but must not appear
              // in the reply.
              service.addStatistic(39, number == 0 ? 5 : 7);
              service.addStatistic(16, 100);
              service.addStatistic(20, 9); // not a reported counter
              // One service with truncated logs is enough for "logtruncated" to be true in the
              // reply.
              service.setLogsTruncated(number == 1);
              service.setPersistentSnapshotSetId(number == 0 ? "{set-of-0}" : "");
          });
    // A virtual machine among the applications adds one more file, "vm_device_blob", to those of
    // the services and the job folder.
    auto machine = hyperVMachine("vm1");
    controller_->getApplications().push_back(machine);
    BackupItem item;
    item.setName("db1");
    item.setType("SQL");
    // The option text carries a password. The reply must hold it unchanged, while the log, which
    // also prints parts of the reply, must not.
    item.setOptions("dbpassword#hunter2|mode#full");
    controller_->getBackupItems().push_back(item);
    // An event that arrives after "backup-cleanup" was answered goes with the last reply.
    beforeFinish_ = [this] { controller_->addEvent({3, 104, "at the end"}); };
    core_testing::LogCapture log;

    std::vector<std::string> received = finish();
    // One reply and six files: two indexes, three different names from the services, and the
    // device blob.
    ASSERT_EQ(received.size(), 7u);
    XmlCommand reply;
    reply.parse(received[0]);
    EXPECT_EQ(reply.name, "backup-finish");
    EXPECT_EQ(reply.getAttribute("value"), "OK");
    EXPECT_EQ(reply.getAttribute("logtruncated"), "true");
    EXPECT_THAT(childNames(reply), ElementsAre("stats", "configFiles", "hostObjectMetadata", "events"));

    XmlCommand* stats = reply.findChild("stats");
    // The counters are listed from the highest index down, so the second value, 12, belongs to 39
    // and the eighth, 200, to 16. Counters nobody set are reported as 0.
    EXPECT_THAT(attributeOfChildren(stats, "index"), ElementsAre("40", "39", "38", "37", "19", "18", "17", "16", "1"));
    EXPECT_THAT(attributeOfChildren(stats, "value"), ElementsAre("0", "12", "0", "0", "0", "0", "0", "200", "0"));
    EXPECT_EQ(stats->firstChild->nextSibling->getAttribute("name"), "statApplicationReservedSize");

    // Announced in reverse name order, streamed in name order; the first file of a name is the one kept.
    XmlCommand* announced = reply.findChild("configFiles");
    // Names are ordered by character code, where capitals come before small letters: INDEX1.TXT.GZ
    // is first in the stream and therefore last in this reversed list.
    EXPECT_THAT(attributeOfChildren(announced, "filename"),
                ElementsAre("vm_device_blob", "index2.txt.gz", "empty.cfg", "b.cfg", "a.cfg", "INDEX1.TXT.GZ"));
    const std::string blob = VmDeviceBlob::build(*machine->getVMDetails(), {});
    // Listed in name order, matching the frames after the reply: received[1] is INDEX1.TXT.GZ and
    // received[6] the blob. The empty file still takes a frame of its own, received[4].
    const std::vector<std::string> contents = {index1, "abcd", "abc", "", index2, blob};
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_EQ(received[1 + i], contents[i]) << "file " << i;
    std::map<std::string, std::pair<std::string, std::string>> attributes;
    for (XmlCommand* sending = announced->firstChild; sending; sending = sending->nextSibling)
        attributes[sending->getAttribute("filename")] = {sending->getAttribute("length"),
                                                         sending->getAttribute("checksum")};
    EXPECT_EQ(attributes["empty.cfg"], std::make_pair(std::string("0"), std::string("04294967295")));
    EXPECT_EQ(attributes["b.cfg"], std::make_pair(std::string("3"), std::string("33307561668")));
    EXPECT_EQ(attributes["a.cfg"], std::make_pair(std::string("4"), std::string("43064972996")));
    // Frames 1 and 5 are the two indexes; they must arrive as intact gzip files.
    EXPECT_TRUE(gzipAccepts(received[1], root() / "first.gz"));
    EXPECT_TRUE(gzipAccepts(received[5], root() / "second.gz"));

    XmlCommand* catalog = reply.findChild("hostObjectMetadata");
    ASSERT_NE(catalog, nullptr);
    EXPECT_EQ(volumeSetSchemaErrors(catalog->toXml(true), testDataDir() + "/catalog/catalog.rng"), "");
    XmlCommand* summary = catalog->findChild("backupHost")->findChild("applicationsAndVolumesets");
    // Only the first service has a snapshot set id, and the second one's missing id must not
    // displace it.
    EXPECT_EQ(summary->getAttribute("persistentsnapshotsetid"), "{set-of-0}");
    EXPECT_THAT(received[0], HasSubstr("dbpassword#hunter2"));

    const std::string logged = log.text();
    EXPECT_THAT(logged, HasSubstr("GatherAppMetadata: Transmitting 6 config files MEV engine"));
    EXPECT_THAT(logged, HasSubstr("GatherAppMetadata: Done sending"));
    EXPECT_THAT(logged, HasSubstr("GatherAppMetadata: stats <?xml"));
    EXPECT_THAT(logged, Not(HasSubstr("hunter2")));
    EXPECT_EQ(controller_->quits, std::vector<int>{0});
    // Each service's files are collected once, after its snapshot was cleaned up, and it is told once that the
    // metadata went out.
    for (FileServingService* service : services_) {
        std::vector<std::string> steps = service->steps();
        ASSERT_GE(steps.size(), 3u);
        // Looks only at the last three steps, because the earlier ones belong to the states before
        // the final one.
        EXPECT_THAT(std::vector<std::string>(steps.end() - 3, steps.end()),
                    ElementsAre("cleanupPostSnapshot", "getBackupConfigFiles", "postSendAppMetadata"));
        EXPECT_EQ(1, std::count(steps.begin(), steps.end(), "getBackupConfigFiles"));
    }
}

// With nothing to send, the reply still has a "configFiles" element, but an empty one. The log
// leaves out the "Transmitting" line and keeps the closing line, and the job ends with 0.
TEST_F(GatherAppMetadataTest, NoFileAtAllStillGivesAnEmptyListAndTheDoneLine)
{
    start({{}});
    core_testing::LogCapture log;
    std::vector<std::string> received = finish();
    ASSERT_EQ(received.size(), 1u);
    XmlCommand reply;
    reply.parse(received[0]);
    XmlCommand* announced = reply.findChild("configFiles");
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(announced->firstChild, nullptr);
    EXPECT_THAT(log.text(), Not(HasSubstr("Transmitting")));
    EXPECT_THAT(log.text(), HasSubstr("GatherAppMetadata: Done sending"));
    EXPECT_EQ(reply.getAttribute("logtruncated"), "false");
    EXPECT_EQ(controller_->quits, std::vector<int>{0});
}

TEST_F(GatherAppMetadataTest, AFailedCollectionIsAnsweredWithoutCatalogAndNoFileFollows)
{
    struct Case {
        const char* name;
        int refuseWith; // of the first service
        bool failingVolumeSet;
        int code;
    } cases[] = {
        {"the first service refuses", 5071, false, 5071},
        {"a volume set's files cannot be collected", 0, true, 5053},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both services have a file to offer, so the single frame received later shows that files
        // already collected are held back after a failure.
        start({{{"a.cfg", "abc"}}, {{"b.cfg", "abcd"}}}, [&](FileServingService& service, int number) {
            if (number == 0)
                service.refuseWith = c.refuseWith;
        });
        // Added after start has prepared the job and before finish runs it, so the volume set is
        // there when the files are collected.
        if (c.failingVolumeSet)
            controller_->addVolumeSet(std::make_shared<FailingVolumeSet>());
        std::vector<std::string> received = finish();
        ASSERT_EQ(received.size(), 1u);
        XmlCommand reply;
        reply.parse(received[0]);
        EXPECT_EQ(reply.name, "backup-finish");
        EXPECT_EQ(reply.getAttribute("value"), "failed");
        EXPECT_EQ(reply.getAttribute("errorcode"), std::to_string(c.code));
        EXPECT_THAT(childNames(reply), Not(::testing::Contains("hostObjectMetadata")));
        EXPECT_THAT(childNames(reply), Not(::testing::Contains("stats")));
        // The job quits with the same code that the reply reports to the appliance.
        EXPECT_EQ(controller_->quits, std::vector<int>{c.code});
        // Once a service refused, the later ones are not asked.
        if (c.refuseWith != 0) {
            EXPECT_THAT(services_[1]->steps(), Not(::testing::Contains("getBackupConfigFiles")));
        }
        freshLink();
    }
}

// In contrast to a failed collection, these failures leave the appliance without any answer:
// neither the reply nor a file arrives, and only the quit code and the log tell what happened.
TEST_F(GatherAppMetadataTest, NothingIsSentWhenTheCatalogOrTheReplyFails)
{
    struct Case {
        const char* name;
        bool blobFails;
        int rsendResult;
        int code;
        const char* logged;
    } cases[] = {
        {"the device blob cannot be written", true, 0, 5036, "generateDeviceBlob failed"},
        {"the reply does not go", false, -7, -7, "GatherAppMetadata: Transmitting 2 config files MEV engine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({{{"a.cfg", "abc"}}});
        controller_->getApplications().push_back(hyperVMachine("vm1", !c.blobFails));
        // Set only now because the earlier replies of the dialogue must still get through; a
        // failing send from the start would end the job in its first state.
        beforeFinish_ = [&] { link_->messenger().rsendResult = c.rsendResult; };
        core_testing::LogCapture log;
        EXPECT_TRUE(finish().empty());
        EXPECT_THAT(log.text(), HasSubstr(c.logged));
        EXPECT_EQ(controller_->quits, std::vector<int>{c.code});
        freshLink();
    }
}

TEST_F(GatherAppMetadataTest, AFileThatCannotBeSentEndsTheStreamWithOne)
{
    start({{{"a.cfg", "first"}, {"b.cfg", "second"}, {"c.cfg", "third"}}});
    // Each announced file is sized twice (for its length and its checksum); the streaming sizes each again: the
    // eighth use is the second file's.
    beforeFinish_ = [] {
        platform::clearFaults();
        // With three files, the announcement uses the call 3 x 2 = 6 times, streaming "a.cfg" is
        // the seventh use and "b.cfg" the eighth, where the fault strikes.
        platform::setFault("GetFileSizeEx", platform::ERROR_ACCESS_DENIED, 8);
    };
    std::vector<std::string> received = finish();
    // The reply has already announced three files, but only the first follows. The stream stops at
    // the failing file and does not go on to "c.cfg", and the job quits with 1.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], "first");
    EXPECT_EQ(controller_->quits, std::vector<int>{1});
}

} // namespace
