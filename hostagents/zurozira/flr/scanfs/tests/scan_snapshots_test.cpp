#include "hostagents/zurozira/flr/scanfs/scan_snapshots.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"
#include "hostagents/zurozira/flr/scanfs/testing/ntfs_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace scan_snapshots_test {

using platform::HRESULT;

// The stand-in's backup-components object, with the name of each call the requestor makes noted in order.
class JournalingComponents : public platform::VssBackupComponents {
public:
    // Both vectors are held by reference, so they must outlive this object. The tests keep
    // components in a local variable, which is gone before the fixture's members are destroyed.
    JournalingComponents(std::shared_ptr<platform::VssBackupComponents> inner, std::vector<std::string>& journal,
                         std::vector<std::wstring>& added)
        : inner_(std::move(inner)), journal_(journal), added_(added)
    {}

    HRESULT initializeForBackup() override { return noted("InitializeForBackup", inner_->initializeForBackup()); }
    // Calls forwarded without noted() leave no trace in the journal, so a count of zero for one of
    // them proves nothing. Route a call through noted() before asserting on it.
    HRESULT initializeForRestore(const std::wstring& xml) override { return inner_->initializeForRestore(xml); }
    HRESULT setContext(int32_t context) override { return noted("SetContext", inner_->setContext(context)); }
    HRESULT setBackupState(bool select, bool bootable, platform::VSS_BACKUP_TYPE type, bool partial) override
    {
        return noted("SetBackupState", inner_->setBackupState(select, bootable, type, partial));
    }
    HRESULT gatherWriterMetadata(std::shared_ptr<platform::VssAsync>& async) override
    {
        return noted("GatherWriterMetadata", inner_->gatherWriterMetadata(async));
    }
    HRESULT getWriterMetadataCount(uint32_t& count) override { return inner_->getWriterMetadataCount(count); }
    HRESULT getWriterMetadata(uint32_t index, GUID& instanceId,
                              std::shared_ptr<platform::VssExamineWriterMetadata>& metadata) override
    {
        return inner_->getWriterMetadata(index, instanceId, metadata);
    }
    HRESULT freeWriterMetadata() override { return noted("FreeWriterMetadata", inner_->freeWriterMetadata()); }
    HRESULT gatherWriterStatus(std::shared_ptr<platform::VssAsync>& async) override
    {
        return inner_->gatherWriterStatus(async);
    }
    HRESULT getWriterStatusCount(uint32_t& count) override { return inner_->getWriterStatusCount(count); }
    HRESULT getWriterStatus(uint32_t index, platform::VssWriterStatus& status) override
    {
        return inner_->getWriterStatus(index, status);
    }
    HRESULT freeWriterStatus() override { return inner_->freeWriterStatus(); }
    HRESULT startSnapshotSet(GUID& setId) override
    {
        return noted("StartSnapshotSet", inner_->startSnapshotSet(setId));
    }
    HRESULT addToSnapshotSet(const std::wstring& volume, const GUID& provider, GUID& snapshotId) override
    {
        // Recorded before the call is forwarded, so a volume that is refused is listed too. The
        // journal keeps only the call's name; the exact spelling of the volume can be checked only
        // through this vector.
        added_.push_back(volume);
        return noted("AddToSnapshotSet", inner_->addToSnapshotSet(volume, provider, snapshotId));
    }
    HRESULT addComponent(const GUID& instanceId, const GUID& writerId, platform::VSS_COMPONENT_TYPE type,
                         const std::wstring& logicalPath, const std::wstring& name) override
    {
        return inner_->addComponent(instanceId, writerId, type, logicalPath, name);
    }
    HRESULT setBackupSucceeded(const GUID& instanceId, const GUID& writerId, platform::VSS_COMPONENT_TYPE type,
                               const std::wstring& logicalPath, const std::wstring& name, bool succeeded) override
    {
        return inner_->setBackupSucceeded(instanceId, writerId, type, logicalPath, name, succeeded);
    }
    HRESULT prepareForBackup(std::shared_ptr<platform::VssAsync>& async) override
    {
        return noted("PrepareForBackup", inner_->prepareForBackup(async));
    }
    HRESULT doSnapshotSet(std::shared_ptr<platform::VssAsync>& async) override
    {
        return noted("DoSnapshotSet", inner_->doSnapshotSet(async));
    }
    HRESULT backupComplete(std::shared_ptr<platform::VssAsync>& async) override
    {
        return noted("BackupComplete", inner_->backupComplete(async));
    }
    // The tests count this very string in the journal; if it changed here alone, the checks that
    // expect zero aborts would pass without testing anything.
    HRESULT abortBackup() override { return noted("AbortBackup", inner_->abortBackup()); }
    HRESULT saveAsXml(std::wstring& xml) override { return inner_->saveAsXml(xml); }
    HRESULT deleteSnapshots(const GUID& id, int32_t type, bool force, int32_t& deleted, GUID& kept) override
    {
        return noted("DeleteSnapshots", inner_->deleteSnapshots(id, type, force, deleted, kept));
    }
    HRESULT query(const GUID& id, int32_t type, int32_t returned, platform::IVssEnumObject** enumerator) override
    {
        return inner_->query(id, type, returned, enumerator);
    }
    HRESULT revertToSnapshot(const GUID& snapshotId, bool force) override
    {
        return inner_->revertToSnapshot(snapshotId, force);
    }
    HRESULT getSnapshotProperties(const GUID& snapshotId, platform::VSS_SNAPSHOT_PROP& properties) override
    {
        return noted("GetSnapshotProperties", inner_->getSnapshotProperties(snapshotId, properties));
    }
    HRESULT getWriterComponentsCount(uint32_t& count) override { return inner_->getWriterComponentsCount(count); }
    HRESULT getWriterComponents(uint32_t index, std::shared_ptr<platform::VssWriterComponents>& components) override
    {
        return inner_->getWriterComponents(index, components);
    }
    HRESULT setSelectedForRestore(const GUID& writerId, platform::VSS_COMPONENT_TYPE type,
                                  const std::wstring& logicalPath, const std::wstring& name, bool selected) override
    {
        return inner_->setSelectedForRestore(writerId, type, logicalPath, name, selected);
    }
    HRESULT setAdditionalRestores(const GUID& writerId, platform::VSS_COMPONENT_TYPE type,
                                  const std::wstring& logicalPath, const std::wstring& name, bool additional) override
    {
        return inner_->setAdditionalRestores(writerId, type, logicalPath, name, additional);
    }
    HRESULT setRestoreOptions(const GUID& writerId, platform::VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                              const std::wstring& name, const std::wstring& options) override
    {
        return inner_->setRestoreOptions(writerId, type, logicalPath, name, options);
    }
    HRESULT addNewTarget(const GUID& writerId, platform::VSS_COMPONENT_TYPE type, const std::wstring& logicalPath,
                         const std::wstring& name, const std::wstring& path, const std::wstring& fileSpec,
                         bool recursive, const std::wstring& alternatePath) override
    {
        return inner_->addNewTarget(writerId, type, logicalPath, name, path, fileSpec, recursive, alternatePath);
    }
    HRESULT preRestore(std::shared_ptr<platform::VssAsync>& async) override { return inner_->preRestore(async); }
    HRESULT setFileRestoreStatus(const GUID& writerId, platform::VSS_COMPONENT_TYPE type,
                                 const std::wstring& logicalPath, const std::wstring& name, int32_t status) override
    {
        return inner_->setFileRestoreStatus(writerId, type, logicalPath, name, status);
    }
    HRESULT postRestore(std::shared_ptr<platform::VssAsync>& async) override { return inner_->postRestore(async); }

private:
    HRESULT noted(const char* call, HRESULT result)
    {
        journal_.push_back(call);
        return result;
    }

    std::shared_ptr<platform::VssBackupComponents> inner_;
    std::vector<std::string>& journal_;
    std::vector<std::wstring>& added_;
};

// One code for all rows of the fault table, so that a single log text, ending in VSS_E_UNEXPECTED,
// fits each of them.
constexpr HRESULT kUnexpected = platform::VSS_E_UNEXPECTED;

// The fixture host's C: and E:, each with a file of its own, and the stand-in's components behind a journal.
class CreateFsSnapshotsTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        // The two volumes get differently named files, so devices handed out in the wrong order
        // are noticed: on-c.txt would be missing from the first device.
        std::ofstream(root_.path() / "drives/C/on-c.txt") << "c";
        std::ofstream(root_.path() / "drives/E/on-e.txt") << "e";
        // The stand-in itself is made with the factory taken away for the moment (its fault point is met there);
        // the call runs a copy of this function, which may put the slot back.
        factory_ = [this](std::shared_ptr<platform::VssBackupComponents>& components) {
            std::shared_ptr<platform::VssBackupComponents> inner;
            // With the slot still filled, createVssBackupComponents would come back into this
            // function without end.
            platform::setVssBackupComponentsFactory(nullptr);
            HRESULT result = platform::createVssBackupComponents(inner);
            // Put back before the result is looked at, so a failed creation also leaves the
            // wrapper in place for the next call. The fault table depends on this: its first row
            // fails right here and the later rows need the journal.
            platform::setVssBackupComponentsFactory(factory_);
            // A negative HRESULT is a failure. The caller's pointer is then left alone, and no
            // wrapper exists that could note an AbortBackup.
            if (result >= 0)
                components = std::make_shared<JournalingComponents>(inner, journal_, added_);
            return result;
        };
        platform::setVssBackupComponentsFactory(factory_);
    }
    void TearDown() override
    {
        // The registered function captures this fixture, so it must leave the slot before the
        // fixture is destroyed. Clearing the faults keeps the last row of a table from reaching
        // into the next test.
        platform::setVssBackupComponentsFactory(nullptr);
        platform::clearFaults();
    }

    // What the shadow-copy stand-in holds: the catalog's lines, and the device folders and byte copies.
    size_t snapshotsLeft()
    {
        // One snapshot may be counted more than once, as a catalog line and again as a folder or
        // byte copy, so only a result of zero has a clear meaning.
        size_t left = platform::readVssSnapshotCatalog().size();
        // directory_iterator throws on a missing folder, hence the check first.
        if (fs::exists(root_.path() / "devices"))
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_.path() / "devices"))
                ++left;
        return left;
    }
    std::string logText() { return log_.text(); }

    core_testing::TempPlatformRoot root_{"scansnap"};
    core_testing::LogCapture log_;
    std::vector<std::string> journal_;
    // Not cleared between the rows of the table tests, so it is compared only in tests that call
    // createFsSnapshots once.
    std::vector<std::wstring> added_;
    // Kept as a member because the function has to name itself when it refills the slot.
    platform::VssBackupComponentsFactory factory_;
};

TEST_F(CreateFsSnapshotsTest, EachVolumeGetsItsDeviceInOrderUntilTheComponentsAreReleased)
{
    // The entry already in the list must be replaced, not added to: two volumes have to give a
    // size of 2, not 3.
    std::vector<std::wstring> devices{L"left over"};
    std::shared_ptr<platform::VssBackupComponents> components;
    ASSERT_TRUE(createFsSnapshots({L"C:", L"E:\\"}, devices, components)) << logText();
    // L"C:" gains a trailing backslash, while L"E:\\" already has one and must not get a second.
    EXPECT_EQ(added_, (std::vector<std::wstring>{L"C:\\", L"E:\\"}));
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_TRUE(components);
    // Each device holds its own volume as it was, whatever the live volume does next.
    std::ofstream(root_.path() / "drives/C/later.txt") << "later";
    for (const auto& [device, file] : {std::pair{devices[0], "on-c.txt"}, std::pair{devices[1], "on-e.txt"}}) {
        // With the trailing backslash the name means the root folder of the snapshot; the bare
        // device name means the raw volume, as the scanner test opens it.
        const std::string folder = platform::hostPath(device + L"\\");
        EXPECT_TRUE(fs::exists(fs::path(folder) / file)) << folder;
        EXPECT_FALSE(fs::exists(fs::path(folder) / "later.txt"));
    }
    EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "AbortBackup"), 0);

    // This is the last reference, and letting it go deletes the snapshots, so the checks on the
    // devices have to come before it.
    components.reset();
    EXPECT_EQ(snapshotsLeft(), 0u);
}

TEST_F(CreateFsSnapshotsTest, AVolumeNameLongerThanWindowsPathsIsAddedWhole)
{
    // Three parts of 90 letters, each with a backslash, after the two characters of L"C:" give 2 +
    // 3 * 91 = 275 characters. That is beyond the 260 of MAX_PATH, while each part stays below the
    // 255 that NTFS allows for one name.
    std::wstring folder = L"C:";
    for (int i = 0; i < 3; ++i)
        folder += L"\\" + std::wstring(90, static_cast<wchar_t>(L'a' + i));
    // A volume can only be mounted on a folder that exists.
    fs::create_directories(platform::hostPath(folder));
    ASSERT_GT(folder.size(), 260u);
    ASSERT_TRUE(platform::setVolumeMountPointW(folder + L"\\", platform::testing::kVolumeE));
    std::vector<std::wstring> devices;
    std::shared_ptr<platform::VssBackupComponents> components;
    EXPECT_TRUE(createFsSnapshots({folder}, devices, components)) << logText();
    // A name cut to a fixed buffer would differ here; all 275 characters and the added backslash
    // must arrive.
    EXPECT_EQ(added_, std::vector<std::wstring>{folder + L"\\"});
}

TEST_F(CreateFsSnapshotsTest, AFailedCallLeavesNoSnapshotAndTheOutputsAsTheyWere)
{
    // The use number tells apart calls made more than once. Gathering metadata, preparing and
    // making the set are each waited for, so Wait 1, 2 and 3 fall in these steps in turn; use 2 of
    // AddToSnapshotSet comes when C: is already in the set. No abort is expected if creation
    // itself fails, as there is no object to abort.
    struct Case {
        const char* call;
        unsigned use;
        bool aborted;
    } cases[] = {
        {"CreateVssBackupComponents", 0, false},
        {"InitializeForBackup", 0, true},
        {"SetContext", 0, true},
        {"GatherWriterMetadata", 0, true},
        {"Wait", 1, true},
        {"QueryStatus", 1, true},
        {"StartSnapshotSet", 0, true},
        {"AddToSnapshotSet", 2, true},
        {"SetBackupState", 0, true},
        {"PrepareForBackup", 0, true},
        {"Wait", 2, true},
        {"DoSnapshotSet", 0, true},
        // The set is made by now: the abort and the release take it away again.
        {"Wait", 3, true},
        {"QueryStatus", 3, true},
        {"GetSnapshotProperties", 2, true},
        {"FreeWriterMetadata", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " use " + std::to_string(c.use));
        // Drops the previous row's fault, which could otherwise strike first and put another
        // call's name in the log.
        platform::clearFaults();
        platform::setFault(c.call, static_cast<uint32_t>(kUnexpected), c.use);
        journal_.clear();
        ASSERT_TRUE(log_.clear());
        std::vector<std::wstring> devices{L"kept"};
        std::shared_ptr<platform::VssBackupComponents> components;
        EXPECT_FALSE(createFsSnapshots({L"C:", L"E:"}, devices, components));
        // A half-filled list would show here: when the second GetSnapshotProperties fails, the
        // first device has already been asked for, yet the list must still hold only L"kept".
        EXPECT_EQ(devices, std::vector<std::wstring>{L"kept"});
        EXPECT_FALSE(components);
        EXPECT_NE(logText().find(std::string("createFsSnapshots: ") + c.call + " failed: VSS_E_UNEXPECTED"),
                  std::string::npos)
            << logText();
        // Exactly one where an abort is due, so a second abort on the way out fails the test as
        // well.
        EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "AbortBackup"), c.aborted ? 1 : 0);
        EXPECT_EQ(snapshotsLeft(), 0u);
    }
}

// An operation that ends otherwise than finished has undone itself: it is reported by its status, not aborted,
// and no device of a set that was never made is handed out.
TEST_F(CreateFsSnapshotsTest, AnOperationThatEndsBadlyIsReportedByItsStatus)
{
    // VSS_S_ASYNC_CANCELLED is a success code, so a check for negative values alone would take a
    // cancelled operation for a finished one; that row guards the comparison with the finished
    // status.
    struct Case {
        const char* script;
        const char* status;
    } cases[] = {
        {"PrepareForBackup=0x80042302", "VSS_E_UNEXPECTED"},
        {"PrepareForBackup=cancelled", "VSS_S_ASYNC_CANCELLED"},
        {"GatherWriterMetadata=0x800423f4", "VSS_E_WRITERERROR_NONRETRYABLE"},
        {"DoSnapshotSet=0x80042314", "VSS_E_HOLD_WRITES_TIMEOUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        fs::create_directories(root_.path() / "vss");
        // Opening the stream truncates the file, so each row runs with its own script line alone.
        // The temporary stream is closed at the end of the statement, before the call reads the
        // script.
        std::ofstream(root_.path() / "vss/async.conf") << c.script << "\n";
        journal_.clear();
        ASSERT_TRUE(log_.clear());
        std::vector<std::wstring> devices;
        std::shared_ptr<platform::VssBackupComponents> components;
        EXPECT_FALSE(createFsSnapshots({L"C:"}, devices, components));
        EXPECT_TRUE(devices.empty());
        EXPECT_FALSE(components);
        EXPECT_NE(logText().find(std::string("createFsSnapshots: QueryStatus failed: ") + c.status), std::string::npos)
            << logText();
        // Differs from the QueryStatus rows of the fault table: there the query itself fails and
        // an abort follows, here the query works and reports how the operation ended.
        EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "AbortBackup"), 0);
        EXPECT_EQ(snapshotsLeft(), 0u);
    }
}

// The raw scanner reads the snapshot's device: it must see the volume's bytes as they were at the commit.
TEST(ScanSnapshotDeviceTest, TheDeviceReadsThePartitionAsItWasAtTheCommit)
{
    core_testing::TempPlatformRoot root("scansnapraw");
    core_testing::LogCapture log;
    using scanfs_testing::NtfsTestVolume;
    NtfsTestVolume before;
    // Record 5 is the root directory on NTFS. Record 16 is placed in it and record 17 in 16, so
    // the scan must put the paths together as \kept and \kept\old.txt.
    before.addDirectory(16, 5, u"kept");
    before.addFile(17, 16, u"old.txt", 3);
    const scanfs_testing::Bytes image = before.image();
    scanfs_testing::installVolume(root.path().string(), image, L'N');
    fs::create_directories(root.path() / "drives/N");

    std::vector<std::wstring> devices;
    std::shared_ptr<platform::VssBackupComponents> components;
    ASSERT_TRUE(createFsSnapshots({L"N:"}, devices, components)) << log.text();
    ASSERT_EQ(devices.size(), 1u);

    // Written after the commit: another volume's bytes over the partition.
    NtfsTestVolume after;
    after.addFile(16, 5, u"new.txt", 5);
    const scanfs_testing::Bytes rewritten = after.image();
    {
        // Opening with in and out together keeps the existing disk image; out alone would empty
        // it. The block closes the stream, so the bytes are written out before anything below
        // reads the partition.
        std::fstream disk(root.path() / "disks/1.img", std::ios::in | std::ios::out | std::ios::binary);
        // The partition starts at sector 2048, which at 512 bytes a sector is byte 1,048,576 of
        // the disk image.
        disk.seekp(2048 * 512);
        disk.write(reinterpret_cast<const char*>(rewritten.data()), static_cast<std::streamsize>(rewritten.size()));
    }

    // No trailing backslash here: this opens the volume itself for raw reading, not its root
    // folder.
    platform::HANDLE device =
        platform::createFileW(devices[0], platform::GENERIC_READ, platform::kShareAll, platform::OPEN_EXISTING, 0);
    ASSERT_NE(device, platform::INVALID_HANDLE_VALUE);
    scanfs_testing::Bytes read(image.size());
    uint32_t count = 0;
    EXPECT_TRUE(platform::readFile(device, read.data(), static_cast<uint32_t>(read.size()), &count));
    platform::closeHandle(device);
    // readFile can succeed with fewer bytes than asked for, so the count is checked apart from the
    // return value.
    EXPECT_EQ(count, image.size());
    EXPECT_TRUE(read == image);

    auto listing = [](const std::wstring& snapshot) {
        MftScanner scanner;
        std::vector<std::wstring> paths;
        int result = scanner.scan(
            L"N:", snapshot,
            [&](const std::wstring& path, const FilesystemScanner::Entry&) {
                paths.push_back(path);
                return true;
            },
            [](const std::string&) {});
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not
        // compile in a lambda that returns a vector.
        EXPECT_EQ(result, 0);
        return paths;
    };
    EXPECT_EQ(listing(devices[0]), (std::vector<std::wstring>{L"\\kept", L"\\kept\\old.txt"})) << log.text();
    // Finding new.txt proves that the overwrite reached the live partition; without it, the
    // unchanged listing of the device would say little.
    EXPECT_EQ(listing(L""), std::vector<std::wstring>{L"\\new.txt"}) << log.text();

    // The components must live until here, since both the raw read and the scan of the device need
    // the snapshot's bytes.
    components.reset();
    EXPECT_FALSE(fs::exists(platform::shadowCopyBytesPath(1)));
}

} // namespace scan_snapshots_test
