/*
 * Drives the DiscoverBackupTargets state against a StateTestJob with two services and looks at the
 * replies, the volume sets and the state results that follow. execute has the services identify
 * their targets, sends "backup-start" and leaves the state waiting with a heartbeat timer. The
 * wait ends through onInput with a "backup-prepare" request, which decides the data movement mode
 * and the staging disks, or through a closed session or a heartbeat that cannot be sent.
 * Table-driven tests build a new job for each case, so nothing carries over from one to the next.
 */
#include "hostagents/zurozira/jobs/backup/discover_backup_targets.h"

#include "hostagents/platform/testing/test_data.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using backup_testing::StateTestJob;

namespace {

// A model volume set whose reloads from a catalog the test sees.
class ReloadedVolumeSet : public BackupVolumeSetImpl {
public:
    // Records the text and does not call the base class, so a reload leaves the set's staging
    // volumes as the test made them.
    int initialize(const std::string& text) override
    {
        reloads.push_back(text);
        return 0;
    }
    std::vector<std::string> reloads;
};

// The uuid goes into the details as well as the volume, because detailsOf finds an entry by the
// uuid inside the details.
std::shared_ptr<BackupStagingVolume> stagingVolume(const std::string& uuid)
{
    auto volume = std::make_shared<BackupStagingVolume>();
    volume->setUuid(uuid);
    StagingVolumeDetails details;
    details.setUuid(uuid);
    volume->setStagingVolumeDetails(details);
    return volume;
}

// Builds a set with one staging volume per name and one extent per LUN id, each with the same 0
// and 4096. Without LUN ids the set gets an empty extent list.
std::shared_ptr<ReloadedVolumeSet> volumeSet(const std::string& uuid, const std::vector<std::string>& staging,
                                             const std::vector<std::string>& lunIds = {})
{
    auto set = std::make_shared<ReloadedVolumeSet>();
    set->setUuid(uuid);
    for (const std::string& name : staging)
        set->addStagingVolume(stagingVolume(name));
    std::vector<LunExtent> extents;
    for (const std::string& lunId : lunIds)
        extents.emplace_back(lunId, 0, 4096);
    set->setLunExtents(extents);
    return set;
}

// Returns a copy, so changing the result does not change the set. An unknown uuid records a test
// failure and yields empty details, which lets the calling test run on to its other checks.
StagingVolumeDetails detailsOf(BackupVolumeSet& set, const std::string& uuid)
{
    std::vector<StagingVolumeDetails> all;
    set.getStagingVolumeDetails(all);
    for (const StagingVolumeDetails& each : all)
        if (each.getUuid() == uuid)
            return each;
    ADD_FAILURE() << "no staging volume " << uuid;
    return StagingVolumeDetails();
}

// Works on the copy from detailsOf and hands it back through setStagingVolumeDetails; without that
// last call the change would be lost.
void changeDetails(BackupVolumeSet& set, const std::string& uuid,
                   const std::function<void(StagingVolumeDetails&)>& change)
{
    StagingVolumeDetails details = detailsOf(set, uuid);
    change(details);
    set.setStagingVolumeDetails({details});
}

// Trailing line ends are stripped so that a data file may end in a newline and still equal a reply
// that has none. A file that cannot be opened gives an empty string, which then shows up as a
// mismatch in the caller.
std::string readData(const std::string& name)
{
    std::ifstream in(testDataDir() + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.pop_back();
    return content;
}

class DiscoverBackupTargetsTest : public ::testing::Test {
protected:
    void SetUp() override { job_ = std::make_unique<StateTestJob>(2); }
    void TearDown() override
    {
        // The state was built on the job's controller, so it has to go before the job does.
        state_.reset();
        job_.reset();
    }

    // The job's volume sets come from its two services: "A" (S1, S2) from the first, "B" (S3) from the second.
    void giveVolumeSets()
    {
        a_ = volumeSet("A", {"S1", "S2"}, {"lun-1", "lun-2"});
        // "lun-2" is also in set A, and the last id is empty, so the start reply meets both a
        // duplicate and a blank LUN id.
        b_ = volumeSet("B", {"S3"}, {"lun-2", "lun-3", ""});
        job_->service(0).addVolumeSet(a_);
        job_->service(1).addVolumeSet(b_);
    }

    // Runs the state up to its wait; the "backup-start" reply.
    std::string startAndReply()
    {
        // The state object is kept in the fixture because the tests go on to call it after execute
        // returns. An unset result with error code 0 is how execute says that it is waiting and
        // has not finished.
        state_ = std::make_unique<DiscoverBackupTargets>(job_->controller());
        ExecutionResult result = state_->execute();
        EXPECT_TRUE(result.isUnset());
        EXPECT_EQ(0, result.getErrorCode());
        return job_->link().nextReply();
    }

    void receivedCatalog(const std::string& text)
    {
        // The stream is handed over positioned after the written text, so a reader has to go back
        // to the start first. An empty text gives a file that was received but has no contents.
        FILE* file = std::tmpfile();
        ASSERT_NE(nullptr, file);
        std::fwrite(text.data(), 1, text.size(), file);
        // The job owns the files it received: it closes them when it goes.
        job_->controller().getConfigFiles()[DiscoverBackupTargets::kCatalogFile] = file;
    }

    std::unique_ptr<StateTestJob> job_;
    // Declared after job_, so it is also destroyed first when the fixture's members are destroyed
    // in reverse order.
    std::unique_ptr<DiscoverBackupTargets> state_;
    // Shared with the job's services, so a test can look at the sets after the state has worked on
    // them. Both pointers stay null in tests that do not call giveVolumeSets.
    std::shared_ptr<ReloadedVolumeSet> a_;
    std::shared_ptr<ReloadedVolumeSet> b_;
};

TEST_F(DiscoverBackupTargetsTest, TheStartReplyNamesEveryLunOnceAndDescribesEveryStagingVolume)
{
    giveVolumeSets();
    changeDetails(*a_, "S1", [](StagingVolumeDetails& d) {
        d.setDeviceName("\\\\?\\Volume{11}\\");
        d.addOtherNames({"E:\\", "S1"});
        d.setDataSize(1000);
        // More than 32 bits can hold: cut to 32 bits, 5000000000 would appear in the reply as
        // 705032704.
        d.setStagingSize(5000000000ull);
        d.setEnforceDiskSize(true);
        d.setMultipleDisks(true);
        d.setIndexFileList("C:\\index\\s1.lst");
    });
    changeDetails(*a_, "S2", [](StagingVolumeDetails& d) {
        d.setOracleStaging(true);
        d.setGpfs(true);
        d.setNasFileChangeLog("C:\\changes\\s2.log");
    });
    job_->controller().addEvent({3, 77, "found the targets"});

    const std::string reply = startAndReply();
    // The whole text is compared, so a change in attribute order or spacing fails here even if the
    // XML means the same.
    EXPECT_EQ(readData("backup_start_reply.xml"), reply);
    EXPECT_EQ((std::vector<std::string>{"identifyBackupTargets"}), job_->service(0).steps());
    // One set from each service has reached the controller by the time the reply is out.
    EXPECT_EQ(2u, job_->controller().getVolumeSets().size());
}

TEST_F(DiscoverBackupTargetsTest, AFailedIdentificationIsAnsweredAndNotAwaited)
{
    struct Case {
        const char* name;
        bool refuse; // else the first service's identification fails
        int code;
        // The reply writes the code as an unsigned 32-bit number, so -1 appears as 4294967295,
        // while 5046 stays as it is.
        const char* errorCode;
    } cases[] = {
        {"refused", true, -1, "4294967295"},
        {"failed", false, 5046, "5046"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stopped service or a preset code would affect the next case, so each one gets a new
        // job.
        job_ = std::make_unique<StateTestJob>(2);
        if (c.refuse)
            ASSERT_TRUE(services_testing::stopService(job_->service(0)));
        else
            job_->service(0).setCode("identifyBackupTargets", c.code);
        // Local to the loop body, so it is destroyed before the next round replaces the job it
        // refers to.
        DiscoverBackupTargets state(job_->controller());
        ExecutionResult result = state.execute();
        EXPECT_TRUE(result.isFailed());
        EXPECT_EQ(c.code, result.getErrorCode());
        // No timer exists because the state never starts to wait; the failure is returned from
        // execute directly.
        EXPECT_EQ(nullptr, state.heartbeatTimer());
        XmlCommand reply;
        reply.parse(job_->link().nextReply());
        EXPECT_EQ("backup-start", reply.name);
        EXPECT_EQ("failed", reply.getAttribute("value"));
        EXPECT_EQ(c.errorCode, reply.getAttribute("errorcode"));
        EXPECT_EQ(nullptr, reply.findChild("appcomponents"));
        // A refusal stops the step: the second service is not asked.
        EXPECT_EQ(c.refuse ? std::vector<std::string>{} : std::vector<std::string>{"identifyBackupTargets"},
                  job_->service(1).steps());
    }
}

TEST_F(DiscoverBackupTargetsTest, ThePrepareRequestDecidesTheModeAndGivesTheStagingVolumesTheirDisks)
{
    // One Fibre Channel port, one element of an unknown name and one iSCSI adapter; the unknown
    // one must be passed over without losing the adapter after it.
    const std::string hba = "<mevSanPorts><HBAPort wwpn=\"p1\" wwnn=\"n1\"/><bogus/>"
                            "<IscsiAdapter initiatorName=\"iqn.1\" portalIP=\"10.0.0.1\"/></mevSanPorts>";
    const std::string nasShare = "<nas-share servername=\"filer\" sharepath=\"/exports/s1\" type=\"nfs\"/>";
    struct Case {
        const char* name;
        std::string request;
        int32_t mode;
        // Null when the case has nothing to check beyond the mode and the success result.
        std::function<void(BackupVolumeSet& a, BackupVolumeSet& b, StateTestJob& job)> check;
    } cases[] = {
        {"no components: in-band, nothing staged", "<backup-prepare value=\"failed\"/>",
         BackupController::kDataMovementInBand,
         [](BackupVolumeSet& a, BackupVolumeSet& b, StateTestJob&) {
             EXPECT_TRUE(detailsOf(a, "S1").getStagingDisks().empty());
             EXPECT_TRUE(detailsOf(b, "S3").getStagingDisks().empty());
         }},
        {"an empty components element: out-of-band", "<backup-prepare><appcomponents/></backup-prepare>",
         BackupController::kDataMovementOutOfBand, nullptr},
        {"a LUN named by HCTL in capitals, zpool declined",
         "<backup-prepare><appcomponents><appcomponent compuuid=\"S1\" staginglun=\"L1\" preformatted=\"true\" "
         "lunidtype=\"HCTL\" usezpool=\"false\" zfscompression=\"lz4\" changeid=\"c9\" pciSlotNumber=\"7x\" "
         "size=\"123\" index=\"2\" consistencyPoint=\"cp\" objectScsiId=\"scsi\" localId=\"loc\"/>"
         "</appcomponents></backup-prepare>",
         BackupController::kDataMovementOutOfBand,
         [](BackupVolumeSet& a, BackupVolumeSet& b, StateTestJob&) {
             StagingVolumeDetails d = detailsOf(a, "S1");
             ASSERT_EQ(1u, d.getStagingDisks().size());
             const StagingDiskDetails& disk = d.getStagingDisks()[0];
             EXPECT_EQ("S1", disk.getCompUuid());
             EXPECT_EQ("L1", disk.getStagingLun());
             // Letter case matters: "HCTL" gives 0 here, while "hctl" in the next case gives 3.
             EXPECT_EQ(0, disk.getLunIdType());
             EXPECT_EQ(1u, disk.isPreformatted());
             // The number is read up to the first character that is not a digit, so "7x" gives 7.
             EXPECT_EQ(7, disk.getPciSlotNumber());
             EXPECT_EQ(123u, disk.getSize());
             EXPECT_EQ("2", disk.getIndex());
             EXPECT_EQ("scsi", disk.getObjectScsiId());
             EXPECT_EQ("loc", disk.getLocalId());
             // Two separate flags: usezpool="false" leaves zpool disabled but still counts as a
             // choice made by the request.
             EXPECT_FALSE(d.getZpoolEnabled());
             EXPECT_TRUE(d.getZpoolChosen());
             EXPECT_EQ("lz4", d.getZfsCompression());
             // The request has no dedup attribute, so this is the value used when none is given.
             EXPECT_EQ("off", d.getZfsDedup());
             EXPECT_EQ("c9", d.getChangeId());
             EXPECT_EQ("cp", d.getConsistencyPoint());
             EXPECT_FALSE(d.getNfsStaging());
             // A disk goes just to the volume whose uuid the component names, not to its
             // neighbours in the same set.
             EXPECT_TRUE(detailsOf(a, "S2").getStagingDisks().empty());
             EXPECT_TRUE(detailsOf(b, "S3").getStagingDisks().empty());
         }},
        {"a LUN named by hctl, zpool chosen",
         "<backup-prepare><appcomponents><appcomponent compuuid=\"S3\" staginglun=\"L3\" preformatted=\"no\" "
         "lunidtype=\"hctl\" usezpool=\"true\"/></appcomponents></backup-prepare>",
         BackupController::kDataMovementOutOfBand,
         [](BackupVolumeSet&, BackupVolumeSet& b, StateTestJob&) {
             StagingVolumeDetails d = detailsOf(b, "S3");
             ASSERT_EQ(1u, d.getStagingDisks().size());
             EXPECT_EQ(3, d.getStagingDisks()[0].getLunIdType());
             // "no" counts as not preformatted, but the attribute is present, so the component is
             // still accepted.
             EXPECT_EQ(0u, d.getStagingDisks()[0].isPreformatted());
             EXPECT_TRUE(d.getZpoolEnabled());
             EXPECT_TRUE(d.getZpoolChosen());
             EXPECT_EQ("", d.getChangeId());
         }},
        {"a NAS component needs no LUN",
         "<backup-prepare><appcomponents><appcomponent compuuid=\"S2\">" + nasShare +
             "</appcomponent></appcomponents></backup-prepare>",
         BackupController::kDataMovementOutOfBand,
         [](BackupVolumeSet& a, BackupVolumeSet& b, StateTestJob&) {
             StagingVolumeDetails d = detailsOf(a, "S2");
             // The component has neither staginglun nor preformatted; its nas-share child is
             // enough to create the disk.
             ASSERT_EQ(1u, d.getStagingDisks().size());
             EXPECT_TRUE(d.getNfsStaging());
             // One NAS volume marks its whole set as NAS staging, although S1 in that set got no
             // disk. Set B is unaffected.
             EXPECT_TRUE(a.isNasStaging());
             EXPECT_FALSE(b.isNasStaging());
             EXPECT_EQ("/exports/s1", d.getStagingDisks()[0].getNasSharePath());
             ASSERT_NE(nullptr, d.getStagingDisks()[0].getNasMountReq());
             EXPECT_EQ("filer", d.getStagingDisks()[0].getNasMountReq()->getServerName());
         }},
        {"components without their LUN attributes or without a uuid are skipped",
         "<backup-prepare><appcomponents><appcomponent compuuid=\"S2\"/>"
         "<appcomponent compuuid=\"S1\" staginglun=\"L1\"/><appcomponent staginglun=\"L1\" preformatted=\"true\"/>"
         "<appcomponent compuuid=\"S3\" preformatted=\"true\"/><appcomponent compuuid=\"nowhere\" "
         "staginglun=\"L9\" preformatted=\"true\"/></appcomponents></backup-prepare>",
         BackupController::kDataMovementOutOfBand,
         [](BackupVolumeSet& a, BackupVolumeSet& b, StateTestJob&) {
             // S2 has neither LUN attribute, S1 lacks preformatted and S3 lacks staginglun. The
             // "nowhere" component is complete but matches no staging volume. The mode is still
             // out-of-band, since the components element itself is there.
             for (const char* uuid : {"S1", "S2"})
                 EXPECT_TRUE(detailsOf(a, uuid).getStagingDisks().empty()) << uuid;
             EXPECT_TRUE(detailsOf(b, "S3").getStagingDisks().empty());
             EXPECT_FALSE(a.isNasStaging());
         }},
        {"SAN ports reach every staging volume", "<backup-prepare>" + hba + "</backup-prepare>",
         BackupController::kDataMovementInBand,
         [](BackupVolumeSet& a, BackupVolumeSet& b, StateTestJob& job) {
             // Three child elements give two ports, in document order. For the iSCSI adapter the
             // port name comes from initiatorName.
             ASSERT_EQ(2u, job.controller().getMevSanPorts().size());
             EXPECT_EQ("p1", job.controller().getMevSanPorts()[0].getPortName());
             EXPECT_EQ("iqn.1", job.controller().getMevSanPorts()[1].getPortName());
             for (BackupVolumeSet* set : {&a, &b})
                 for (const std::shared_ptr<StagingVolume>& volume : set->getStagingVolumes()) {
                     ASSERT_EQ(2u, volume->getMevSanPorts().size()) << volume->getUuid();
                     EXPECT_EQ("n1", volume->getMevSanPorts()[0].getNodeName());
                     // This is the "host-port" that the loop below puts into the controller before
                     // the state starts.
                     EXPECT_EQ(1u, volume->getHostSanPorts().size());
                 }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once and will call TearDown again after the test.
        // Both can be repeated: make_unique replaces the job, and reset on an empty pointer does
        // nothing.
        SetUp();
        giveVolumeSets();
        SanPortDetails hostPort;
        hostPort.setPortName("host-port");
        job_->controller().getHostSanPorts().push_back(hostPort);
        XmlCommand started;
        // Reading the start reply here also takes it out of the way of the check further down that
        // nothing more was sent.
        started.parse(startAndReply());
        ASSERT_EQ("backup-start", started.name);
        state_->onInput(job_->link().messenger(), c.request, 0, 0);
        // onInput gives its outcome to the controller, not to its caller, so the result is looked
        // up there.
        ASSERT_FALSE(job_->controller().stateResults.empty());
        EXPECT_TRUE(job_->controller().stateResults.back().isSuccess());
        EXPECT_EQ(c.mode, job_->controller().getDataMovementMode());
        // Both services learn the mode, even when the request names no volume of theirs.
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(c.mode, job_->service(i).getMode());
        if (c.check)
            c.check(*a_, *b_, *job_);
        EXPECT_EQ("(none)", job_->sentSinceLastRead());
        TearDown();
    }
}

TEST_F(DiscoverBackupTargetsTest, JobSettingsForceLvmAndEnableGpfsOnTheStagedVolumes)
{
    giveVolumeSets();
    // S1 alone is marked as GPFS, so that S1 and S2 differ in nothing but this when both receive a
    // LUN.
    changeDetails(*a_, "S1", [](StagingVolumeDetails& d) { d.setGpfs(true); });
    job_->controller().useGpfs_ = true;
    job_->controller().hasScriptedDatabaseApp_ = true;
    startAndReply();
    state_->onInput(job_->link().messenger(),
                    "<backup-prepare><appcomponents><appcomponent compuuid=\"S1\" staginglun=\"L1\" "
                    "preformatted=\"true\"/><appcomponent compuuid=\"S2\" staginglun=\"L2\" preformatted=\"true\"/>"
                    "</appcomponents></backup-prepare>",
                    0, 0);
    // The job setting is not enough by itself: S2 is staged under the same setting but is not
    // marked as GPFS, so it stays disabled.
    EXPECT_TRUE(detailsOf(*a_, "S1").getGpfsEnabled());
    EXPECT_FALSE(detailsOf(*a_, "S2").getGpfsEnabled());
    // Forced LVM does not depend on the GPFS mark, so S1 and S2 both have it. S3 received no
    // component and is left alone.
    EXPECT_TRUE(detailsOf(*a_, "S1").getForcedLvm());
    EXPECT_TRUE(detailsOf(*a_, "S2").getForcedLvm());
    EXPECT_FALSE(detailsOf(*b_, "S3").getForcedLvm());
}

// A service that replaced some of the job's files (the system state's) has the job close them and forget them: the
// job never names a closed stream, and closes each of its streams once.
TEST_F(DiscoverBackupTargetsTest, FilesAServiceReplacedLeaveTheJobsList)
{
    ConfigFileTable& files = job_->controller().getConfigFiles();
    for (const char* name : {"Catalog.xml", "source.json", "source.xml"}) {
        files[name] = std::tmpfile();
        ASSERT_NE(nullptr, files[name]);
    }
    // "never.received" is not in the table, so a released name without an entry must be passed
    // over without harm.
    job_->service(1).setReleasedOnIdentify({"source.json", "source.xml", "never.received"});
    startAndReply();
    // Of three entries, the two released ones are gone; "Catalog.xml" was not named by the service
    // and stays open in the job's list.
    EXPECT_EQ(1u, files.size());
    EXPECT_EQ(1u, files.count("Catalog.xml"));
}

TEST_F(DiscoverBackupTargetsTest, OnlyAnOutOfBandCatalogReloadsItsVolumeSets)
{
    // Holds one entry that matches set A, one whose uuid belongs to no set of the job and one with
    // no uuid at all. Set B is not listed.
    const std::string volumeSets = "<volumeSets><volumeSet uuid=\"A\"><stagingVolumeGroup/></volumeSet>"
                                   "<volumeSet uuid=\"other\"/><volumeSet/></volumeSets>";
    struct Case {
        const char* name;
        std::string catalog;
        // How often set A is expected to be reloaded.
        size_t reloads;
    } cases[] = {
        {"out-of-band",
         "<catalog><hostObjectMetadata><backupHost><applicationsAndVolumesets datamovementmode=\"outofband\">" +
             volumeSets + "</applicationsAndVolumesets></backupHost></hostObjectMetadata></catalog>",
         1},
        {"in-band",
         "<catalog><hostObjectMetadata><backupHost><applicationsAndVolumesets datamovementmode=\"inband\">" +
             volumeSets + "</applicationsAndVolumesets></backupHost></hostObjectMetadata></catalog>",
         0},
        {"no mode",
         "<catalog><hostObjectMetadata><backupHost><applicationsAndVolumesets>" + volumeSets +
             "</applicationsAndVolumesets></backupHost></hostObjectMetadata></catalog>",
         0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        giveVolumeSets();
        // The catalog has to be in the job's files before the start, because the reloads are
        // checked right after execute, with no prepare request in between.
        receivedCatalog(c.catalog);
        startAndReply();
        ASSERT_EQ(c.reloads, a_->reloads.size());
        if (c.reloads) {
            XmlCommand reloaded;
            // The set is given its own volumeSet element with the children, not the whole list it
            // was taken from.
            reloaded.parse(a_->reloads[0]);
            EXPECT_EQ("volumeSet", reloaded.name);
            EXPECT_EQ("A", reloaded.getAttribute("uuid"));
            EXPECT_NE(nullptr, reloaded.findChild("stagingVolumeGroup"));
        }
        // B stays untouched even in the out-of-band case, since the catalog has no entry for it.
        EXPECT_TRUE(b_->reloads.empty());
        TearDown();
    }
}

TEST_F(DiscoverBackupTargetsTest, TheWaitEndsAtAnyCloseAndAtAHeartbeatThatCannotBeSent)
{
    struct Case {
        const char* name;
        bool timeout; // else the session closes
        bool linkDown;
        int code; // 0: still waiting
    } cases[] = {
        {"timer expiry, heartbeat sent", true, false, 0},
        {"timer expiry, link down", true, true, 5063},
        {"session closed, link still up", false, false, 5017},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // No volume sets are given here: the state starts and waits without them.
        startAndReply();
        if (c.linkDown)
            job_->link().messenger().makeOffline(false);
        // The expiry is called directly with the state's own timer, so the test does not have to
        // wait for real time to pass.
        if (c.timeout)
            state_->onHeartbeatTimeout(*state_->heartbeatTimer());
        else
            state_->onSessionClosed(job_->link().messenger());
        // No reconnect waits in this state.
        EXPECT_EQ(0, job_->link().messenger().heartbeats);
        if (c.code == 0) {
            EXPECT_TRUE(job_->controller().stateResults.empty());
            // After a heartbeat that went out the timer must be set again, or the next one would
            // never be sent.
            EXPECT_TRUE(state_->heartbeatTimer()->hasTimer());
        } else {
            ASSERT_FALSE(job_->controller().stateResults.empty());
            // The two endings keep different codes: 5063 when the heartbeat finds the link down,
            // 5017 when the session closes, even though the link is still up in that case.
            EXPECT_EQ(c.code, job_->controller().stateResults.back().getErrorCode());
            // Once a result has been reported no timer may be left, as a later expiry would call
            // into a state that has ended.
            EXPECT_FALSE(state_->heartbeatTimer()->hasTimer());
        }
        TearDown();
    }
}

} // namespace
