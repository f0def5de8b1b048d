/*
 * Checks which handler the restore service picks, which applications and volume sets it keeps from
 * a request, and how its mount, revert, metadata and environment steps behave. A shared fixture
 * builds the service over recording fakes, so a test sets options, feeds in a request, runs a step
 * and then reads the return code, the recorded calls and the captured log. Requestor and disk
 * calls go to one journal, which copies them into the call log that the volume fakes also write,
 * and this gives one order across them. Failures are scripted by naming the exact call text and
 * its code before the step runs.
 */
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/vss/restore/service/testing/restore_fakes.h"
#include "hostagents/zurozira/vss/restore/service/vss_oob_app_restore_handler.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace {

// The literal does not fit a signed 32-bit int, so the cast gives a negative code, -2147467259.
// The revert test expects the log to show the same bits as 0x80004005.
constexpr int kVssRestoreServiceEFail = static_cast<int>(0x80004005u);

// An "application" element that loads: every writer but the file systems needs a logical component.
std::string applicationXml(const std::string& name, const std::string& type, const std::string& path = "SRV")
{
    // The full path is built as two backslashes, the path, a backslash and the name, so "Custom"
    // on "SRV" gives \\SRV\Custom. The values go in unescaped, so a name or type with a quote, an
    // ampersand or an angle bracket would break the XML.
    return "<application name=\"" + name + "\" type=\"" + type + "\" friendlytype=\"F\" pathname=\"" + path +
           "\" fullpath=\"\\\\" + path + "\\" + name +
           "\"><LogicalComponents><LogicalComponent description=\"d\" freespace=\"0\" name=\"" + name +
           "\" totalsize=\"0\" type=\"" + type + "\"/></LogicalComponents></application>";
}

std::string applicationsXml(std::initializer_list<std::string> elements)
{
    // The wrapping root matters: the targets test passes a bare application element as well and
    // expects no application from it. An empty list gives an empty but well-formed applications
    // element.
    std::string text = "<applications>";
    for (const std::string& element : elements)
        text += element;
    return text + "</applications>";
}

// Members are built in declaration order and destroyed in reverse. The journal therefore has to
// stay above the fakes and the service that refer to it, and the service goes before the journal
// does.
class VssRestoreServiceTest : public ::testing::Test {
protected:
    VssRestoreServiceTest()
    {
        auto requestor = std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
        // The raw pointer has to be taken before the move on the next line, which leaves the local
        // pointer empty. From then on the service owns the requestor.
        requestor_ = requestor.get();
        service_ = std::make_unique<Service>(std::move(requestor), journal_);
        // The lambda holds its own share of the call log, so the log stays alive as long as the
        // journal can still mirror into it. Mirroring is what lets a test compare the position of
        // a revert with that of a disk or volume call.
        journal_.mirrorTo([log = log_](const std::string& call) { log->add(call); });
    }

    // The service with its revert requestor recording into the same journal.
    class Service : public VssRestoreService {
    public:
        Service(std::unique_ptr<VssRequestor> requestor, core_testing::CallJournal& journal)
            : VssRestoreService(nullptr, nullptr, std::move(requestor)), journal_(journal)
        {}

    protected:
        std::unique_ptr<VssRequestor> createRevertRequestor() override
        {
            // The revert gets a requestor of its own, apart from the one behind requestor_.
            // Settings made on requestor_, such as its known types, do not reach it, but a failure
            // scripted on the shared journal does.
            return std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
        }

    private:
        // A reference and not a copy, so reverts show up in the fixture's journal. The journal has
        // to outlive the service.
        core_testing::CallJournal& journal_;
    };

    std::shared_ptr<FakeRestoreVolumeSet> volumeSet(const std::string& uuid, const std::string& entityType)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, uuid);
        // The first entity carries the uuid as its own type and the second carries the type under
        // test. The generic metadata conversion is expected to write the same pair, with
        // "generic_volume_7" as the uuid and "vssvolume" as the second type.
        set->entityXml = {"<entity entityName=\"" + uuid + "\" entityType=\"" + uuid + "\"/>",
                          "<entity entityName=\"" + uuid + "\" entityType=\"" + entityType + "\"/>"};
        return set;
    }
    // A VSS volume set whose one live volume (on a disk named after it) the revert names.
    std::shared_ptr<FakeLiveVolume> addLiveVolume(const std::string& volume, const std::string& mountPoint)
    {
        auto set = volumeSet("vs-1", "vssvolume");
        auto live = std::make_shared<FakeLiveVolume>(log_, volume, mountPoint);
        live->lunMapFlag = true;
        set->liveGroup->volumes.push_back(live);
        // The lookup key is the mount point, not the volume name. The disk is "Disk 1" whatever
        // volume is passed in, and the disk expectations and scripted failures below rely on that
        // text.
        disks_.disksOfVolume[mountPoint] = {"Disk 1"};
        // A local result keeps the setup from leaving anything in result_, which the tests hand to
        // the step they check.
        ExecutionResult result;
        service_->initializeRestoreTargets(result, applicationsXml({applicationXml("E:\\", "FileSystem", "E:\\")}),
                                           {set}, {});
        return live;
    }
    // Searches all text captured since the test began. Nothing clears the capture between the
    // phases of a test, so a message from an earlier phase still matches later; clearing
    // log_->calls does not affect it.
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"vss-restore-service"};
    core_testing::LogCapture capture_;
    CallLogPtr log_ = std::make_shared<CallLog>();
    core_testing::CallJournal journal_;
    restore_testing::RevertVdsManager disks_{journal_};
    cluster_testing::RecordingClusterDiskHelpers cluster_{journal_};
    // Not owned, and valid only while the service built in the constructor exists. A test that
    // replaces service_ has to keep a pointer to its new requestor instead.
    restore_testing::RecordingRestoreRequestor* requestor_ = nullptr;
    std::unique_ptr<Service> service_;
    ExecutionResult result_;
};

// The rows fix an order of precedence. Types 4 and 5 give the no-op handler, even with log options
// set; then log options win over the data movement mode; and only type 3 with mode 2 gives the
// in-band handler.
TEST_F(VssRestoreServiceTest, TheHandlerFollowsTypeModeAndLogOptions)
{
    struct Case {
        int type;
        int mode;
        const char* options;
        // A type_info cannot be copied, and the objects typeid refers to live until the program
        // ends, so a reference is the right way to hold one in the table.
        const std::type_info& handler;
    };
    const Case cases[] = {
        {3, 2, "", typeid(VssIBAppRestoreHandler)},
        {3, 1, "", typeid(VssOOBAppRestoreHandler)},
        {3, 0, "", typeid(VssOOBAppRestoreHandler)},
        {1, 2, "", typeid(VssOOBAppRestoreHandler)},
        // An unmount in band is still the out-of-band handler's.
        {2, 2, "", typeid(VssOOBAppRestoreHandler)},
        {4, 2, "quorlin#true|quorlintype#log", typeid(VssNoOpRestoreHandler)},
        {5, 1, "", typeid(VssNoOpRestoreHandler)},
        {1, 1, "quorlin#true|quorlintype#LOG", typeid(VssLogRestoreHandler)},
        {2, 2, "quorlin#true|quorlintype#Log", typeid(VssLogRestoreHandler)},
        {3, 2, "quorlintype#LOG|quorlin#true", typeid(VssLogRestoreHandler)},
        // Only "true" exactly turns log management on.
        {3, 2, "quorlin#TRUE|quorlintype#LOG", typeid(VssIBAppRestoreHandler)},
        {3, 2, "quorlin#yes|quorlintype#log", typeid(VssIBAppRestoreHandler)},
        {3, 1, "quorlintype#log", typeid(VssOOBAppRestoreHandler)},
        {3, 1, "quorlin#true|quorlintype#db", typeid(VssOOBAppRestoreHandler)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.mode) + " " + c.options);
        // One service runs through all the rows, so each row sets type, mode and options again. An
        // empty options string also has to clear the log options of the row before it.
        service_->setOperationType(c.type);
        service_->setDataMovementMode(c.mode);
        service_->setPolicyOptions(c.options);
        std::shared_ptr<VssRestoreHandler> handler = service_->getRestoreHandler();
        ASSERT_TRUE(handler);
        // Applied to a reference to a polymorphic class, typeid gives the dynamic type of the
        // handler. Applied to the shared pointer itself it would name the pointer type and tell
        // the rows nothing.
        const VssRestoreHandler& made = *handler;
        EXPECT_EQ(typeid(made), c.handler);
        // The first handler is still held here, so its address cannot be reused. Different
        // pointers therefore prove that a second object was made.
        EXPECT_NE(service_->getRestoreHandler(), handler) << "a new handler per step";
    }

    // The log handler replays on its own only under the first log model.
    service_->setOperationType(3);
    // The mode is still 1 from the last row, which does not matter because the log options decide
    // before the mode is looked at.
    service_->setPolicyOptions("quorlin#true|quorlintype#log");
    for (int model : {1, 2}) {
        service_->setLogModel(model);
        // The cast gives null for any other handler, so the assertion below also checks the choice
        // before the replay flag is read.
        auto log = std::dynamic_pointer_cast<VssLogRestoreHandler>(service_->getRestoreHandler());
        ASSERT_TRUE(log);
        EXPECT_EQ(log->getLogReplayEnabled(), model == 1);
    }
}

// Calls the handler directly, so a zero here is the handler's own answer and not the service
// skipping a step for want of applications.
TEST_F(VssRestoreServiceTest, NoOpHandlerAnswersEveryStepWithZeroAndTouchesNothing)
{
    ExecutionResult result;
    RestoreService::MountedApplicationMap mounted;
    for (int type : {4, 5}) {
        service_->setOperationType(type);
        std::shared_ptr<VssRestoreHandler> handler = service_->getRestoreHandler();
        bool rescan = false;
        EXPECT_EQ(handler->initializeRestoreTargets(result, "<applications/>", {}, {}), 0);
        EXPECT_EQ(handler->validateApplications(result), 0);
        EXPECT_EQ(handler->prepareApplicationsForMount(result, {}, {}), 0);
        EXPECT_EQ(handler->prepareMappedVolumes(result, rescan), 0);
        EXPECT_EQ(handler->mountMappedApplications(result, mounted), 0);
        EXPECT_EQ(handler->unmountMappedApplications(result), 0);
        EXPECT_EQ(handler->postProcessApplications(result), 0);
        EXPECT_EQ(handler->syncLiveVolumesFromStagingVolumes(result), 0);
        // The flag is passed by reference to prepareMappedVolumes and has to come back as it went
        // in, or the caller would be told to rescan for a step that did nothing.
        EXPECT_FALSE(rescan);
    }
    // Checked once after both types, so making the handlers and running their steps must leave no
    // requestor or disk call in the journal.
    EXPECT_TRUE(journal_.calls().empty());
}

// Each row gives an operation type, the applications text and whether the backup components
// document is there, then the names kept in order and the VSS restore flag. The document makes the
// difference for Hyper-V alone: without it the flag is false, while SQL Server alone has it true
// either way.
TEST_F(VssRestoreServiceTest, RestoreTargetsFromTheApplicationsDocument)
{
    const std::string hyperV = applicationXml("Web", "Microsoft Hyper-V VSS Writer", "VM-1");
    const std::string sales = applicationXml("INST\\Sales", "SqlServerWriter");
    const std::string master = applicationXml("INST\\master", "SqlServerWriter");
    // The closing newline is deliberate: the requestor must hold the text exactly, so a read that
    // dropped the last line break would fail the comparison.
    const std::string document = "<doc>backup components</doc>\n";
    struct Case {
        const char* name;
        int type;
        std::string applications;
        bool configFile;
        std::vector<std::string> kept;
        bool useVssRestore;
    };
    const Case cases[] = {
        {"Hyper-V without the document", 3, applicationsXml({hyperV}), false, {"Web"}, false},
        {"Hyper-V with the document", 3, applicationsXml({hyperV}), true, {"Web"}, true},
        {"SQL Server without the document", 3, applicationsXml({sales}), false, {"INST\\Sales"}, true},
        {"master skipped in place", 3, applicationsXml({master, sales}), true, {"INST\\Sales"}, true},
        {"master kept for a mount", 1, applicationsXml({master}), true, {"INST\\master"}, true},
        {"listed twice, added once", 3, applicationsXml({sales, sales, hyperV}), true, {"INST\\Sales", "Web"}, true},
        {"root application gives none", 3, sales, true, {}, false},
        {"no document", 3, "", true, {}, false},
        {"element that does not load", 3, applicationsXml({"<application name=\"x\" type=\"SqlServerWriter\"/>"}),
         true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore_testing::RecordingRestoreRequestor* requestor = nullptr;
        {
            auto owned = std::make_unique<restore_testing::RecordingRestoreRequestor>(journal_);
            requestor = owned.get();
            // A new service for each row keeps applications and files of one row out of the next.
            // It also replaces the service that owned the fixture's requestor, so requestor_ must
            // not be used in this test; the local pointer takes its place.
            service_ = std::make_unique<Service>(std::move(owned), journal_);
        }
        service_->setOperationType(c.type);
        RestoreService::OpenFiles files;
        // A second stream that is not the configuration document. The size check at the end shows
        // that the service keeps it too: 2 files with the document, 1 without.
        files["other"] = std::make_shared<std::stringstream>("other");
        if (c.configFile) {
            auto file = std::make_shared<std::stringstream>(document);
            file->seekg(0, std::ios::end); // the service reads it from its start, wherever the job left it
            files[VssRestoreService::kVssConfigFile] = file;
        }
        ExecutionResult result;
        // Zero is expected in the rows without usable applications as well: an empty text, a wrong
        // root or an element that does not load gives an empty list, not a failed step.
        ASSERT_EQ(service_->initializeRestoreTargets(result, c.applications, {}, files), 0);
        std::vector<std::string> names;
        for (const auto& application : service_->getApplications())
            names.push_back(application->getName());
        EXPECT_EQ(names, c.kept);
        // One restore target for each application kept, so a skipped master or a duplicate must
        // leave no target behind.
        EXPECT_EQ(service_->getRestoreTargets().size(), c.kept.size());
        EXPECT_EQ(service_->getUseVssRestore(), c.useVssRestore);
        // Starts empty, so a row without the document passes whether the requestor writes an empty
        // text or leaves the argument alone.
        std::string held;
        requestor->getBackupConfigXmlDoc(held);
        EXPECT_EQ(held, c.configFile ? document : "");
        EXPECT_EQ(service_->getConfigFiles().size(), files.size());
    }
}

TEST_F(VssRestoreServiceTest, VssVolumeSetsAndWritersOfTheRequest)
{
    // Of the three sets only this one has a "vssvolume" entity. The second is typed for another
    // writer and the third has no entity XML, and both must be dropped.
    auto vss = volumeSet("vs-vss", "vssvolume");
    auto other = volumeSet("vs-other", "SqlServerWriter");
    auto none = std::make_shared<FakeRestoreVolumeSet>(log_, "vs-none");
    EXPECT_FALSE(service_->hasVssApplications());
    ASSERT_EQ(service_->initializeRestoreTargets(result_, "", {other, vss, none}, {}), 0);
    ASSERT_EQ(service_->getVolumeSets().size(), 1u);
    EXPECT_EQ(service_->getVolumeSets()[0], vss);

    // Steps that need VSS applications do nothing without them; a mount still asks its handler.
    EXPECT_FALSE(service_->hasVssApplications());
    service_->setOperationType(3);
    EXPECT_EQ(service_->prepareApplicationsForRestore_Impl(result_), 0);
    EXPECT_EQ(service_->processApplicationsPostRestore_Impl(result_), 0);
    EXPECT_EQ(service_->syncLiveVolumesFromStagingVolumes_Impl(result_), 0);
    // The three steps returned 0 without a requestor or disk call. This has to be checked before
    // the mount preparation below, which does go on to its handler.
    EXPECT_TRUE(journal_.calls().empty());
    EXPECT_EQ(service_->prepareApplicationsForMount_Impl(result_, "", {}, {}), 0);
    EXPECT_TRUE(logged("Preparing applications for mount"));

    // A writer the connector does not name counts once the host's requestor has applications of it.
    const std::string custom = applicationsXml({applicationXml("Custom", "Custom Writer")});
    ASSERT_EQ(service_->initializeRestoreTargets(result_, custom, {}, {}), 0);
    EXPECT_FALSE(service_->hasVssApplications());
    EXPECT_FALSE(service_->supportsApplicationType(ManagedEntity("Custom", "", "Custom Writer", "SRV")));
    // The type is added after the request was read, and the answers change without reading it
    // again. The service therefore has to ask the requestor at the time of the call and not keep
    // an answer from initialization.
    requestor_->knownTypes.insert("Custom Writer");
    EXPECT_TRUE(service_->hasVssApplications());
    EXPECT_TRUE(service_->supportsApplicationType(ManagedEntity("Custom", "", "Custom Writer", "SRV")));
    // Hyper-V machines are not among the applications restored by name.
    EXPECT_TRUE(service_->supportsApplicationType(ManagedEntity("E:\\", "", "FileSystem", "E:\\")));
    EXPECT_FALSE(service_->supportsApplicationType(ManagedEntity("Web", "", "Microsoft Hyper-V VSS Writer", "VM")));
    EXPECT_TRUE(logged("Initializing application - name - Custom, type - Custom Writer, path- SRV"));
}

TEST_F(VssRestoreServiceTest, GenericVolumeMetadataBecomesAVssVolumeSet)
{
    // The uuid is "generic_volume_" followed by the id passed in, here 7. The staging text does
    // not depend on the metadata, so it is the same for all rows, even the one that is not XML.
    const std::string staging =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><stagingVolumeGroup><stagingVolume uuid=\"generic_volume_7\">"
        "<protectableEntities><entity entityName=\"generic_volume_7\" entityType=\"generic_volume_7\"/>"
        "<entity entityName=\"generic_volume_7\" entityType=\"vssvolume\"/></protectableEntities></stagingVolume>"
        "</stagingVolumeGroup>";
    // Written out of name order on purpose, so the expected output shows the sorting and not just
    // a copy.
    const std::string volumeAttributes = "volName=\"v\" mountPoint=\"E:\\\" fsType=\"NTFS\" isLVM=\"false\" "
                                         "vgName=\"g\" blockSize=\"4096\" isBootVolume=\"false\"";
    // Attributes come out in name order.
    const std::string copied = "blockSize=\"4096\" fsType=\"NTFS\" isBootVolume=\"false\" isLVM=\"false\" "
                               "mountPoint=\"E:\\\"";
    // Split from the part above because uniqueId sorts between mountPoint and vgName, and its
    // value differs by row. In the first row it becomes "S:1024:100", the id, start offset and
    // length of the first host object, while the live volume's uuid stays "U".
    const std::string copiedTail = " vgName=\"g\" volName=\"v\"";
    auto host = [](const char* id, const char* offset) {
        return std::string("<hostObject uniqueId=\"") + id + "\" volumeStartOffset=\"" + offset +
               "\" volumeLength=\"100\" pvUuid=\"pv-" + id + "\"/>";
    };
    auto copiedHost = [](const char* id, const char* offset) {
        return std::string("<hostObject pvUuid=\"pv-") + id + "\" uniqueId=\"" + id + "\" volumeLength=\"100\" " +
               "volumeStartOffset=\"" + offset + "\"/>";
    };
    // The rows without a logical volume cut the final ">" from this text and add "/>", which turns
    // the opening tag into an empty group element.
    const std::string liveHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><liveVolumeGroup>";
    const std::string liveTail = "</liveVolumeGroup>";
    struct Case {
        const char* name;
        std::string metadata;
        std::string live;
    };
    const Case cases[] = {
        {"two host objects, the first names the volume, both in reverse order",
         "<logicalVolume uniqueId=\"U\" " + volumeAttributes + ">" + host("S", "1024") + "<other/>" +
             host("T", "2048") + "</logicalVolume>",
         liveHead + "<liveVolume uuid=\"U\"><logicalVolume " + copied + " uniqueId=\"S:1024:100\"" + copiedTail + ">" +
             copiedHost("T", "2048") + copiedHost("S", "1024") + "</logicalVolume></liveVolume>" + liveTail},
        // The serialiser leaves empty attributes out; the job reads a missing one as empty.
        {"no uniqueId, no host object",
         "<?xml version=\"1.0\"?><logicalVolume " + volumeAttributes + "/>",
         liveHead + "<liveVolume><logicalVolume " + copied + copiedTail + "/></liveVolume>" + liveTail},
        {"two logical volumes in reverse order",
         "<logicalVolume uniqueId=\"A\"/><logicalVolume uniqueId=\"B\"/>",
         liveHead + "<liveVolume uuid=\"B\"><logicalVolume/></liveVolume><liveVolume uuid=\"A\"><logicalVolume/>" +
             "</liveVolume>" + liveTail},
        {"no logical volume", "<volume uniqueId=\"A\"/>", liveHead.substr(0, liveHead.size() - 1) + "/>"},
        {"not XML", "logicalVolume", liveHead.substr(0, liveHead.size() - 1) + "/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start with old text, so a conversion that appended to them or left them
        // alone would fail.
        std::string live = "stale";
        std::string stagingGroup = "stale";
        ASSERT_EQ(service_->convertGenericVolumeMetadata(7, c.metadata, live, stagingGroup), 0);
        EXPECT_EQ(live, c.live);
        EXPECT_EQ(stagingGroup, staging);
        // Both are documents a parser takes as they are.
        for (const std::string* text : {&live, &stagingGroup}) {
            const std::filesystem::path file = root_.path() / "group.xml";
            // The stream is a temporary that closes at the end of this statement, so the text is
            // on disk before the parser below opens the file. Each pass overwrites the same file.
            std::ofstream(file) << *text;
            // The result is 0 only if the shell found xmllint and it parsed the file, so the test
            // needs that tool on the path.
            EXPECT_EQ(std::system(("xmllint --noout " + file.string()).c_str()), 0) << *text;
        }
    }
    std::string live = "stale";
    std::string stagingGroup = "stale";
    // Empty metadata differs from metadata that is not XML: both outputs are cleared, where the
    // unreadable text still gives an empty live group and a full staging group.
    EXPECT_EQ(service_->convertGenericVolumeMetadata(7, "", live, stagingGroup), 0);
    EXPECT_EQ(live, "");
    EXPECT_EQ(stagingGroup, "");
}

TEST_F(VssRestoreServiceTest, AFailedRevertStopsTheMountUnlessItIsARemount)
{
    addLiveVolume("\\\\?\\Volume{e}\\", "E:\\");
    service_->setDataMovementMode(1);
    service_->setPersistentSnapshotSetId("set-1");
    // The text has to match the recorded call exactly, volume name and snapshot set id included,
    // or the revert would succeed.
    journal_.failWith("RevertVssSnapshot \\\\?\\Volume{e}\\ set-1", kVssRestoreServiceEFail);

    EXPECT_EQ(service_->mountMappedVolumes_Impl(result_), VssRestoreService::kRevertFailed);
    EXPECT_TRUE(logged("revertMappedVolumes - failed to revert snapshot set-1 for volume \\\\?\\Volume{e}\\, error "
                       "0x80004005"));
    // The step has to return before default mount points are assigned or disks rescanned.
    EXPECT_EQ(log_->count("assignDefaultMountPoints"), 0u);
    EXPECT_EQ(log_->count("rescanDisks"), 0u);

    // Only the call log is cleared. The journal keeps its calls, and the revert count further down
    // depends on that.
    log_->calls.clear();
    service_->setRemount(true);
    service_->mountMappedVolumes_Impl(result_);
    EXPECT_TRUE(logged("mountMappedVolumes_Impl Ignoring error for VSS revert snapshot for remount case"));
    EXPECT_EQ(log_->count("assignDefaultMountPoints vs-1"), 1u);

    // A revert that works rescans everything once it is done.
    log_->calls.clear();
    // A code of 0 replaces the scripted failure for the same call.
    journal_.failWith("RevertVssSnapshot \\\\?\\Volume{e}\\ set-1", 0);
    service_->setRemount(false);
    service_->mountMappedVolumes_Impl(result_);
    // Three over the whole test: the failed mount, the remount that ignored the failure, and this
    // one. A remount therefore still tries the revert.
    EXPECT_EQ(journal_.callsStartingWith("RevertVssSnapshot").size(), 3u);
    EXPECT_EQ(log_->count("rescanDisks 1 1 1"), 1u);
    EXPECT_EQ(log_->count("assignDefaultMountPoints vs-1"), 1u);
}

TEST_F(VssRestoreServiceTest, LiveVolumesComeBackAfterAFailedRevertWhichStillFailsTheStep)
{
    auto live = addLiveVolume("\\\\?\\Volume{e}\\", "E:\\");
    service_->setDataMovementMode(2);
    // Unmounting has to come first, because it notes the disks of the live volumes, and those are
    // the disks the mount step then takes offline and online.
    ASSERT_EQ(service_->unmountLiveVolumes_Impl(result_), 0);
    ASSERT_EQ(service_->getLiveVolumeDisks(), std::set<std::string>{"Disk 1"});
    service_->setPersistentSnapshotSetId("set-1");
    journal_.failWith("RevertVssSnapshot \\\\?\\Volume{e}\\ set-1", kVssRestoreServiceEFail);
    // A disk that does not go offline is logged and not brought online, but it does not end the
    // step: the revert is still tried, and its failure, not the 5, is what the step returns.
    journal_.failWith("offlineDisk Disk 1", 5);
    log_->calls.clear();

    EXPECT_EQ(service_->mountLiveVolumes_Impl(result_), VssRestoreService::kRevertFailed);
    EXPECT_TRUE(logged("mountLiveVolumes_Impl - failed to offline disk Disk 1, error 5"));
    EXPECT_EQ(log_->count("onlineDisk"), 0u);
    EXPECT_EQ(log_->count("mountVolume \\\\?\\Volume{e}\\ E:\\"), 1u) << testing::PrintToString(log_->calls);
    // The disks are cycled and rescanned before the revert, and the volumes mounted after it.
    EXPECT_LT(std::find(log_->calls.begin(), log_->calls.end(), "rescanDisks 1 0 1") - log_->calls.begin(),
              std::find(log_->calls.begin(), log_->calls.end(), "RevertVssSnapshot \\\\?\\Volume{e}\\ set-1") -
                  log_->calls.begin());

    // Without a snapshot set nothing is reverted.
    service_->setPersistentSnapshotSetId("");
    journal_.failWith("offlineDisk Disk 1", 0);
    log_->calls.clear();
    EXPECT_EQ(service_->mountLiveVolumes_Impl(result_), 0);
    EXPECT_EQ(log_->count("RevertVssSnapshot"), 0u);
    // The disk is not taken offline either, although that call would now succeed.
    EXPECT_EQ(log_->count("offlineDisk"), 0u);
}

TEST_F(VssRestoreServiceTest, LunMetadataFailureIs5061)
{
    std::map<std::string, bool> boot;
    ObjectMappings mappings;
    std::vector<std::string> records;
    RestoreService::OpenFiles files;
    // The same call without a scripted failure returns 0 first, so the error below can only come
    // from the failure set next.
    EXPECT_EQ(service_->getFsMetadataFromMappedLuns_Impl(result_, boot, mappings, records, files, {}, {}, "op"), 0);
    journal_.failWith("getFsMetadataFromMappedLuns", -1);
    // The inner -1 is not passed on. The step returns its own code and also stores it in the
    // result, so both places have to agree.
    EXPECT_EQ(service_->getFsMetadataFromMappedLuns_Impl(result_, boot, mappings, records, files, {}, {}, "op"),
              VssRestoreService::kLunMetadataFailed);
    EXPECT_EQ(result_.getErrorCode(), VssRestoreService::kLunMetadataFailed);
}

TEST_F(VssRestoreServiceTest, SetEnvRenamesTheSqlInstanceOnly)
{
    // The value has outer spaces, lower case and the default instance name. The spaces and the
    // "\mssqlserver" part are dropped and the rest is put in upper case, which leaves "HOST1". The
    // caller's map is changed in place.
    std::map<std::string, std::string> env = {{"sqlinstance", " host1\\mssqlserver "}, {"other", "x"}};
    service_->setEnv(env);
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"sqlinstance", "HOST1"}, {"other", "x"}}));
    EXPECT_TRUE(logged("VssRestoreService::setEnv - changing sqlinstance from  host1\\mssqlserver  to HOST1"));
    EXPECT_TRUE(logged("VssRestoreService::setEnv - new sqlinstance  HOST1 "));

    // An empty instance name stays empty and its key stays in the map.
    std::map<std::string, std::string> empty = {{"sqlinstance", ""}};
    service_->setEnv(empty);
    EXPECT_EQ(empty.at("sqlinstance"), "");
}

} // namespace
