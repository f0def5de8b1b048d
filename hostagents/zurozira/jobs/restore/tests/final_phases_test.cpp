// The end of a restore job as the appliance and the services see it: the clean-up after the restore (phase 12),
// the final reply with the configuration files that follow it (phase 13), and the super-scripts with the
// environment they are given.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/config_file_stream.h"
#include "hostagents/zurozira/jobs/restore/process_restore_status.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include "hostagents/platform/path_mapping.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using restore_testing::parsed;
using restore_testing::restoreInit;
using restore_testing::TestRestoreController;
using services_testing::TestConnector;
using services_testing::TestRestoreService;
using Lines = std::vector<std::string>;

// An attribute fragment that is appended to the opname attribute of a request. The script tests
// expect a mount carrying it, and no appaware, to run no super-script in any phase.
const char* const kLogBackup = "policyoptions=\"quorlintype#log|\"";

// Walks the sibling chain from the first child, so the names come in document order and a
// comparison with a list checks the order of the elements as well as their presence. An element
// without children gives an empty list.
Lines childNames(XmlCommand& element)
{
    Lines names;
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling)
        names.push_back(child->name);
    return names;
}

// Builds one map entry: the volume as it was backed up on one side, the volume now mounted on the
// other. The mount point goes on the mounted side only. Tests that look just at the reply leave it
// empty, while the script tests need it because it ends up in the script's environment.
RestoreVolumeMetadataMap mapping(const std::string& backedUp, const std::string& mounted,
                                 const std::string& mountPoint = "")
{
    RestoreVolumeMetadataMap map;
    VolumeDetails recorded;
    recorded.setVolUuid(backedUp);
    VolumeDetails current;
    current.setVolUuid(mounted);
    current.setMountPoint(mountPoint);
    map.setVolumeDetails(recorded);
    map.setCurrentVolumeDetails(current);
    return map;
}

// A configuration file as the receiver keeps one: an open file behind a stream. A file opened for writing only
// can be measured but not read.
std::shared_ptr<std::iostream> configFile(const std::string& content, bool readable = true)
{
    // A temporary file has no lasting name and vanishes when its last descriptor is closed, so the
    // tests leave nothing behind.
    std::FILE* file = std::tmpfile();
    EXPECT_NE(nullptr, file);
    std::fwrite(content.data(), 1, content.size(), file);
    // The bytes must leave the stdio buffer here. Otherwise the size measured through the
    // descriptor, or through the second one opened below, could still be 0.
    std::fflush(file);
    if (!readable) {
        // The same file again, through a descriptor that only writes.
        const std::string path = "/proc/self/fd/" + std::to_string(fileno(file));
        // The path under /proc only exists while the first descriptor is open, so the second open
        // has to come before the close. Append mode keeps the content, where mode "w" would cut
        // the file to nothing; the length can therefore still be measured although reading fails.
        std::FILE* writeOnly = std::fopen(path.c_str(), "a");
        std::fclose(file);
        return std::make_shared<ConfigFileStream>(writeOnly, std::ios::out);
    }
    return std::make_shared<ConfigFileStream>(file, std::ios::in | std::ios::out);
}

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fast clock that also keeps, in order, what the appliance has received by each pause of five seconds or
// more on the session thread, and the pause: "<message>" per ordinary message, then "pause <ms>".
class PauseJournal : public backup_testing::FastClock {
public:
    // Takes the calling thread as the session thread, so it must be called from the thread that
    // will run the job, and before the job starts. Clearing the entries keeps the messages of an
    // earlier case out of the next one.
    void watch(int applianceFd)
    {
        std::lock_guard<std::mutex> held(lock_);
        fd_ = applianceFd;
        owner_ = std::this_thread::get_id();
        entries_.clear();
    }
    // Pauses shorter than the one after a file, and pauses on other threads, pass through without
    // an entry. The wait itself is left to the fast clock in either case.
    void sleepFor(std::chrono::milliseconds duration) override
    {
        if (duration.count() >= ProcessRestoreStatus::kPauseAfterFileMs && std::this_thread::get_id() == owner_) {
            std::lock_guard<std::mutex> held(lock_);
            // Reading the socket before noting the pause gives the entries their order: what was
            // sent before the pause stands before it, and what comes later is picked up by the
            // next drain.
            drain();
            entries_.push_back("pause " + std::to_string(duration.count()));
        }
        FastClock::sleepFor(duration);
    }
    // Everything received since the last pause is read too.
    Lines entries()
    {
        // The list is copied, not emptied, so a second call returns the same entries plus whatever
        // has arrived since.
        std::lock_guard<std::mutex> held(lock_);
        drain();
        return entries_;
    }

private:
    // The caller must hold lock_. Frames are read until readRawFrame finds no more, and control
    // messages such as heartbeats are dropped because their number depends on timing. A frame with
    // an empty body is kept as "", which is how an empty configuration file shows up in the
    // journal. Before watch() has been called fd_ is -1 and nothing is read.
    void drain()
    {
        session_testing::RawFrame frame;
        while (fd_ >= 0 && session_testing::readRawFrame(fd_, frame, 50))
            if (frame.code != ControlMessage::kCode)
                entries_.push_back(frame.body);
    }

    std::mutex lock_;
    int fd_ = -1;
    std::thread::id owner_;
    Lines entries_;
};

// Runs a job through a scripted controller and compares three traces of it: the codes it quit
// with, the messages and pauses in the journal, and the captured log. Tests that need a special
// controller or phase object do the steps of begin() themselves, in the same order: controller,
// scripts, watch, init, start.
class FinalPhasesTest : public restore_testing::RestoreJobTest {
protected:
    // Starts a job of the request with phases 12 and 13 real and the others scripted; phase 3 sets the mode and
    // leaves one volume set with the maps.
    void begin(const std::string& request, std::vector<ServiceProvider*> providers, int32_t mode,
               std::vector<RestoreVolumeMetadataMap> maps, int mapsResult = 0)
    {
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::move(providers));
        TestRestoreController& job = *controller_;
        // Only the states named here run their real code; the others use the scripts, so a test
        // decides by itself what the job looks like when phase 12 begins.
        job.realStates = {"CleanupPostRestore", "ProcessRestoreStatus"};
        // The mode, the maps and the result are captured by value because the script runs later,
        // when the job reaches phase 3. The inner job parameter hides the outer reference of the
        // same name.
        job.scripts["InitVolumeSets"].execute = [this, mode, maps, mapsResult](RestoreController& job) {
            job.setDataMovementMode(mode);
            auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "vs1");
            set->metadataMaps = maps;
            set->metadataMapsResult = mapsResult;
            job.getVolumeSets().push_back(set);
            return RestoreState::phaseDone();
        };
        // The journal has to be watching before init, so that no message or pause of the job is
        // missed and the owner is the thread that starts it.
        pausesJournal().watch(link_->socket().applianceFd());
        EXPECT_EQ(0, job.init(request));
        EXPECT_EQ(0, job.start());
    }
    PauseJournal& pausesJournal() { return pauses_; }

    // Shared with the fake volume sets, which are handed this log when they are made.
    CallLogPtr log_ = std::make_shared<CallLog>();
    // Made after the fixture's fast clock, it is the one installed (the same clock, keeping the pauses).
    PauseJournal pauses_;
};

TEST_F(FinalPhasesTest, TheFinalReplyTakesTheFormOfTheOperation)
{
    // One row per form of the reply. The root and the order of its children are compared exactly,
    // and quits lists each code the job ended with. mapsResult comes last so that rows with
    // readable maps can leave it out and get 0.
    struct Case {
        const char* name;
        std::string attributes;
        int32_t mode;
        std::vector<RestoreVolumeMetadataMap> maps;
        // Empty: no reply at all.
        std::string root;
        Lines children;
        std::vector<int> quits;
        // What the volume set answers when its maps are read.
        int mapsResult = 0;
    } cases[] = {
        {"unmount", "opname=\"unmount\"", RestoreController::InBand, {}, "restore-unmount", {"configFiles"}, {0}},
        {"restore of an out-of-band backup", "opname=\"restore\"", RestoreController::OutOfBand, {},
         "restore-unmount", {"configFiles"}, {0}},
        {"in-band restore without a mounted volume", "opname=\"restore\"", RestoreController::InBand, {},
         "restore-mount", {"configFiles", "applications"}, {0}},
        {"mount", "opname=\"mount\"", RestoreController::InBand, {mapping("{backed}", "{mounted}")}, "restore-mount",
         {"configFiles", "applications"}, {0}},
        {"mount without a mounted volume", "opname=\"mount\"", RestoreController::InBand, {}, "", {}, {5068}},
        // A mount whose volumes cannot be named is no mount the appliance can use.
        {"mount whose maps cannot be read", "opname=\"mount\"", RestoreController::InBand,
         {mapping("{backed}", "{mounted}")}, "", {}, {5068}, 5067},
        // A restore has done its work: the reply only lacks the map.
        {"in-band restore whose maps cannot be read", "opname=\"restore\"", RestoreController::InBand,
         {mapping("{backed}", "{mounted}")}, "restore-mount", {"configFiles"}, {0}, 5067},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        // The warning is set on the service, not on the job, so finding it in the reply shows that
        // it was carried over from there.
        connector.onRestoreService([](TestRestoreService& service, int) { service.setWarningMsg("a warning"); });
        core_testing::LogCapture log;
        begin(restoreInit(c.attributes), {&connector}, c.mode, c.maps, c.mapsResult);
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(c.quits, job().quits);
        const Lines received = pausesJournal().entries();
        if (c.root.empty()) {
            // The journal holds pauses too, so an empty list means that neither a reply nor the
            // closing pause of ten seconds took place.
            EXPECT_EQ(Lines{}, received);
            // Both rows end in 5068, and only the log tells them apart: with mapsResult 5067 it
            // names the error of the read, with 0 it says that no mounted volume was found.
            EXPECT_NE(std::string::npos,
                      log.text().find(c.mapsResult != 0 ? "The mounted volumes cannot be read (err 5067), failed "
                                                          "mounting restore mapped volumes, returning err 5068"
                                                        : "Found zero mounted restore volumes, failed mounting "
                                                          "restore mapped volumes, returning err 5068"));
            // The early way out needs its own fresh(), or the next row would start on the ended
            // job of this one.
            fresh();
            continue;
        }
        // The reply, then the pause at the end.
        ASSERT_EQ(2u, received.size());
        EXPECT_EQ("pause 10000", received[1]);
        const std::unique_ptr<XmlCommand> reply = parsed(received[0]);
        EXPECT_EQ(c.root, reply->name);
        EXPECT_EQ("OK", reply->getAttribute("value"));
        EXPECT_EQ("a warning", reply->getAttribute("warningmessage"));
        EXPECT_EQ(c.children, childNames(*reply));
        // The element is present even when no service handed over a file; it is then just empty.
        EXPECT_EQ(nullptr, reply->findChild("configFiles")->firstChild);
        // Where the maps could not be read, the reply carries neither the applications nor the
        // logReplayed attribute. The attribute is left unwritten, which differs from being written
        // as "false".
        if (c.root == "restore-mount" && c.mapsResult != 0) {
            EXPECT_FALSE(reply->isAttributeWritten("logReplayed"));
        } else if (c.root == "restore-mount") {
            EXPECT_EQ("false", reply->getAttribute("logReplayed"));
            XmlCommand* app = reply->findChild("applications")->findChild("app");
            ASSERT_NE(nullptr, app);
            // Compares two truth values: without maps the app element must have no vol child, and
            // with maps it must have one. The app element itself is there in both cases.
            EXPECT_EQ(c.maps.empty(), app->findChild("vol") == nullptr);
        } else {
            EXPECT_FALSE(reply->isAttributeWritten("logReplayed"));
        }
        fresh();
    }
}

// Only the second of the two services reports the rebalance, so the test fails if the reply looks
// at the first service alone or demands it of both.
TEST_F(FinalPhasesTest, AnUnmountTellsOfACompletedRebalance)
{
    TestConnector first;
    TestConnector second;
    second.onRestoreService([](TestRestoreService& service, int) { service.setRebalanceCompleted(true); });
    begin(restoreInit("opname=\"unmount\""), {&first, &second}, RestoreController::InBand, {});
    ASSERT_TRUE(jobEnded());
    const Lines received = pausesJournal().entries();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ("yes", parsed(received[0])->getAttribute("rebalancecompleted"));
}

// The first service succeeds and has a file ready, the second fails with 5123. The job quits with
// that code, and the file already collected is not sent either: the journal stays empty.
TEST_F(FinalPhasesTest, AServiceThatCannotHandOverItsFilesLeavesTheJobWithoutAReply)
{
    TestConnector first;
    TestConnector second;
    first.onRestoreService([](TestRestoreService& service, int) {
        service.handedOverConfigFiles = {{"a.xml", configFile("abc")}};
    });
    second.onRestoreService([](TestRestoreService& service, int) { service.setCode("getRestoreConfigFiles", 5123); });
    begin(restoreInit("opname=\"unmount\""), {&first, &second}, RestoreController::InBand, {});
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{5123}, job().quits);
    EXPECT_EQ(Lines{}, pausesJournal().entries());
}

TEST_F(FinalPhasesTest, TheFilesAreListedInDescendingAndSentInAscendingNameOrderEachWithAPause)
{
    // This setting makes the job keep the reply on disk, which the end of the test reads back.
    link_->host().setConfig(kConfigRebootRemount, "true");
    TestConnector connector;
    connector.onRestoreService([](TestRestoreService& service, int) {
        // Three kinds of file: one with content, one that is empty but valid, and one that can be
        // measured but not read. The first two are listed and sent; the third is left out of both
        // and does not fail the job.
        service.handedOverConfigFiles = {{"a.xml", configFile("abc")},
                                         {"b.xml", configFile("")},
                                         {"c.xml", configFile("not readable", false)}};
    });
    core_testing::LogCapture log;
    begin(restoreInit("opname=\"mount\""), {&connector}, RestoreController::InBand,
          {mapping("{backed}", "{mounted}")});
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    const Lines received = pausesJournal().entries();
    // The six entries are the reply, "abc" and its pause, the empty body of b.xml and its pause,
    // and the closing pause.
    ASSERT_EQ(6u, received.size());
    const std::unique_ptr<XmlCommand> reply = parsed(received[0]);
    XmlCommand* listed = reply->findChild("configFiles");
    ASSERT_NE(nullptr, listed);
    Lines sending;
    for (XmlCommand* file = listed->firstChild; file != nullptr; file = file->nextSibling)
        sending.push_back(file->getAttribute("filename") + " " + file->getAttribute("length") + " " +
                          file->getAttribute("checksum"));
    // The list runs from b.xml down to a.xml while the bodies below go out from a.xml up. The
    // appliance gets the bodies without names, so this order is part of the protocol and changing
    // one side alone would mix up the files.
    EXPECT_EQ((Lines{"b.xml 0 04294967295", "a.xml 3 33307561668"}), sending);
    // An empty file still takes its turn, with an empty message and a pause of 5000 ms of its own.
    // Skipping it would shift the files after it against the list.
    EXPECT_EQ((Lines{"abc", "pause 5000", "", "pause 5000", "pause 10000"}), Lines(received.begin() + 1, received.end()));
    EXPECT_NE(std::string::npos,
              log.text().find("ProcessRestoreStatus::sendXmlResponse: Transmitting 2 config files MEV engine"));

    // A mount that may be replayed after a reboot keeps the reply, written once the files went.
    const fs::path saved = tmpData() / "Image_7_restore-mount_response";
    // The saved text must equal the sent reply byte for byte, not merely parse to the same
    // elements.
    EXPECT_EQ(received[0], readText(saved));
    struct stat status = {};
    ASSERT_EQ(0, ::stat(saved.c_str(), &status));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(0600u, status.st_mode & 0777);
}

// A file that can be listed but no longer measured when its turn to go comes.
class SizeFailsWhenSent : public ProcessRestoreStatus {
public:
    using ProcessRestoreStatus::ProcessRestoreStatus;
    // Calls 1 and 2 return the real size while the file is listed, and call 3, made when it is
    // sent, returns -1. The count belongs to the object and not to a file, so this works with
    // exactly one file: a second one would use up calls 3 and 4 while still being listed.
    int getFileSize(platform::HANDLE handle, uint64_t& size) override
    {
        // The listing measures it twice (its size, and in its checksum).
        return ++calls_ > 2 ? -1 : ProcessRestoreStatus::getFileSize(handle, size);
    }

private:
    int calls_ = 0;
};

TEST_F(FinalPhasesTest, AFileThatCannotBeSentFailsTheJobAfterTheReplyWithoutACleanUp)
{
    link_->host().setConfig(kConfigRebootRemount, "true");
    TestConnector connector;
    connector.onRestoreService([](TestRestoreService& service, int) {
        service.handedOverConfigFiles = {{"a.xml", configFile("abc")}};
    });
    core_testing::LogCapture log;
    controller_ = std::make_unique<TestRestoreController>(link_->session(), std::vector<ServiceProvider*>{&connector});
    // A failure on failOnMountError cleans up, unless the final reply went out.
    job().scripts["InitVolumeSets"].execute = [this](RestoreController& job) {
        job.setDataMovementMode(RestoreController::InBand);
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "vs1");
        set->metadataMaps = {mapping("{backed}", "{mounted}")};
        job.getVolumeSets().push_back(set);
        return RestoreState::phaseDone();
    };
    job().realStates = {"CleanupPostRestore", "ProcessRestoreStatus"};
    ASSERT_EQ(0, job().init(restoreInit("opname=\"mount\" failOnMountError=\"true\"")));
    // Confirms that the flag was taken from the request. Without it the missing clean-up would
    // prove nothing.
    ASSERT_TRUE(job().getFailOnMountError());
    // The failing phase object has to be in place before start. begin() goes straight from init to
    // start and leaves no room for this, which is why the job is set up by hand.
    job().processRestoreStatus_ = std::make_unique<SizeFailsWhenSent>(job());
    pausesJournal().watch(link_->socket().applianceFd());
    ASSERT_EQ(0, job().start());
    ASSERT_TRUE(jobEnded());
    // The -1 returned by getFileSize reaches the end of the job unchanged.
    EXPECT_EQ(std::vector<int>{-1}, job().quits);
    // The final reply is the last phase in the record, so no clean-up phase ran after it.
    EXPECT_EQ(RestoreController::kPhaseProcessRestoreStatus, job().phases.back());
    const Lines received = pausesJournal().entries();
    // Only the reply arrived: no file body, no pause after a file and no closing pause.
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ("a.xml", parsed(received[0])->findChild("configFiles")->findChild("sending")->getAttribute("filename"));
    EXPECT_NE(std::string::npos, log.text().find("Failed to transmit the config files to MEV engine, err -1"));
    // Nothing is kept of a reply whose files did not all go.
    EXPECT_FALSE(fs::exists(tmpData() / "Image_7_restore-mount_response"));
}

TEST_F(FinalPhasesTest, TheLoggedReplyMasksPasswordsAndTheSentOneDoesNot)
{
    // Stands in for the discovery of applications and returns a text with a password in it. The
    // text becomes the discover element of the reply, between configFiles and applications, and
    // the logReplayed flag set here becomes the attribute.
    class Discovering : public TestRestoreController {
    public:
        using TestRestoreController::TestRestoreController;
        int discoverMountedApplications(std::string& text, int& count, bool& logReplayed) override
        {
            text = "<discover><application name=\"db\" password=\"hunter2\"/></discover>";
            count = 1;
            logReplayed = true;
            return 0;
        }
    };
    TestConnector connector;
    core_testing::LogCapture log;
    controller_ = std::make_unique<Discovering>(link_->session(), std::vector<ServiceProvider*>{&connector});
    job().realStates = {"CleanupPostRestore", "ProcessRestoreStatus"};
    job().scripts["InitVolumeSets"] = restore_testing::setsDataMovementMode(RestoreController::InBand);
    pausesJournal().watch(link_->socket().applianceFd());
    ASSERT_EQ(0, job().init(restoreInit("opname=\"restore\"")));
    ASSERT_EQ(0, job().start());
    ASSERT_TRUE(jobEnded());
    const Lines received = pausesJournal().entries();
    ASSERT_FALSE(received.empty());
    const std::unique_ptr<XmlCommand> reply = parsed(received[0]);
    EXPECT_EQ("true", reply->getAttribute("logReplayed"));
    EXPECT_EQ((Lines{"configFiles", "discover", "applications"}), childNames(*reply));
    // The appliance needs the real password, so the masking may touch only the copy that is
    // logged.
    EXPECT_NE(std::string::npos, received[0].find("hunter2"));
    // Checking that the reply was logged at all comes first. Otherwise the password could be
    // absent from the log simply because nothing was written.
    EXPECT_NE(std::string::npos,
              log.text().find("ProcessRestoreStatus: Sending final restore XML response to MEV engine: "));
    EXPECT_EQ(std::string::npos, log.text().find("hunter2"));
}

// The rows separate two questions. Whether mount points are released depends on the operation: a
// mount does it, except in the middle of a multi-restore. Whether a reply is sent depends on the
// service: success stays silent here and leaves the answer to the final reply. The failing mount
// shows that they are independent, since it releases and also answers.
TEST_F(FinalPhasesTest, TheCleanUpAfterTheRestoreReleasesAMountsPointsAndAnswersOnlyAFailure)
{
    struct Case {
        const char* name;
        std::string attributes;
        int32_t mode;
        int serviceCode;
        bool released;
        // Empty: no failure reply.
        std::string failureRoot;
    } cases[] = {
        {"mount", "opname=\"mount\"", RestoreController::InBand, 0, true, ""},
        {"last part of a multi-restore", "opname=\"mount\" mulitRestore=\"true\" mulitRestoreEnd=\"true\"",
         RestoreController::InBand, 0, true, ""},
        {"middle part of a multi-restore", "opname=\"mount\" mulitRestore=\"true\"", RestoreController::InBand, 0,
         false, ""},
        {"unmount", "opname=\"unmount\"", RestoreController::InBand, 0, false, ""},
        {"restore", "opname=\"restore\"", RestoreController::OutOfBand, 0, false, ""},
        {"failing unmount", "opname=\"unmount\"", RestoreController::InBand, 5311, false, "restore-unmount"},
        {"failing restore", "opname=\"restore\"", RestoreController::InBand, 5311, false, "restore-mount"},
        {"failing mount", "opname=\"mount\"", RestoreController::InBand, 5311, true, "restore-mount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A journal per row, so that the calls of one job are not counted for the next.
        core_testing::CallJournal disks;
        disk_testing::RecordingVdsManager manager(disks);
        TestConnector connector;
        // Whether the appliance had a heartbeat by the time the service was asked.
        bool heartbeatFirst = false;
        int applianceFd = link_->socket().applianceFd();
        connector.onRestoreService([&](TestRestoreService& service, int) {
            service.setCode("processApplicationsPostRestore", c.serviceCode);
            // The observer runs at the moment the service is asked. What can be read from the
            // socket then was sent before that step, which is how the order of heartbeat and
            // service call is checked.
            service.setStepObserver([&](const std::string& step, int) {
                if (step != "processApplicationsPostRestore")
                    return;
                session_testing::RawFrame frame;
                // Reads everything waiting instead of stopping at the first heartbeat, and the
                // flag stays true once set. These frames are consumed and will not appear in the
                // pause journal, which matters little because the replies checked below are sent
                // after this step.
                while (session_testing::readRawFrame(applianceFd, frame, 50))
                    heartbeatFirst = heartbeatFirst ||
                                     (frame.code == ControlMessage::kCode && frame.type == ControlMessage::kHeartbeat);
            });
        });
        begin(restoreInit(c.attributes), {&connector}, c.mode, {mapping("{backed}", "{mounted}")});
        ASSERT_TRUE(jobEnded());
        EXPECT_TRUE(heartbeatFirst);
        // Compares the whole list, so a second release, a forced one or one for another job would
        // fail the row too.
        EXPECT_EQ(c.released ? Lines{"releaseMountPoint  force=false job=Job_7 dir="} : Lines{},
                  disks.callsStartingWith("releaseMountPoint"));
        const Lines received = pausesJournal().entries();
        if (c.failureRoot.empty()) {
            EXPECT_EQ(std::vector<int>{0}, job().quits);
        } else {
            // The job quits with the general code 1, while the service's own code 5311 travels in
            // the errorcode attribute of the reply.
            EXPECT_EQ(std::vector<int>{1}, job().quits);
            ASSERT_EQ(1u, received.size());
            const std::unique_ptr<XmlCommand> reply = parsed(received[0]);
            EXPECT_EQ(c.failureRoot, reply->name);
            EXPECT_EQ("failed", reply->getAttribute("value"));
            EXPECT_EQ("5311", reply->getAttribute("errorcode"));
        }
        fresh();
    }
}

// The super-scripts: each phase's script writes what it was given to <phase>.env beside it.
class SuperScriptsTest : public FinalPhasesTest {
protected:
    // Must run before the job starts, since the requests name the script as env.bat. The
    // installation's Windows path is translated to a path on the host first.
    void writeScript()
    {
        scripts_ = platform::hostPath(std::string(backup_testing::TestInstallation::kInstallDir) + "\\scripts");
        fs::create_directories(scripts_);
        const fs::path script = scripts_ / "env.bat";
        // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so one
        // that is set but empty can be told apart. The file is written before the exit code is
        // chosen, and so a failing phase leaves its trace as well. The temporary stream is closed
        // at the end of the statement, before the script can be run.
        std::ofstream(script) << "#!/bin/sh\nd=$(dirname \"$0\")\n"
                                 "printf '%s|%s|%s' \"${TAL_JOBTYPE-unset}\" \"${TAL_MULTI_OPNAME-unset}\" "
                                 "\"${TAL_MOUNT_POINTS-unset}\" > \"$d/$TAL_PHASE.env\"\n"
                                 "[ \"$TAL_PHASE\" = \"$FAIL_PHASE\" ] && exit 3\nexit 0\n";
        // Includes the right to execute, without which the script could not be started directly.
        fs::permissions(script, fs::perms::owner_all);
    }
    void TearDown() override
    {
        FinalPhasesTest::TearDown();
        // With an error code the removal does not throw, so a directory that is already gone
        // cannot disturb the tear-down.
        std::error_code ignored;
        fs::remove_all(scripts_, ignored);
    }

    // A scripts element with the script for every phase, failing in the phase named.
    static std::string scripts(const std::string& opname, const std::string& failPhase = "")
    {
        // An empty opname leaves the attribute out altogether, and the job type the scripts see
        // then has to come from the request.
        std::string text = "<scripts" + (opname.empty() ? std::string() : " opname=\"" + opname + "\"") + ">";
        for (const char* phase : {"init", "pre", "post", "final", "abort"})
            text += std::string("<script phase=\"") + phase +
                    "\" path=\"env.bat\"><script-env name=\"FAIL_PHASE\" value=\"" + failPhase +
                    "\"/></script>";
        return text + "</scripts>";
    }
    // What each phase's script was given, by phase; phases that ran no script are left out.
    std::map<std::string, std::string> given()
    {
        std::map<std::string, std::string> out;
        for (const char* phase : {"init", "pre", "post", "final", "abort"})
            if (fs::exists(scripts_ / (std::string(phase) + ".env")))
                out[phase] = readText(scripts_ / (std::string(phase) + ".env"));
        // Reading also clears: the files are removed so that the next case starts from nothing. A
        // second call for the same job therefore returns an empty map, and a test should call this
        // once per job. Removing a file that is not there is no error.
        for (const char* phase : {"init", "pre", "post", "final", "abort"})
            fs::remove(scripts_ / (std::string(phase) + ".env"));
        return out;
    }
    // Runs a job without services and with real super-scripts. Of the states only the final reply
    // is real, so a mount without maps still fails there with 5068.
    void runScripted(const std::string& request, int32_t mode, std::vector<RestoreVolumeMetadataMap> maps)
    {
        writeScript();
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::vector<ServiceProvider*>{});
        job().realSuperScripts = true;
        job().realStates = {"ProcessRestoreStatus"};
        job().scripts["InitVolumeSets"] = restore_testing::setsDataMovementMode(mode);
        // The mount's request, as the appliance sends it after restore-prepare.
        job().scripts["MountMappedVolumes"].execute = [](RestoreController& job) {
            // The failure message of a script names the current request, and a test below expects
            // restore-mount in it for the post phase.
            if (job.getOperationType() == RestoreController::Mount)
                job.setCurrentRequestName("restore-mount");
            return RestoreState::phaseDone();
        };
        pausesJournal().watch(link_->socket().applianceFd());
        ASSERT_EQ(0, job().init(request));
        // The job's volume sets as the mount left them, there from the first phase on.
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "vs1");
        // The set is added after init and before start. When a mount's init and pre scripts see no
        // mount points, this is therefore a decision of the job and not a lack of volume sets.
        set->metadataMaps = std::move(maps);
        job().getVolumeSets().push_back(set);
        ASSERT_EQ(0, job().start());
        ASSERT_TRUE(jobEnded());
    }

    fs::path scripts_;
};

// Each expected text is job type, operation and mount points, joined by "|". A mount has its mount
// points after the work, in post and final; an unmount has them before it, in init and pre. No row
// lists abort, because these jobs succeed.
TEST_F(SuperScriptsTest, EachPhaseGetsTheJobTypeAndTheMountPointsItHas)
{
    // Each mount point is followed by ";", the last one too, so these two give "M:\a\;N:\;".
    const std::vector<RestoreVolumeMetadataMap> mounted = {mapping("{b1}", "{m1}", "M:\\a\\"),
                                                           mapping("{b2}", "{m2}", "N:\\")};
    const std::string vols = "<applications><app><vol backedupmountpoint=\"M:\\a\\\" mountedmountpoint=\"X:\\\"/>"
                             "<vol backedupmountpoint=\"N:\\\" mountedmountpoint=\"Y:\\\"/></app></applications>";
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        int32_t mode;
        // The job type is not always the operation: promote, and restore with the restore type
        // clone, both give "clone", while another name such as "refresh" is passed on as it is.
        // The second field stays with the opname of the request.
        std::map<std::string, std::string> given;
    } cases[] = {
        {"mount", "opname=\"mount\"", scripts(""), RestoreController::InBand,
         {{"init", "mount|mount|unset"},
          {"pre", "mount|mount|unset"},
          {"post", "mount|mount|M:\\a\\;N:\\;"},
          {"final", "mount|mount|M:\\a\\;N:\\;"}}},
        {"unmount", "opname=\"unmount\"", scripts("") + vols, RestoreController::InBand,
         {{"init", "unmount|unmount|X:\\;Y:\\;"},
          {"pre", "unmount|unmount|X:\\;Y:\\;"},
          {"post", "unmount|unmount|unset"},
          {"final", "unmount|unmount|unset"}}},
        {"promote", "opname=\"mount\" multirestoreopname=\"other\"", scripts("promote"), RestoreController::InBand,
         {{"init", "clone|mount|unset"},
          {"pre", "clone|mount|unset"},
          {"post", "clone|mount|M:\\a\\;N:\\;"},
          {"final", "clone|mount|M:\\a\\;N:\\;"}}},
        {"clone restore", "opname=\"mount\" restoretype=\"clone\"", scripts("restore"), RestoreController::InBand,
         {{"init", "clone|mount|unset"},
          {"pre", "clone|mount|unset"},
          {"post", "clone|mount|M:\\a\\;N:\\;"},
          {"final", "clone|mount|M:\\a\\;N:\\;"}}},
        {"scripts' own opname", "opname=\"mount\"", scripts("refresh"), RestoreController::InBand,
         {{"init", "refresh|mount|unset"},
          {"pre", "refresh|mount|unset"},
          {"post", "refresh|mount|M:\\a\\;N:\\;"},
          {"final", "refresh|mount|M:\\a\\;N:\\;"}}},
        {"mount of a log backup without appaware", std::string("opname=\"mount\" ") + kLogBackup, scripts(""),
         RestoreController::InBand, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::LogCapture log;
        runScripted(restoreInit(c.attributes, c.children), c.mode, mounted);
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        // Comparing the whole map also catches a script that ran in a phase where none was
        // expected; for the log backup the map must be empty.
        EXPECT_EQ(c.given, given());
        if (std::string(c.name) == "unmount") {
            EXPECT_NE(std::string::npos, log.text().find("Translating mountpoint M:\\a\\ to X:\\ for script env"));
        }
        fresh();
    }
}

// Neither row has a mounted volume. In the first the post script fails with 3 before the job gets
// to the final reply, so 3 is the only code. In the second no script runs, the scripted failure
// never happens, and the job fails later with 5068 because there is no volume to report.
TEST_F(SuperScriptsTest, AFailingScriptFailsTheJobWithItsCode)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        std::vector<int> quits;
        Lines ran;
    } cases[] = {
        {"mount", "opname=\"mount\"", scripts("", "post"), {3}, {"init", "pre", "post", "abort"}},
        // A log backup's mount without appaware runs none, not even "abort" when it fails (nothing was mounted).
        {"mount of a log backup without appaware", std::string("opname=\"mount\" ") + kLogBackup,
         scripts("", "post"), {5068}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::LogCapture log;
        runScripted(restoreInit(c.attributes, c.children), RestoreController::InBand, {});
        EXPECT_EQ(c.quits, job().quits);
        Lines ran;
        for (const auto& [phase, text] : given())
            ran.push_back(phase);
        // The phases come from a map and so in alphabetical order, while the table lists them in
        // running order. Sorting both sides compares which phases ran, not when.
        std::sort(ran.begin(), ran.end());
        Lines expected = c.ran;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, ran);
        // Only the row that quits with the script's own code has a script failure in its log.
        if (c.quits[0] == 3) {
            EXPECT_NE(std::string::npos, log.text().find("Superscript execution failed for post phase. Current "
                                                         "state restore-mount: "));
        }
        fresh();
    }
}

} // namespace
