#include "hostagents/platform/vss_snapshot_set.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr wchar_t kCsvVolume[] = L"\\\\?\\Volume{c5c5c5c5-0000-0000-0000-0000000000c5}\\";

class VssSnapshotSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-vss-sets-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(testing::writeVolumeFixture(root_));
        ASSERT_TRUE(appendVolumeFixtureCsv());
        live_ = root_ / "drives" / "E";
    }
    void TearDown() override
    {
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    bool appendVolumeFixtureCsv()
    {
        fs::create_directories(root_ / "drives" / "csv1");
        std::string xml;
        if (!readWholeFile((root_ / "volumes.xml").string(), xml))
            return false;
        xml.insert(xml.find("</volumes>"),
                   "  <volume guid=\"{c5c5c5c5-0000-0000-0000-0000000000c5}\" folder=\"drives/csv1\" csv=\"true\"/>\n");
        return writeFileAtomically((root_ / "volumes.xml").string(), xml) == 0;
    }

    static std::shared_ptr<VssBackupComponents> started(int32_t context, GUID& setId)
    {
        std::shared_ptr<VssBackupComponents> components;
        EXPECT_EQ(createVssBackupComponents(components), S_OK);
        EXPECT_EQ(components->initializeForBackup(), S_OK);
        EXPECT_EQ(components->setContext(context), S_OK);
        EXPECT_EQ(components->startSnapshotSet(setId), S_OK);
        return components;
    }

    static HRESULT finished(const std::shared_ptr<VssAsync>& async)
    {
        EXPECT_EQ(async->wait(INFINITE_WAIT), S_OK);
        HRESULT status = 0;
        EXPECT_EQ(async->queryStatus(status), S_OK);
        return status;
    }

    static HRESULT snapshot(const std::shared_ptr<VssBackupComponents>& components)
    {
        std::shared_ptr<VssAsync> async;
        HRESULT hr = components->prepareForBackup(async);
        if (hr < 0)
            return hr;
        if ((hr = finished(async)) != VSS_S_ASYNC_FINISHED)
            return hr;
        if ((hr = components->doSnapshotSet(async)) < 0)
            return hr;
        return finished(async);
    }

    static std::vector<VSS_SNAPSHOT_PROP> queried(const std::shared_ptr<VssBackupComponents>& components)
    {
        std::vector<VSS_SNAPSHOT_PROP> all;
        IVssEnumObject* enumerator = nullptr;
        EXPECT_EQ(components->query(GUID{}, VSS_OBJECT_NONE, VSS_OBJECT_SNAPSHOT, &enumerator), S_OK);
        VSS_OBJECT_PROP prop;
        uint32_t fetched = 0;
        while (enumerator->Next(1, &prop, &fetched) == S_OK && fetched == 1)
            all.push_back(prop.Snap);
        enumerator->Release();
        return all;
    }

    fs::path device(size_t n) { return root_ / "devices" / ("HarddiskVolumeShadowCopy" + std::to_string(n)); }

    fs::path root_;
    fs::path live_;
};

TEST_F(VssSnapshotSetTest, CommitCopiesTheVolumeAsItWasAndTheCopyStaysFrozenAndReadOnly)
{
    fs::create_directories(live_ / "dir");
    std::ofstream(live_ / "dir" / "a.txt") << "alpha";
    std::ofstream(live_ / "b.txt") << "beta";
    int fd = ::open((live_ / "sparse.bin").c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 8 << 20), 1);
    ::close(fd);
    fs::create_symlink("dir/a.txt", live_ / "link");
    fs::create_hard_link(live_ / "b.txt", live_ / "b-hard.txt");
    ASSERT_EQ(::setxattr((live_ / "b.txt").c_str(), "user.note", "kept", 4, 0), 0);

    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_APP_ROLLBACK, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    ASSERT_EQ(snapshot(components), VSS_S_ASYNC_FINISHED);

    std::vector<VSS_SNAPSHOT_PROP> snapshots = queried(components);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].m_SnapshotId, snapshotId);
    EXPECT_EQ(snapshots[0].m_SnapshotSetId, setId);
    EXPECT_EQ(snapshots[0].m_ProviderId, kSystemVssProviderId);
    EXPECT_EQ(snapshots[0].m_pwszOriginalVolumeName, testing::kVolumeE);
    EXPECT_EQ(snapshots[0].m_pwszSnapshotDeviceObject, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");

    // One live file changes afterwards: a comparison of the trees names that file alone.
    std::ofstream(live_ / "dir" / "a.txt") << "changed";
    std::string out;
    ASSERT_TRUE(
        runSystemTool({"rsync", "-naHAXci", "--out-format=%n", live_.string() + "/", device(1).string() + "/"}, &out));
    EXPECT_EQ(out, "dir/a.txt\n");
    struct stat st {};
    ASSERT_EQ(::stat((device(1) / "b-hard.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy of a sparse file keeps its holes";

    // Writes below the device fail as on a write-protected volume.
    const std::wstring copy = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    EXPECT_EQ(createFileW(copy + L"\\b.txt", GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    EXPECT_FALSE(createDirectoryW(copy + L"\\new"));
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    EXPECT_FALSE(deleteFileW(copy + L"\\b.txt"));
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    HANDLE reading = createFileW(copy + L"\\b.txt", GENERIC_READ, 0, OPEN_EXISTING, 0);
    EXPECT_NE(reading, INVALID_HANDLE_VALUE);
    closeHandle(reading);

    // The persistent set outlives its object and goes with its deletion.
    components.reset();
    std::shared_ptr<VssBackupComponents> other;
    ASSERT_EQ(createVssBackupComponents(other), S_OK);
    ASSERT_EQ(other->initializeForBackup(), S_OK);
    int32_t deleted = 0;
    GUID nondeleted{};
    ASSERT_EQ(other->deleteSnapshots(setId, VSS_OBJECT_SNAPSHOT_SET, true, deleted, nondeleted), S_OK);
    EXPECT_EQ(deleted, 1);
    EXPECT_FALSE(fs::exists(device(1)));
    EXPECT_TRUE(queried(other).empty());
    EXPECT_EQ(other->deleteSnapshots(setId, VSS_OBJECT_SNAPSHOT_SET, true, deleted, nondeleted),
              VSS_E_OBJECT_NOT_FOUND);
}

TEST_F(VssSnapshotSetTest, NonPersistentSetEndsWithItsObject)
{
    std::ofstream(live_ / "f") << "x";
    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_BACKUP, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    ASSERT_EQ(snapshot(components), VSS_S_ASYNC_FINISHED);
    EXPECT_TRUE(fs::exists(device(1) / "f"));
    std::wstring document;
    ASSERT_EQ(components->saveAsXml(document), S_OK);
    EXPECT_NE(document.find(L"HarddiskVolumeShadowCopy1"), std::wstring::npos);
    components.reset();
    EXPECT_FALSE(fs::exists(device(1)));
    std::string catalog;
    ASSERT_TRUE(readWholeFile((root_ / "vss" / "snapshots.conf").string(), catalog));
    EXPECT_EQ(catalog, "");
}

TEST_F(VssSnapshotSetTest, OneSetInProgressAtATimeAndTheOrderVssImposes)
{
    GUID setId{}, other{}, snapshotId{};
    auto first = started(VSS_CTX_BACKUP, setId);
    std::shared_ptr<VssBackupComponents> second;
    ASSERT_EQ(createVssBackupComponents(second), S_OK);
    ASSERT_EQ(second->initializeForBackup(), S_OK);
    EXPECT_EQ(second->startSnapshotSet(other), VSS_E_SNAPSHOT_SET_IN_PROGRESS);
    std::shared_ptr<VssAsync> async;
    EXPECT_EQ(first->doSnapshotSet(async), VSS_E_BAD_STATE); // not prepared
    EXPECT_EQ(first->backupComplete(async), VSS_E_BAD_STATE);
    ASSERT_EQ(first->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    EXPECT_EQ(first->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), VSS_E_OBJECT_ALREADY_EXISTS);
    ASSERT_EQ(first->abortBackup(), S_OK);
    EXPECT_EQ(second->startSnapshotSet(other), S_OK) << "an aborted set is no longer in progress";
}

TEST_F(VssSnapshotSetTest, ProviderChoiceFollowsTheVolume)
{
    struct Case {
        const wchar_t* volume;
        GUID provider;
        HRESULT expected;
        GUID chosen;
    } cases[] = {
        {testing::kVolumeE, GUID{}, S_OK, kSystemVssProviderId},
        {kCsvVolume, GUID{}, S_OK, kCsvVssProviderId},
        {kCsvVolume, kSystemVssProviderId, VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER, GUID{}},
        {testing::kVolumeE, kCsvVssProviderId, VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER, GUID{}},
        {testing::kVolumeE, GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, VSS_E_PROVIDER_NOT_REGISTERED, GUID{}},
        {L"\\\\?\\Volume{99999999-0000-0000-0000-000000000099}\\", GUID{}, VSS_E_VOLUME_NOT_SUPPORTED, GUID{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.volume, c.volume + wcslen(c.volume)));
        GUID setId{}, snapshotId{};
        auto components = started(VSS_CTX_BACKUP, setId);
        ASSERT_EQ(components->addToSnapshotSet(c.volume, c.provider, snapshotId), c.expected);
        if (c.expected < 0)
            continue;
        ASSERT_EQ(snapshot(components), VSS_S_ASYNC_FINISHED);
        std::vector<VSS_SNAPSHOT_PROP> snapshots = queried(components);
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_EQ(snapshots[0].m_ProviderId, c.chosen);
    }
}

TEST_F(VssSnapshotSetTest, RevertPutsTheVolumeBackAndAFailedCommitLeavesNothing)
{
    std::ofstream(live_ / "kept") << "old";
    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_APP_ROLLBACK, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    ASSERT_EQ(snapshot(components), VSS_S_ASYNC_FINISHED);
    std::ofstream(live_ / "kept") << "new";
    std::ofstream(live_ / "added") << "x";
    ASSERT_EQ(components->revertToSnapshot(snapshotId, true), S_OK);
    EXPECT_FALSE(fs::exists(live_ / "added"));
    std::string text;
    ASSERT_TRUE(readWholeFile((live_ / "kept").string(), text));
    EXPECT_EQ(text, "old");
    EXPECT_EQ(components->revertToSnapshot(setId, true), VSS_E_OBJECT_NOT_FOUND);
    components.reset();

    setFault("CommitSnapshots(System)", static_cast<uint32_t>(VSS_E_PROVIDER_VETO));
    auto failing = started(VSS_CTX_APP_ROLLBACK, setId);
    ASSERT_EQ(failing->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    EXPECT_EQ(snapshot(failing), VSS_E_PROVIDER_VETO);
    EXPECT_EQ(queried(failing).size(), 1u) << "only the first set's snapshot";
    EXPECT_FALSE(fs::exists(device(2)));
}

} // namespace
} // namespace platform
