#include "hostagents/platform/vss_snapshot_set.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/vss_admin.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr wchar_t kCsvVolume[] = L"\\\\?\\Volume{c5c5c5c5-0000-0000-0000-0000000000c5}\\";

// Rewrites files in rounds until it ends: each file holds the round's number, and a round writes the files in the
// order given (waiting `between` after each file). A continuous writer starts its next round at once; one that writes
// on request waits for the next beginRound(). A round may stop after one file until a condition holds. Outside the layer each file is replaced whole (a new file renamed over
// it, as another program would); through the layer each is rewritten in place with the layer's own write call.
class RoundWriter {
public:
    enum class Pace { Continuous, OnRequest };

    RoundWriter(std::vector<fs::path> files, Pace pace, bool throughLayer,
                std::chrono::milliseconds between = std::chrono::milliseconds(0))
        : files_(std::move(files)), pace_(pace), between_(between), throughLayer_(throughLayer),
          thread_([this] { run(); })
    {
    }
    ~RoundWriter()
    {
        stop_ = true;
        thread_.join();
    }
    long rounds() const { return round_; }
    // In every round, waits after the file at `index` until `condition` holds (or the writer ends).
    void pauseAfter(size_t index, std::function<bool()> condition)
    {
        pauseIndex_ = index;
        pauseUntil_ = std::move(condition);
    }
    // Lets a writer on request write one more round; returns once that round has begun.
    void beginRound()
    {
        const long wanted = ++requested_;
        while (begun_ < wanted)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

private:
    void run()
    {
        while (!stop_) {
            if (pace_ == Pace::OnRequest && requested_ <= begun_) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const long round = round_ + 1;
            ++begun_;
            char text[24];
            std::snprintf(text, sizeof text, "%08ld", round);
            for (size_t i = 0; i < files_.size(); ++i) {
                throughLayer_ ? writeThroughLayer(files_[i], text) : replace(files_[i], text);
                if (between_.count() > 0)
                    std::this_thread::sleep_for(between_);
                while (pauseUntil_ && i == pauseIndex_ && !stop_ && !pauseUntil_())
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            round_ = round;
        }
    }
    static void replace(const fs::path& file, const char* text)
    {
        const fs::path temporary = file.parent_path() / ("." + file.filename().string());
        int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0)
            return;
        bool written = ::write(fd, text, 8) == 8;
        ::close(fd);
        if (written)
            ::rename(temporary.c_str(), file.c_str());
    }
    static void writeThroughLayer(const fs::path& file, const char* text)
    {
        std::wstring windowsPath;
        if (!windowsPathFromHost(file.string(), windowsPath))
            return;
        HANDLE handle = createFileW(windowsPath, GENERIC_WRITE, 0, OPEN_ALWAYS, 0);
        if (handle == INVALID_HANDLE_VALUE)
            return;
        uint32_t written = 0;
        writeFile(handle, text, 8, &written);
        closeHandle(handle);
    }

    std::vector<fs::path> files_;
    Pace pace_;
    std::chrono::milliseconds between_;
    size_t pauseIndex_ = 0;
    std::function<bool()> pauseUntil_; // set while no round runs
    bool throughLayer_;
    std::atomic<bool> stop_{false};
    std::atomic<long> round_{0};
    std::atomic<long> begun_{0};
    std::atomic<long> requested_{0};
    std::thread thread_;
};

std::vector<fs::path> numberedFiles(const std::vector<fs::path>& folders, const std::string& prefix)
{
    std::vector<fs::path> files;
    for (const fs::path& folder : folders)
        for (int i = 0; i < 20; ++i)
            files.push_back(folder / (prefix + std::to_string(100 + i)));
    return files;
}

// The rounds that the files hold, in the writer's order, as found below `base` instead of their live folders.
std::vector<long> roundsFound(const std::vector<fs::path>& files, const fs::path& live, const fs::path& base)
{
    std::vector<long> rounds;
    for (const fs::path& file : files) {
        std::ifstream in(base / fs::relative(file, live));
        long round = -1;
        in >> round;
        rounds.push_back(round);
    }
    return rounds;
}

// One instant of a writer that goes through its files in order, round after round: the first files hold one
// round and the rest the round before it, so the rounds change at most once along the files, by one.
bool oneInstant(const std::vector<long>& rounds)
{
    int boundaries = 0;
    for (size_t i = 0; i + 1 < rounds.size(); ++i) {
        if (rounds[i] < 0)
            return false;
        if (rounds[i] != rounds[i + 1] && (++boundaries > 1 || rounds[i] != rounds[i + 1] + 1))
            return false;
    }
    return !rounds.empty() && rounds.back() >= 0;
}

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
    ASSERT_EQ(::mkfifo((live_ / "pipe").c_str(), 0640), 0);
    std::ofstream(live_ / "line\nbreak – Größe") << "odd name";
    fs::path deep = live_;
    for (int level = 0; level < 100; ++level)
        deep /= std::string(30, static_cast<char>('a' + level % 26));
    fs::create_directories(deep);
    std::ofstream(deep / "bottom") << "deep";
    ASSERT_TRUE(runSystemTool({"setfacl", "-m", "u:nobody:r", (live_ / "b.txt").string()}));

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
        runSystemTool({"rsync", "-naHAXci", "--filter=-x user.zurozira.*", "--out-format=%n", live_.string() + "/",
                       device(1).string() + "/"},
                      &out));
    EXPECT_EQ(out, "dir/a.txt\n");
    // The copies were born at the commit, yet they tell the creation times of the files they copy.
    for (const wchar_t* name : {L"\\b.txt", L"\\dir"}) {
        FindData live{}, copied{};
        HANDLE search = findFirstFileExW(std::wstring(L"E:") + name, live, false);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        findClose(search);
        search = findFirstFileExW(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1" + std::wstring(name), copied,
                                  false);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        findClose(search);
        EXPECT_EQ(copied.creationTime, live.creationTime);
    }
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

TEST_F(VssSnapshotSetTest, AVolumeThatWouldHoldItsOwnCopiesIsRefusedBeforeAnythingIsCopied)
{
    // A volume whose folder is the platform root, or lies below the devices' folder, overlaps its copies.
    fs::create_directories(root_ / "devices" / "inside");
    ASSERT_TRUE(appendVolumeElement("guid=\"{d0d0d0d0-0000-4000-8000-0000000000d0}\" folder=\".\""));
    ASSERT_TRUE(appendVolumeElement("guid=\"{d1d1d1d1-0000-4000-8000-0000000000d1}\" folder=\"devices/inside\""));
    for (const wchar_t* volume : {L"\\\\?\\Volume{d0d0d0d0-0000-4000-8000-0000000000d0}\\",
                                  L"\\\\?\\Volume{d1d1d1d1-0000-4000-8000-0000000000d1}\\"}) {
        GUID setId{}, snapshotId{};
        auto components = started(VSS_CTX_BACKUP, setId);
        EXPECT_EQ(components->addToSnapshotSet(volume, GUID{}, snapshotId), VSS_E_VOLUME_NOT_SUPPORTED);
        EXPECT_EQ(components->addToSnapshotSet(volume, kSystemVssProviderId, snapshotId),
                  VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "devices"), fs::directory_iterator()), 1);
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

TEST_F(VssSnapshotSetTest, EachCommitIsOneInstantOfEveryVolumeOfTheSetOrFails)
{
    const fs::path c = root_ / "drives" / "C", vol1 = c / "mnt" / "vol1";
    // One writer outside the layer writes a round of C's files, then E's, as each commit starts: it goes on to E's
    // files only once the commit's first copy, E's (the copies go in the order the volumes were added), has begun, so
    // that copy is torn; it then leaves the volumes alone, so a later attempt finds them still however long a copy
    // takes on a loaded machine. One writer of the layer rewrites other files of both without a pause; one more
    // rewrites the volume mounted inside C without a pause.
    const std::vector<fs::path> outside = numberedFiles({live_, c}, "f"), layer = numberedFiles({live_, c}, "h");
    for (int i = 0; i < 400; ++i) // a copy of E that lasts while the round goes through E's files
        std::ofstream(live_ / ("filler" + std::to_string(i))) << i;
    std::set<fs::path> devicesBefore; // the device folders there before the commit's copies
    auto devices = [this] {
        std::set<fs::path> found;
        std::error_code error;
        for (fs::directory_iterator it(root_ / "devices", error), end; !error && it != end; it.increment(error))
            if (!fs::is_empty(it->path(), error) && !error)
                found.insert(it->path());
        return found;
    };
    std::vector<fs::path> cThenE(outside.begin() + 20, outside.end());
    cThenE.insert(cThenE.end(), outside.begin(), outside.begin() + 20);
    RoundWriter outsideWriter(cThenE, RoundWriter::Pace::OnRequest, false, std::chrono::milliseconds(1));
    outsideWriter.beginRound(); // the files' first round, before any commit
    while (outsideWriter.rounds() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    outsideWriter.pauseAfter(19, [&] {
        for (const fs::path& device : devices())
            if (devicesBefore.count(device) == 0)
                return true;
        return false;
    });
    RoundWriter layerWriter(layer, RoundWriter::Pace::Continuous, true);
    RoundWriter nestedWriter(numberedFiles({vol1}, "n"), RoundWriter::Pace::Continuous, false);
    while (layerWriter.rounds() < 2 || nestedWriter.rounds() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    int taken = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        GUID setId{}, eId{}, cId{};
        devicesBefore = devices();
        outsideWriter.beginRound();
        auto components = started(VSS_CTX_BACKUP, setId);
        ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, eId), S_OK);
        ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeC, GUID{}, cId), S_OK);
        HRESULT hr = snapshot(components);
        if (hr == VSS_E_HOLD_WRITES_TIMEOUT) {
            EXPECT_TRUE(queried(components).empty());
            continue;
        }
        ASSERT_EQ(hr, VSS_S_ASYNC_FINISHED);
        ++taken;
        fs::path deviceOfE, deviceOfC;
        for (const VSS_SNAPSHOT_PROP& snap : queried(components)) {
            fs::path device = root_ / "devices" / toUtf8(snap.m_pwszSnapshotDeviceObject.substr(
                                                      snap.m_pwszSnapshotDeviceObject.rfind(L'\\') + 1));
            (snap.m_SnapshotId == eId ? deviceOfE : deviceOfC) = device;
        }
        ASSERT_FALSE(deviceOfE.empty());
        ASSERT_FALSE(deviceOfC.empty());
        // The same instant of both volumes: E's copy stands for E's files, C's for C's.
        auto found = [&](const std::vector<fs::path>& files) {
            std::vector<long> rounds = roundsFound({files.begin(), files.begin() + 20}, live_, deviceOfE);
            std::vector<long> ofC = roundsFound({files.begin() + 20, files.end()}, c, deviceOfC);
            rounds.insert(rounds.end(), ofC.begin(), ofC.end());
            return rounds;
        };
        EXPECT_TRUE(oneInstant(found(outside))) << ::testing::PrintToString(found(outside));
        EXPECT_TRUE(oneInstant(found(layer))) << ::testing::PrintToString(found(layer));
        // The volume mounted in C: is not in C:'s copy; its mount-point folder is, empty.
        EXPECT_TRUE(fs::is_directory(deviceOfC / "mnt" / "vol1"));
        EXPECT_TRUE(fs::is_empty(deviceOfC / "mnt" / "vol1"));
    }
    EXPECT_GT(taken, 0) << "a writer that stops after its round leaves room for a snapshot within the hold's limit";
}

TEST_F(VssSnapshotSetTest, ACommitThatNeverSeesTheVolumeStillFailsAfterTheHoldLimit)
{
    // Writers outside the layer rewrite their files without a pause while a copy of a few hundred files is taken;
    // each write moves the clock on, so the hold's limit passes after the first attempts that see them.
    testing::FakeClock clock;
    for (int i = 0; i < 400; ++i)
        std::ofstream(live_ / ("filler" + std::to_string(i))) << i;
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            int fd = ::open((live_ / ("busy" + std::to_string(w))).c_str(), O_CREAT | O_WRONLY, 0644);
            for (long n = 0; !stop && fd >= 0; ++n) {
                (void)!::pwrite(fd, &n, sizeof n, 0);
                ++writes;
                clock.advance(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
    while (writes < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_APP_ROLLBACK, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    HRESULT hr = snapshot(components);
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(hr, VSS_E_HOLD_WRITES_TIMEOUT);
    EXPECT_TRUE(queried(components).empty());
    EXPECT_TRUE(!fs::exists(root_ / "devices") || fs::is_empty(root_ / "devices")) << "no copy is left";
    GUID other{};
    std::shared_ptr<VssBackupComponents> next;
    ASSERT_EQ(createVssBackupComponents(next), S_OK);
    ASSERT_EQ(next->initializeForBackup(), S_OK);
    EXPECT_EQ(next->startSnapshotSet(other), S_OK) << "the failed set is no longer in progress";
}

// A process that maps one file of E: and holds the mapping until it is killed; with `writes` it rewrites the
// mapped bytes without a pause, as a database that keeps its file mapped would.
class MappingProcess {
public:
    MappingProcess(const fs::path& file, int openFlags, int protection, int sharing, bool writes)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            int fd = ::open(file.c_str(), openFlags);
            void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, protection, sharing, fd, 0);
            if (map == MAP_FAILED)
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            auto* bytes = static_cast<volatile char*>(map);
            for (unsigned long n = 0;; ++n)
                if (writes)
                    bytes[n % 4096] = static_cast<char>('a' + n % 26);
                else
                    ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        mapped_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~MappingProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool mapped() const { return mapped_; }

private:
    pid_t pid_ = -1;
    bool mapped_ = false;
};

TEST_F(VssSnapshotSetTest, AWriterThroughASharedMappingIsSeenAsAWriterThroughWriteCalls)
{
    // A file system that sets no change time for writes through a mapping until their pages are written back would
    // let a copy torn by such a writer pass. Each case's process keeps its mapping for the whole commit, while
    // the clock runs on so that the hold's limit passes after a few attempts.
    struct Case {
        const char* what;
        int openFlags;
        int protection;
        int sharing;
        bool writes;
        bool taken; // the commit makes its copy, else it fails as a volume written without a pause does
    } cases[] = {
        {"shared and written", O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED, true, false},
        {"shared, read-only, of a file opened for writing", O_RDWR, PROT_READ, MAP_SHARED, false, false},
        {"shared, of a file opened only for reading", O_RDONLY, PROT_READ, MAP_SHARED, false, true},
        {"private and written", O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE, true, true},
    };
    // Written once: a copy that meets nothing new is taken at its first attempt, before the hold's limit.
    std::ofstream(live_ / "mapped.db") << std::string(4096, '-');
    std::ofstream(live_ / "other.txt") << "other";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "devices");
        MappingProcess process(live_ / "mapped.db", c.openFlags, c.protection, c.sharing, c.writes);
        ASSERT_TRUE(process.mapped());
        testing::FakeClock clock;
        std::atomic<bool> committed{false};
        std::thread time([&] {
            while (!committed) {
                clock.advance(std::chrono::seconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        GUID setId{}, snapshotId{};
        auto components = started(VSS_CTX_BACKUP, setId);
        ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
        HRESULT hr = snapshot(components);
        committed = true;
        time.join();
        if (!c.taken) {
            EXPECT_EQ(hr, VSS_E_HOLD_WRITES_TIMEOUT);
            EXPECT_TRUE(queried(components).empty());
            EXPECT_TRUE(!fs::exists(root_ / "devices") || fs::is_empty(root_ / "devices")) << "no copy is left";
            continue;
        }
        ASSERT_EQ(hr, VSS_S_ASYNC_FINISHED);
        const std::vector<VSS_SNAPSHOT_PROP> taken = queried(components);
        ASSERT_EQ(taken.size(), 1u);
        const std::wstring& device = taken[0].m_pwszSnapshotDeviceObject;
        const fs::path copy = root_ / "devices" / toUtf8(device.substr(device.rfind(L'\\') + 1));
        EXPECT_TRUE(runSystemTool({"cmp", (live_ / "mapped.db").string(), (copy / "mapped.db").string()}));
        EXPECT_TRUE(runSystemTool({"cmp", (live_ / "other.txt").string(), (copy / "other.txt").string()}));
    }
    // Once the writer has gone, the volume is copied as any other.
    std::ofstream(live_ / "mapped.db") << std::string(4096, '+');
    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_BACKUP, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    EXPECT_EQ(snapshot(components), VSS_S_ASYNC_FINISHED);
}

TEST_F(VssSnapshotSetTest, TheLayersOwnWritersAreHeldForTheCopy)
{
    // Writers of the layer rewrite their files without a pause, each write moving the clock on: were they not held,
    // the hold's limit would pass after the first attempt they disturb.
    testing::FakeClock clock;
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            HANDLE file = createFileW(L"E:\\busy" + std::to_wstring(w), GENERIC_WRITE, 0, OPEN_ALWAYS, 0);
            for (long n = 0; !stop && file != INVALID_HANDLE_VALUE; ++n) {
                char text[24];
                std::snprintf(text, sizeof text, "%08ld", n);
                uint32_t written = 0;
                setFilePointerEx(file, 0, nullptr, FILE_BEGIN);
                writeFile(file, text, 8, &written);
                ++writes;
                clock.advance(std::chrono::milliseconds(100));
            }
            closeHandle(file);
        });
    while (writes < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 400; ++i)
        std::ofstream(live_ / ("filler" + std::to_string(i))) << i;
    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_BACKUP, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    HRESULT hr = snapshot(components);
    const long during = writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(hr, VSS_S_ASYNC_FINISHED);
    EXPECT_GT(writes.load(), during) << "the writers go on once the copy is taken";
}

TEST_F(VssSnapshotSetTest, AVolumeMountedInsideIsNeitherCopiedNorRevertedWithItsParent)
{
    const fs::path c = root_ / "drives" / "C", vol1 = c / "mnt" / "vol1";
    fs::create_directories(c / "dir");
    std::ofstream(c / "dir" / "a") << "C's own";
    std::ofstream(c / "mnt" / "beside") << "beside the mount point";
    fs::create_directories(vol1 / "deep");
    std::ofstream(vol1 / "deep" / "v") << "vol1's";
    ASSERT_EQ(::setxattr(vol1.c_str(), "user.note", "vol1 root", 9, 0), 0);

    GUID setId{}, snapshotId{};
    auto components = started(VSS_CTX_APP_ROLLBACK, setId);
    ASSERT_EQ(components->addToSnapshotSet(testing::kVolumeC, GUID{}, snapshotId), S_OK);
    ASSERT_EQ(snapshot(components), VSS_S_ASYNC_FINISHED);
    const fs::path copy = device(1);
    std::string out;
    ASSERT_TRUE(runSystemTool({"rsync", "-naHAXci", "--filter=-x user.zurozira.*", "--delete", "--out-format=%n",
                               "--exclude=/mnt/vol1/*", c.string() + "/", copy.string() + "/"},
                              &out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(copy / "mnt" / "vol1"));

    // Both change; the revert of C: puts C's files back and leaves every file of vol1 as it is now.
    std::ofstream(c / "dir" / "a") << "changed";
    std::ofstream(c / "added") << "x";
    std::ofstream(vol1 / "deep" / "v") << "vol1 changed";
    std::ofstream(vol1 / "new") << "vol1 new";
    ASSERT_TRUE(runSystemTool({"cp", "-a", vol1.string(), (root_ / "vol1-now").string()}));
    ASSERT_EQ(components->revertToSnapshot(snapshotId, true), S_OK);
    out.clear();
    // The mount-point folder is vol1's root, with vol1's times: it is left out too.
    ASSERT_TRUE(runSystemTool({"rsync", "-naHAXci", "--filter=-x user.zurozira.*", "--delete", "--out-format=%n",
                               "--exclude=/mnt/vol1", copy.string() + "/", c.string() + "/"},
                              &out));
    EXPECT_EQ(out, "");
    out.clear();
    ASSERT_TRUE(runSystemTool(
        {"rsync", "-naHAXci", "--delete", "--out-format=%n", (root_ / "vol1-now").string() + "/", vol1.string() + "/"},
        &out));
    EXPECT_EQ(out, "") << "vol1 is another volume: the revert of C: leaves it alone";
}

TEST_F(VssSnapshotSetTest, SetsCommittedByManyProcessesAtOnceEachGetDevicesOfTheirOwn)
{
    fs::create_directories(live_ / "dir");
    for (int i = 0; i < 50; ++i)
        std::ofstream(live_ / "dir" / ("f" + std::to_string(i))) << "file " << i;
    // Every process prepares its set, then all commit at once when the pipe closes.
    constexpr int kProcesses = 8;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            std::shared_ptr<VssBackupComponents> components;
            std::shared_ptr<VssAsync> async;
            GUID setId{}, snapshotId{};
            HRESULT status = 0;
            bool prepared = createVssBackupComponents(components) == S_OK &&
                            components->initializeForBackup() == S_OK &&
                            components->setContext(VSS_CTX_APP_ROLLBACK) == S_OK &&
                            components->startSnapshotSet(setId) == S_OK &&
                            components->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId) == S_OK &&
                            components->prepareForBackup(async) == S_OK && async->wait(INFINITE_WAIT) == S_OK;
            char byte;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const bool committed = prepared && components->doSnapshotSet(async) == S_OK &&
                                   async->wait(INFINITE_WAIT) == S_OK && async->queryStatus(status) == S_OK &&
                                   status == VSS_S_ASYNC_FINISHED;
            ::_exit(committed ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int succeeded = 0;
    for (pid_t child : children) {
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++succeeded;
    }
    EXPECT_EQ(succeeded, kProcesses);
    std::set<uint32_t> devices;
    for (const VssSnapshotRecord& record : readVssSnapshotCatalog())
        devices.insert(record.device);
    EXPECT_EQ(devices.size(), static_cast<size_t>(kProcesses));
    for (uint32_t n : devices) {
        std::string out;
        ASSERT_TRUE(runSystemTool({"rsync", "-naHAXci", "--delete", "--filter=-x user.zurozira.*", "--out-format=%n",
                                   live_.string() + "/", device(n).string() + "/"},
                                  &out));
        EXPECT_EQ(out, "") << "device " << n << " is a whole copy of E:";
    }
}

TEST_F(VssSnapshotSetTest, TheCopiesLiveWithTheirOwnerAndPersistentOnesOutliveIt)
{
    std::ofstream(live_ / "f") << "x";
    GUID setId{}, persistentSet{}, snapshotId{};
    auto ending = started(VSS_CTX_BACKUP, setId);
    ASSERT_EQ(ending->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
    ASSERT_EQ(snapshot(ending), VSS_S_ASYNC_FINISHED);
    {
        // A persistent set of another object, taken after the first set ended.
        auto kept = started(VSS_CTX_APP_ROLLBACK, persistentSet);
        ASSERT_EQ(kept->addToSnapshotSet(testing::kVolumeE, GUID{}, snapshotId), S_OK);
        ASSERT_EQ(snapshot(kept), VSS_S_ASYNC_FINISHED);
    }
    // This process is alive: nothing of it is left behind.
    EXPECT_TRUE(removeLeftBehindSnapshots().empty());
    EXPECT_TRUE(fs::exists(device(1)));
    EXPECT_TRUE(fs::exists(device(2)));
    std::vector<VssSnapshotRecord> records = readVssSnapshotCatalog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].owner, currentSnapshotOwner());
    EXPECT_EQ(records[0].owner.rfind(std::to_string(::getpid()) + ":", 0), 0u);
    EXPECT_EQ(records[1].owner, "") << "a persistent snapshot belongs to no process";
    ending.reset();
    EXPECT_FALSE(fs::exists(device(1)));
    EXPECT_TRUE(fs::exists(device(2)));
}

} // namespace
} // namespace platform
