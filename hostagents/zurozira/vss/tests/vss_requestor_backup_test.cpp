/*
 * Drives VssRequestor through shadow-copy backups over a temporary platform root, where volumes,
 * writers and registry values are set up beforehand and shadow copies appear as plain folders. A
 * full run goes initializeBackup, setProviderId, an optional setSnapshotCallback,
 * CreateVssSnapshotSet, prepareSnapshotSet and activateSnapshotSet; without a callback the caller
 * then ends it with backupComplete. Results are read back from return codes, the application list
 * that initializeBackup edits in place, the backup-components document, the captured log and the
 * copied folder. Injected faults and the logger level outlive a single requestor, so the fixture
 * resets them after each test.
 */
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/tal_vss_sw_provider.h"
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The GUID has to match the volume that SetUp adds to volumes.xml with csv="true"; that entry is
// what makes this name a cluster-shared volume.
constexpr wchar_t kCsvVolume[] = L"\\\\?\\Volume{c5c5c5c5-0000-0000-0000-0000000000c5}\\";
// The requestor takes and returns volume names as UTF-8 strings, while the fixture's constant is
// wide, so the comparisons need this converted copy.
const std::string kVssRequestorBackupVolumeE = platform::toUtf8(platform::testing::kVolumeE);

// The road as the backup handlers drive it; the two entry points of the job model are not used here.
class RoadRequestor : public VssRequestor {
public:
    // Both overrides answer -1, so a test that strayed into the job model would fail its check for
    // 0. The using declarations below open members of the base class to the tests, which read them
    // directly.
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }

    using VssRequestor::csvVolumeCount;
    using VssRequestor::gatheredWriters;
    using VssRequestor::providerId;
    using VssRequestor::snapshotVolumes;
    using VssRequestor::vssObject;
};

// Keeps the whole sequence of results rather than the last one, so comparing it with a one-element
// vector also proves that the callback ran exactly once.
struct CallbackRecord {
    std::vector<int32_t> results;
};
// The data pointer is the one handed to setSnapshotCallback, and it is cast back without a check.
// It must point to a CallbackRecord that is still alive when activateSnapshotSet runs.
void recordCallback(int32_t result, void* data) { static_cast<CallbackRecord*>(data)->results.push_back(result); }

// GoogleTest builds a new fixture object for each test, so the root folder and the log capture
// start fresh, and nothing one test writes under its root reaches the next.
class VssBackupRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This comes first because it writes the volumes.xml that is read and extended below.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        fs::create_directories(root_.path() / "drives" / "csv1");
        std::string xml;
        ASSERT_TRUE(platform::readWholeFile((root_.path() / "volumes.xml").string(), xml));
        // The new element goes in just before the closing tag. If the tag were missing, find would
        // give npos and insert would throw, so a changed fixture format shows up at once.
        xml.insert(xml.find("</volumes>"), "  <volume guid=\"{c5c5c5c5-0000-0000-0000-0000000000c5}\" letter=\"K\" "
                                           "folder=\"drives/csv1\" csv=\"true\"/>\n");
        // This call reports success as 0, the opposite sense of readWholeFile above, hence the
        // comparison.
        ASSERT_TRUE(platform::writeFileAtomically((root_.path() / "volumes.xml").string(), xml) == 0);
        // persistentSets reads its value from this key, so the key is in place before a requestor
        // records a set.
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey),
                  0u);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);
    }
    // Runs even when an ASSERT ended the test early, so an armed fault or the DEBUG level cannot
    // leak into the next test.
    void TearDown() override
    {
        platform::clearFaults();
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
    }

    std::wstring persistentSets()
    {
        platform::RegistryValueData value;
        if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, InstallationPaths::kRegistryKey,
                                            L"PersistentSnapshotSets", value) != 0)
            return L"<none>";
        return platform::registryStringValue(value.data);
    }

    // Writers must be described before initializeBackup, which looks up the applications among
    // them. The ASSERT leaves this helper only: the calling test is marked failed but carries on.
    void writeWriter(const std::string& file, const std::string& text)
    {
        ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), file, text));
    }

    // The components the backup-components document names, "<logical path>\<name>" each.
    static std::vector<std::string> addedComponents(RoadRequestor& requestor)
    {
        std::wstring document;
        // EXPECT is used because ASSERT needs a function that returns void; after a failure the
        // loop below simply works on whatever text came back.
        EXPECT_EQ(requestor.vssObject->saveAsXml(document), 0);
        std::string text = platform::toUtf8(document);
        std::vector<std::string> names;
        // The space after the element name keeps longer names that begin the same way from
        // matching, and at + 1 moves the search past the tag just handled.
        for (size_t at = text.find("<COMPONENT "); at != std::string::npos; at = text.find("<COMPONENT ", at + 1)) {
            auto attribute = [&](const std::string& key) {
                // Skips the key, the equals sign and the opening quote: for componentName that is
                // 13 + 2 = 15 characters. The search does not stop at the end of the tag, so both
                // attributes must be present on a component, or the value would come from a later
                // one.
                size_t start = text.find(key + "=\"", at) + key.size() + 2;
                return text.substr(start, text.find('"', start) - start);
            };
            // An empty logical path still leaves the separator, which is why a component at the
            // top level reads "\VM-ONE" in the expectations.
            names.push_back(attribute("logicalPath") + "\\" + attribute("componentName"));
        }
        return names;
    }

    core_testing::TempPlatformRoot root_{"vss-road"};
    core_testing::LogCapture log_;
};

TEST_F(VssBackupRoadTest, FileSystemBackupRunsTheWholeRoadOnAFrozenCopy)
{
    // This folder is what drive E: holds under the root, so files written here are what the
    // snapshot of E: copies.
    const fs::path live = root_.path() / "drives" / "E";
    fs::create_directories(live / "data");
    // The temporary stream is destroyed at the end of the statement, which closes the file, so its
    // content is on disk before the snapshot is taken.
    std::ofstream(live / "data" / "one.txt") << "one";
    std::ofstream(live / "two.txt") << "two";

    std::vector<BackupApplication> applications(1);
    applications[0].name = "E:\\";
    applications[0].type = "FileSystem";
    CallbackRecord callback;
    // The id and the device name are declared outside the inner block because both are used after
    // the requestor is gone; the snapshot set has to outlive it.
    GUID setId{};
    std::string device;
    {
        RoadRequestor requestor;
        // The third argument is false for file-system jobs and true in the tests that select
        // writer components. The application-rollback context makes the snapshots persistent,
        // which the later checks depend on.
        ASSERT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, false,
                                             platform::VSS_CTX_APP_ROLLBACK),
                  0);
        // The drive path "E:\" has been resolved to the volume's GUID name, and the later snapshot
        // lookup by volume uses that same name.
        EXPECT_EQ(applications[0].subComponentNames, std::vector<std::string>{kVssRequestorBackupVolumeE});
        requestor.setProviderId(platform::kSystemVssProviderId);
        requestor.setSnapshotCallback(recordCallback, &callback);
        ASSERT_EQ(requestor.CreateVssSnapshotSet(setId, true), 0);
        // The set is on record as soon as it is started, before a volume is added or a copy
        // exists.
        EXPECT_EQ(persistentSets(), platform::uuidToString(setId));
        ASSERT_EQ(requestor.prepareSnapshotSet(), 0);
        ASSERT_EQ(requestor.activateSnapshotSet(), 0);
        // The callback is called from within activateSnapshotSet, so its result is already there
        // when that call returns.
        EXPECT_EQ(callback.results, std::vector<int32_t>{0});
        EXPECT_NE(requestor.getSnapshotIdByVolume().count(kVssRequestorBackupVolumeE), 0u);
        std::string document;
        requestor.getBackupConfigXmlDoc(document);
        EXPECT_NE(document.find("HarddiskVolumeShadowCopy1"), std::string::npos);

        // The syncers read the snapshot through its device; a volume the set does not hold has none.
        EXPECT_EQ(requestor.mountSnapDeviceForPrimaryVol("E:\\data", device), 0);
        // The preset text shows that a failed lookup leaves the output argument alone. The
        // expected code is E_FAIL, since C: was not part of the set.
        std::string none = "untouched";
        EXPECT_EQ(requestor.mountSnapDeviceForPrimaryVol("C:\\", none), static_cast<int>(0x80004005u));
        EXPECT_EQ(none, "untouched");
        EXPECT_EQ(requestor.getErrorMsg(), "VSS Snapshot deleted for volume C:\\.");
    }
    EXPECT_EQ(device, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");

    // The copy is the drive as it was at the commit: after one live change only that file differs.
    const fs::path copy = platform::hostPath(platform::fromUtf8(device));
    // hostPath turns the device name into a folder under the root, which lets ordinary file tools
    // look into the snapshot.
    ASSERT_EQ(copy, root_.path() / "devices" / "HarddiskVolumeShadowCopy1");
    // Written after the commit, so it must show up in the live folder and not in the copy.
    std::ofstream(live / "data" / "one.txt") << "changed";
    std::string out;
    // A dry run (-n) that copies nothing and prints the name of whatever differs. It compares
    // contents by checksum as well as permissions, ACLs, hard links and extended attributes,
    // leaving out the user.zurozira ones. The trailing slashes compare the contents of the two
    // folders, so the expected name is relative to the drive.
    ASSERT_TRUE(platform::runSystemTool({"rsync", "-naHAXci", "--filter=-x user.zurozira.*", "--out-format=%n",
                                         live.string() + "/", copy.string() + "/"},
                                        &out));
    EXPECT_EQ(out, "data/one.txt\n");

    // A later requestor deletes the persistent set and its record.
    RoadRequestor cleaner;
    // VSS_CTX_ALL covers snapshots of whatever context, so this requestor can find the persistent
    // set although it did not create it.
    ASSERT_EQ(cleaner.initializeContext(cleaner.vssObject, platform::VSS_CTX_ALL, false, platform::VSS_BT_COPY), 0);
    EXPECT_EQ(cleaner.DeleteVssSnapshotSet(setId), 0);
    EXPECT_EQ(persistentSets(), L"");
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(VssBackupRoadTest, SqlServerAndHyperVApplicationsSelectTheirComponents)
{
    // Two components share the name Sales and differ in their logical path, SRV and SRV\OTHER, so
    // a match on the name alone would be ambiguous. Hr is there to show that a component nobody
    // asked for stays out.
    writeWriter("10-sql", "name=SqlServerWriter\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
                          "instance={00000000-0000-0000-0000-0000000000a1}\n"
                          "component=Sales\nlogicalpath=SRV\nselectable=true\nnotify=true\n"
                          "databasefile=E:\\sql\\|sales.mdf|false\n"
                          "component=Sales\nlogicalpath=SRV\\OTHER\nselectable=true\n"
                          "databasefile=E:\\sql2\\|sales.mdf|false\n"
                          "component=Hr\nlogicalpath=SRV\nselectable=true\ndatabasefile=E:\\hr\\|hr.mdf|false\n");
    writeWriter("20-hyperv", "name=Microsoft Hyper-V VSS Writer\nid={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}\n"
                             "instance={00000000-0000-0000-0000-0000000000b1}\n"
                             "component=VM-ONE\ncaption=Online\\Web\nselectable=true\n"
                             "file=E:\\vms\\|web.vhdx|false\nfile=E:\\vms\\|base.vhdx|false\n"
                             "file=E:\\vms\\|old.avhdx|false\nfile=E:\\vms\\|VM-ONE.vmrs|false\n"
                             "file=E:\\vms\\|config|false\n"
                             "component=VM-TWO\ncaption=Online\\Db\nselectable=true\nfile=E:\\vms2\\|db.vhdx|false\n");
    for (const char* folder : {"sql", "sql2", "hr", "vms", "vms2"})
        fs::create_directories(root_.path() / "drives" / "E" / folder);

    std::vector<BackupApplication> applications(2);
    applications[0].name = "Sales";
    applications[0].type = VssWriterNames::kSqlServerWriter;
    // The full path decides between the two: "\SRV\Sales" corresponds to logical path SRV and name
    // Sales, so the one under SRV\OTHER is not added.
    applications[0].fullPath = "\\SRV\\Sales";
    applications[1].name = "Web";
    applications[1].type = VssWriterNames::kHyperVWriter;
    // For a virtual machine the path holds the component name and the name holds the caption's
    // last part, so "Web" leads to the component VM-ONE.
    applications[1].path = "VM-ONE";
    // Each entry gives the disk's path, the parents in its differencing chain and whether it is
    // the boot disk. The chain is what later keeps base.vhdx, which is not listed as a disk
    // itself.
    applications[1].disks = {{"E:\\vms\\web.vhdx", {"E:\\vms\\base.vhdx"}, true},
                             {"C:\\Windows\\tal\\mounted.vhdx", {}, false}};
    applications[1].logicalComponents.resize(1);
    // The spellings vary on purpose: folders come with and without a trailing backslash, and
    // vm-one.vmrs differs in case from the writer's VM-ONE.vmrs. Matching has to cope with both.
    applications[1].logicalComponents[0].physicalComponents = {
        {"E:\\vms", "web.vhdx"},    {"E:\\vms\\", "base.vhdx"}, {"E:\\vms", "old.avhdx"},
        {"E:\\vms", "vm-one.vmrs"}, {"E:\\vms", "config"},      {"C:\\Windows\\tal", "mounted.vhdx"}};

    RoadRequestor requestor;
    // The list is changed in place: disks, file sets and volumes below are checked on the same
    // objects that were passed in.
    ASSERT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, true, 0), 0);
    // Writers in the order of their names, each component recorded with AddComponent.
    EXPECT_EQ(addedComponents(requestor), (std::vector<std::string>{"\\VM-ONE", "SRV\\Sales"}));
    // The appliance's mounted disk went; the differencing chain stays; the removed disk's file and the saved state go.
    ASSERT_EQ(applications[1].disks.size(), 1u);
    std::vector<std::string> kept;
    for (const BackupFileSet& file : applications[1].logicalComponents[0].physicalComponents)
        kept.push_back(file.spec);
    // web.vhdx is the remaining disk, base.vhdx its parent, and config is neither a disk image nor
    // a saved state. old.avhdx belongs to no remaining chain, and mounted.vhdx left with its disk.
    EXPECT_EQ(kept, (std::vector<std::string>{"web.vhdx", "base.vhdx", "config"}));
    // Several files on E: give one entry, and C: is absent because the disk that was on it has
    // been dropped.
    EXPECT_EQ(applications[1].volumes, std::vector<std::string>{kVssRequestorBackupVolumeE});

    // An application whose writer is absent fails the road before anything is selected.
    std::vector<BackupApplication> missing(1);
    missing[0].name = "Mail";
    missing[0].type = "Microsoft Exchange Writer";
    RoadRequestor other;
    EXPECT_EQ(other.initializeBackup(missing, platform::kSystemVssProviderId, true, 0), platform::E_INVALIDARG);
    EXPECT_NE(log_.text().find("Application Mail does not exist on the server"), std::string::npos);
}

// Calls filterUnwantedComponents directly, with no VSS context and no writers, since the trimming
// works on the application's disk list alone.
TEST_F(VssBackupRoadTest, HyperVMachineDisksAreTrimmedAsTheJobWants)
{
    // Disks below this folder count as mounted by the appliance; the other paths in the table are
    // the machine's local disks.
    const std::string tal = "C:\\Windows\\tal\\";
    // Mounted disks go when a local disk is present, unless one of them is the boot disk: a.vhdx,
    // b.vhdx and E:\c.vhdx leave E:\c.vhdx. An otherCredential of exactly "yes", in lower case,
    // keeps the boot disk alone. A machine without disks is an error.
    struct Case {
        const char* label;
        std::vector<BackupVirtualDisk> disks;
        std::string otherCredential;
        int32_t result;
        std::vector<std::string> kept;
    } cases[] = {
        {"all mounted are kept",
         {{tal + "a.vhdx", {}, false}, {tal + "b.vhdx", {}, false}},
         "",
         0,
         {tal + "a.vhdx", tal + "b.vhdx"}},
        {"mounted among local go",
         {{tal + "a.vhdx", {}, false}, {tal + "b.vhdx", {}, false}, {"E:\\c.vhdx", {}, false}},
         "",
         0,
         {"E:\\c.vhdx"}},
        {"mounted boot disk keeps them",
         {{tal + "a.vhdx", {}, true}, {"E:\\c.vhdx", {}, false}},
         "",
         0,
         {tal + "a.vhdx", "E:\\c.vhdx"}},
        {"boot disk only", {{"E:\\boot.vhdx", {}, true}, {"E:\\data.vhdx", {}, false}}, "yes", 0, {"E:\\boot.vhdx"}},
        {"Yes is not yes",
         {{"E:\\boot.vhdx", {}, true}, {"E:\\data.vhdx", {}, false}},
         "Yes",
         0,
         {"E:\\boot.vhdx", "E:\\data.vhdx"}},
        {"no disks", {}, "", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<BackupApplication> applications(1);
        applications[0].name = "Web";
        applications[0].type = VssWriterNames::kHyperVWriter;
        applications[0].disks = c.disks;
        applications[0].otherCredential = c.otherCredential;
        RoadRequestor requestor;
        EXPECT_EQ(requestor.filterUnwantedComponents(applications), c.result);
        std::vector<std::string> kept;
        for (const BackupVirtualDisk& disk : applications[0].disks)
            kept.push_back(disk.path);
        // On failure the error text is checked instead of the list, because kept has no meaning
        // for the case that returns -1.
        if (c.result == 0)
            EXPECT_EQ(kept, c.kept);
        else
            EXPECT_EQ(requestor.getErrorMsg(), "VssApplication Web has no disks");
    }
}

TEST_F(VssBackupRoadTest, BusyStartAndAddAreRetriedOnTheClockUntilVssRetry)
{
    // Pauses are recorded by this clock instead of being waited for, so minutes of retrying pass
    // at once. It is set up before the first requestor.
    platform::testing::FakeClock clock;
    std::vector<BackupApplication> applications(1);
    applications[0].name = "E:\\";
    applications[0].type = "FileSystem";
    for (int busy : {0, 3, 40}) {
        SCOPED_TRACE(busy);
        platform::clearFaults();
        // The last argument picks the use of the call that fails, so uses 1 to busy fail for both
        // functions and the next one succeeds. With 3, the fourth StartSnapshotSet gets through.
        for (int use = 1; use <= busy; ++use) {
            platform::setFault("StartSnapshotSet", static_cast<uint32_t>(platform::VSS_E_SNAPSHOT_SET_IN_PROGRESS),
                               use);
            platform::setFault("AddToSnapshotSet", static_cast<uint32_t>(platform::VSS_E_SNAPSHOT_SET_IN_PROGRESS),
                               use);
        }
        // The clock lives across the rounds and its list keeps growing, so each round counts from
        // where it began.
        const size_t sleepsBefore = clock.sleeps().size();
        RoadRequestor requestor;
        ASSERT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, false, 0), 0);
        GUID setId{};
        int result = requestor.CreateVssSnapshotSet(setId, false);
        // With pauses of 10 seconds the rounds would need 0, 30 and 400 seconds; only the last
        // exceeds the window.
        if (busy * 10 >= 300) {
            // The window of 300 seconds is used up after 30 pauses of 10 seconds.
            EXPECT_EQ(result, platform::VSS_E_SNAPSHOT_SET_IN_PROGRESS);
            EXPECT_EQ(clock.sleeps().size() - sleepsBefore, 30u);
            // No set was started in this round, so there is nothing to prepare or abort.
            continue;
        }
        ASSERT_EQ(result, 0);
        ASSERT_EQ(requestor.prepareSnapshotSet(), 0);
        // Start and add are retried separately: 3 busy answers each make 3 + 3 = 6 pauses.
        EXPECT_EQ(clock.sleeps().size() - sleepsBefore, static_cast<size_t>(2 * busy));
        EXPECT_EQ(requestor.getSnapshotIdByVolume().size(), 1u);
        // Ends the backup whose set was prepared but not committed, before the next round starts
        // one of its own.
        requestor.vssObject->abortBackup();
    }
    // The seconds are the time already waited: two pauses of 10 lie before attempt 3.
    EXPECT_NE(log_.text().find("StartSnapshotSet failed on attempt 3 (20 seconds) because another snapshot is in "
                               "progress, retrying..."),
              std::string::npos);
}

TEST_F(VssBackupRoadTest, ClusterSharedVolumesPickTheCsvProviderAndMayNotBeMixed)
{
    RoadRequestor requestor;
    // Volumes can be added once a context exists, so this test needs no applications and no
    // initializeBackup.
    ASSERT_EQ(requestor.initializeContext(requestor.vssObject, 0, false, platform::VSS_BT_FULL), 0);
    const std::string csv = platform::toUtf8(kCsvVolume);
    EXPECT_EQ(requestor.addVolumeToSnapshotVolumes(csv), 0);
    // Adding a volume twice succeeds and changes nothing: the list still holds one entry.
    EXPECT_EQ(requestor.addVolumeToSnapshotVolumes(csv), 0);
    EXPECT_EQ(requestor.snapshotVolumes.size(), 1u);
    // The system provider is asked for, but the volumes already listed override it with the CSV
    // provider. So setProviderId has to come after the volumes are known.
    requestor.setProviderId(platform::kSystemVssProviderId);
    EXPECT_EQ(requestor.providerId, platform::kCsvVssProviderId);
    // Refused because the list holds a cluster-shared volume; a set has to be of one kind.
    EXPECT_EQ(requestor.addVolumeToSnapshotVolumes(kVssRequestorBackupVolumeE), platform::VSS_E_NOT_SUPPORTED);
    EXPECT_EQ(requestor.getErrorMsg(), "Mixed CSV and non-CSV Volumes not supported in a single snapshot");

    // A second initialisation starts the volume list over, and its cluster-shared count with it.
    ASSERT_EQ(requestor.initializeContext(requestor.vssObject, 0, false, platform::VSS_BT_FULL), 0);
    EXPECT_EQ(requestor.csvVolumeCount, 0);
    // The volume refused a moment ago is accepted by the emptied list, and the provider asked for
    // is now kept.
    EXPECT_EQ(requestor.addVolumeToSnapshotVolumes(kVssRequestorBackupVolumeE), 0);
    requestor.setProviderId(platform::kSystemVssProviderId);
    EXPECT_EQ(requestor.providerId, platform::kSystemVssProviderId);
}

TEST_F(VssBackupRoadTest, SnapshotCallbackFiresOnceOnEveryPath)
{
    writeWriter("10-files", "name=File Writer\nid={f1f1f1f1-0000-0000-0000-0000000000f1}\n"
                            "instance={00000000-0000-0000-0000-0000000000f2}\n"
                            "component=docs\nselectable=true\nnotify=true\nfile=E:\\docs\\|*|true\n");
    fs::create_directories(root_.path() / "drives" / "E" / "docs");
    // A null fault means a plain run. The expected code serves three times: it is injected,
    // returned by activateSnapshotSet and passed to the callback, which shows that an error
    // travels unchanged.
    struct Case {
        const char* label;
        const char* fault;
        int32_t expected;
        bool completedAsFailed;
    } cases[] = {
        {"success", nullptr, 0, false},
        {"snapshot fails", "DoSnapshotSet", platform::VSS_E_UNEXPECTED, false},
        {"commit vetoed", "CommitSnapshots(System)", platform::VSS_E_PROVIDER_VETO, false},
        {"document not saved", "SaveAsXML(BackupComponents)", platform::VSS_E_UNEXPECTED, true},
        {"completion fails", "BackupComplete", platform::VSS_E_UNEXPECTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform::clearFaults();
        // Set before initializeBackup, yet the steps up to prepareSnapshotSet must still return 0,
        // so the failure has to surface in activateSnapshotSet.
        if (c.fault)
            platform::setFault(c.fault, static_cast<uint32_t>(c.expected));
        std::vector<BackupApplication> applications(1);
        applications[0].name = "docs";
        applications[0].type = "File Writer";
        RoadRequestor requestor;
        CallbackRecord callback;
        ASSERT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, true, 0), 0);
        requestor.setSnapshotCallback(recordCallback, &callback);
        GUID setId{};
        ASSERT_EQ(requestor.CreateVssSnapshotSet(setId, false), 0);
        ASSERT_EQ(requestor.prepareSnapshotSet(), 0);
        EXPECT_EQ(requestor.activateSnapshotSet(), c.expected);
        EXPECT_EQ(callback.results, std::vector<int32_t>{c.expected});
        if (c.completedAsFailed) {
            // The check below saves the document itself, and with the fault still armed that call
            // would fail too.
            platform::clearFaults();
            std::wstring document;
            ASSERT_EQ(requestor.vssObject->saveAsXml(document), 0);
            // When the document cannot be saved after the snapshot, the component is reported to
            // its writer as not backed up.
            EXPECT_NE(document.find(L"backupSucceeded=\"no\""), std::wstring::npos);
        }
    }
}

TEST_F(VssBackupRoadTest, WithoutCallbackTheCallerCompletesAndPrepareNeedsASet)
{
    std::vector<BackupApplication> applications(1);
    applications[0].name = "E:\\";
    applications[0].type = "FileSystem";
    RoadRequestor requestor;
    ASSERT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, false, 0), 0);
    // There is no set to add volumes to yet. The refusal does no harm: the same requestor then
    // goes through the regular order below.
    EXPECT_EQ(requestor.prepareSnapshotSet(), platform::E_INVALIDARG);
    GUID setId{};
    ASSERT_EQ(requestor.CreateVssSnapshotSet(setId, false), 0);
    ASSERT_EQ(requestor.prepareSnapshotSet(), 0);
    ASSERT_EQ(requestor.activateSnapshotSet(), 0);
    // Looked at before backupComplete, while the backup is still open.
    EXPECT_TRUE(fs::exists(root_.path() / "devices" / "HarddiskVolumeShadowCopy1"));
    EXPECT_EQ(requestor.backupComplete(true), 0);
}

TEST_F(VssBackupRoadTest, TheAgentsOwnProviderTakesTheVolumesOnlyWhileTheyAreAdded)
{
    VssProviderInitializer initializer;
    // Registration has to come before a set names this provider's id; it is undone at the end of
    // the test.
    ASSERT_EQ(initializer.registerProvider(), 0);
    std::vector<BackupApplication> applications(1);
    applications[0].name = "E:\\";
    applications[0].type = "FileSystem";
    TalVssSwProvider* provider = TalVssSwProvider::instance();
    // Starts as true so that the first check for false shows that IsVolumeSupported wrote the
    // answer.
    bool supported = true;
    {
        RoadRequestor requestor;
        ASSERT_EQ(requestor.initializeBackup(applications, TalVssSwProvider::kProviderId, false, 0), 0);
        requestor.setProviderId(TalVssSwProvider::kProviderId);
        GUID setId{};
        ASSERT_EQ(requestor.CreateVssSnapshotSet(setId, false), 0);
        ASSERT_EQ(requestor.prepareSnapshotSet(), 0);
        // The shared provider instance is asked after prepareSnapshotSet, when the volume is
        // already in the set and its mapping should be gone again.
        ASSERT_EQ(provider->IsVolumeSupported(platform::testing::kVolumeE, &supported), 0);
        EXPECT_FALSE(supported) << "the mapping lasts only while the volume is added";
        ASSERT_EQ(requestor.activateSnapshotSet(), 0);
        std::string document;
        requestor.getBackupConfigXmlDoc(document);
        EXPECT_EQ(document.find("HarddiskVolumeShadowCopy"), std::string::npos)
            << "the agent's provider copies nothing";
        EXPECT_EQ(requestor.backupComplete(true), 0);
    }
    // Armed after the first requestor has finished, so just the second one meets it.
    platform::setFault("AddToSnapshotSet", static_cast<uint32_t>(platform::VSS_E_UNEXPECTED));
    RoadRequestor failing;
    ASSERT_EQ(failing.initializeBackup(applications, TalVssSwProvider::kProviderId, false, 0), 0);
    failing.setProviderId(TalVssSwProvider::kProviderId);
    GUID setId{};
    ASSERT_EQ(failing.CreateVssSnapshotSet(setId, false), 0);
    // The failure of the add is passed on as it is, and the mapping must be undone on this path as
    // well, which the next query checks.
    EXPECT_EQ(failing.prepareSnapshotSet(), platform::VSS_E_UNEXPECTED);
    ASSERT_EQ(provider->IsVolumeSupported(platform::testing::kVolumeE, &supported), 0);
    EXPECT_FALSE(supported) << "a failed add leaves no mapping behind";
    EXPECT_EQ(initializer.unregisterProvider(), 0);
}

} // namespace
