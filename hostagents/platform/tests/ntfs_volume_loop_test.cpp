// Files on an NTFS volume of the loop tier, mounted for real through ntfs-3g: sparse files keep their holes though
// ntfs-3g punches none and shows none, names keep the private-use characters of Windows text as NTFS holds them, and
// a snapshot of the volume (a copy on a folder of this machine) lists the same names. Needs root, loop devices,
// FUSE, mkntfs and ntfs-3g; skipped otherwise.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/testing/sim_disk_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

using platform::testing::kMiB;

int run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

class NtfsVolumeLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the loop tier needs root";
        for (const char* tool : {"losetup", "mkntfs", "ntfs-3g", "findmnt"})
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || run("losetup -f") != 0)
            GTEST_SKIP() << "no loop device or FUSE here";
        root_ = fs::temp_directory_path() / ("zur-ntfs-loop-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        image_ = (root_ / "disks" / "1.img").string();
        platform::testing::writeMbrDisk(root_.string(), 1, 128 * kMiB, 0x57a9, {{0x07, 2048, 200 * 1024, false}});
        const std::string part = (root_ / "part.img").string();
        ASSERT_EQ(run("truncate -s 100M " + part + " && mkntfs -F -Q -q " + part + " && dd if=" + part +
                      " of=" + image_ + " bs=1M seek=1 conv=notrunc && rm " + part),
                  0);
        std::ofstream(root_ / "loop-tier") << "";
        std::vector<SimVolume> volumes = listSimVolumes();
        ASSERT_EQ(volumes.size(), 1u);
        volume_ = volumes[0].guidPath;
        ASSERT_TRUE(setVolumeMountPointW(L"N:\\", volume_)) << getLastError();
        live_ = root_ / "drives" / "N";
        ASSERT_EQ(run("findmnt -n -M " + live_.string()), 0) << "the volume is mounted for real";
    }
    void TearDown() override
    {
        if (root_.empty())
            return;
        deleteVolumeMountPointW(L"N:\\");
        run("findmnt -rn -o TARGET | grep '^" + root_.string() + "' | xargs -r -n1 umount -l");
        run("losetup -j " + image_ + " -O NAME -n | xargs -r -n1 losetup -d");
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    HANDLE create(const std::wstring& path, uint32_t disposition = CREATE_NEW)
    {
        return createFileW(path, GENERIC_READ | GENERIC_WRITE, 0, disposition, 0);
    }
    static void writeAt(HANDLE file, uint64_t offset, uint64_t length, uint8_t value)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(length), value);
        uint32_t written = 0;
        ASSERT_TRUE(writeFileAt(file, bytes.data(), static_cast<uint32_t>(bytes.size()), offset, &written));
        ASSERT_EQ(written, length);
    }
    static uint64_t allocated(const fs::path& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return static_cast<uint64_t>(st.st_blocks) * 512;
    }

    fs::path root_;
    fs::path live_;
    std::string image_;
    std::wstring volume_;
};

// What the copy engine does with a sparse file: a new target made sparse and given its length, its data written
// and its unallocated ranges zeroed. 64 MiB holding 3 MiB of data takes 3 MiB on the volume, not 64.
TEST_F(NtfsVolumeLoopTest, ANewSparseFileKeepsItsHolesAndTellsWhereItsDataLies)
{
    HANDLE file = create(L"N:\\sparse.bin");
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
    ASSERT_TRUE(setSparse(file)) << getLastError();
    ASSERT_EQ(ntSetEndOfFile(file, 64 * kMiB), 0u);
    const uint64_t data[] = {0, 20 * kMiB, 40 * kMiB};
    for (uint64_t at : data)
        writeAt(file, at, kMiB, 0x5a);
    for (auto [from, to] : {std::pair{kMiB, 20 * kMiB}, {21 * kMiB, 40 * kMiB}, {41 * kMiB, 64 * kMiB}})
        ASSERT_TRUE(setZeroData(file, from, to)) << getLastError();
    EXPECT_LE(allocated(live_ / "sparse.bin"), 4 * kMiB);

    AllocatedRange ranges[8];
    uint32_t returned = 0;
    ASSERT_TRUE(queryAllocatedRanges(file, 0, 64 * kMiB, ranges, 8, &returned)) << getLastError();
    ASSERT_EQ(returned, 3u * sizeof(AllocatedRange));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ranges[i].offset, data[i]) << i;
        EXPECT_EQ(ranges[i].length, kMiB) << i;
    }
    // Too small a buffer: what fits, and the rest once asked again.
    ASSERT_FALSE(queryAllocatedRanges(file, 0, 64 * kMiB, ranges, 2, &returned));
    EXPECT_EQ(getLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(returned, 2u * sizeof(AllocatedRange));
    ASSERT_TRUE(queryAllocatedRanges(file, 0, 64 * kMiB, ranges, 8, &returned));
    EXPECT_EQ(returned, 3u * sizeof(AllocatedRange));
    closeHandle(file);
}

// A hole new in the source over data the target holds (an incremental copy): the range must read as zeros
// afterwards, though ntfs-3g can only write them; the data around it stays.
TEST_F(NtfsVolumeLoopTest, ZeroingDataThatIsThereWritesTheZeros)
{
    HANDLE file = create(L"N:\\full.bin");
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
    writeAt(file, 0, 8 * kMiB, 0xa5);
    ASSERT_TRUE(setZeroData(file, 2 * kMiB + 100, 6 * kMiB)) << getLastError();
    std::vector<uint8_t> back(8 * kMiB);
    uint32_t got = 0;
    ASSERT_TRUE(readFileAt(file, back.data(), static_cast<uint32_t>(back.size()), 0, &got));
    ASSERT_EQ(got, back.size());
    for (uint64_t i = 0; i < back.size(); ++i) {
        const uint8_t expected = i >= 2 * kMiB + 100 && i < 6 * kMiB ? 0 : 0xa5;
        ASSERT_EQ(back[i], expected) << "at " << i;
    }
    closeHandle(file);
}

// Windows names on NTFS are NTFS's own names: the private-use characters that stand for what Windows text cannot
// carry are stored as they are (ntfs-3g takes no byte that is not UTF-8), and listed and opened as they were given.
TEST_F(NtfsVolumeLoopTest, NamesKeepTheirPrivateUseCharacters)
{
    const std::wstring names[] = {L"bad\uF0FF", L"sub\uF05Cinner.txt", L"line\uF00Abreak", L"\uF0EF\uF080\uF0BA"};
    for (const std::wstring& name : names) {
        HANDLE file = create(L"N:\\" + name);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
        closeHandle(file);
    }
    EXPECT_TRUE(fs::exists(live_ / "bad\xef\x83\xbf"));
    EXPECT_TRUE(fs::exists(live_ / "sub\xef\x81\x9cinner.txt"));
    EXPECT_FALSE(fs::exists(live_ / "sub\\inner.txt"));
    std::set<std::wstring> listed;
    FindData data;
    HANDLE search = findFirstFileExW(L"N:\\*", data, true);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        if (data.name[0] != L'$' && data.name != L"." && data.name != L"..")
            listed.insert(data.name);
    } while (findNextFileW(search, data));
    findClose(search);
    EXPECT_EQ(listed, std::set<std::wstring>(std::begin(names), std::end(names)));
    EXPECT_EQ(nameFormOfFolder(live_.string()), NameForm::Utf16);
    EXPECT_EQ(nameFormOfFolder((live_ / "not" / "yet").string()), NameForm::Utf16);
    EXPECT_EQ(nameFormOfFolder(root_.string()), NameForm::Bytes);
}

std::set<std::wstring> listedNames(const std::wstring& folder)
{
    std::set<std::wstring> names;
    FindData data;
    HANDLE search = findFirstFileExW(folder + L"\\*", data, true);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (data.name[0] != L'$' && data.name != L"." && data.name != L"..")
            names.insert(data.name);
    } while (findNextFileW(search, data));
    findClose(search);
    return names;
}

std::string readAll(const std::wstring& path)
{
    HANDLE file = createFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
        return "<not opened: " + std::to_string(getLastError()) + ">";
    std::string text(64, '\0');
    uint32_t got = 0;
    readFile(file, text.data(), static_cast<uint32_t>(text.size()), &got);
    closeHandle(file);
    text.resize(got);
    return text;
}

// The snapshot of an NTFS volume is a copy in a folder of this machine, whose file system holds names as bytes: each
// name is written there as the one that reads as the same Windows name, a name of Windows text or one that a Linux
// program left with a character Windows forbids alike, and a link leads to the same name.
TEST_F(NtfsVolumeLoopTest, ASnapshotListsTheNamesTheVolumeLists)
{
    for (const std::wstring& name : {L"sub\uF05Cinner.txt", L"old\uF0E9", L"\uF0EF\uF080\uF0BA"}) {
        HANDLE file = create(L"N:\\" + name);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
        uint32_t written = 0;
        const std::string text = toUtf8(name);
        ASSERT_TRUE(writeFile(file, text.data(), static_cast<uint32_t>(text.size()), &written));
        closeHandle(file);
    }
    std::ofstream(live_ / "linux:colon") << "linux:colon";
    ASSERT_EQ(::symlink("sub\xef\x81\x9cinner.txt", (live_ / "to-inner").c_str()), 0);
    const std::set<std::wstring> live = listedNames(L"N:");
    ASSERT_EQ(live.size(), 5u);

    std::shared_ptr<VssBackupComponents> components;
    ASSERT_EQ(createVssBackupComponents(components), S_OK);
    ASSERT_EQ(components->initializeForBackup(), S_OK);
    ASSERT_EQ(components->setContext(VSS_CTX_BACKUP), S_OK);
    GUID setId{}, snapshotId{};
    ASSERT_EQ(components->startSnapshotSet(setId), S_OK);
    ASSERT_EQ(components->addToSnapshotSet(volume_, GUID{}, snapshotId), S_OK);
    std::shared_ptr<VssAsync> async;
    ASSERT_EQ(components->prepareForBackup(async), S_OK);
    ASSERT_EQ(async->wait(INFINITE_WAIT), S_OK);
    ASSERT_EQ(components->doSnapshotSet(async), S_OK);
    ASSERT_EQ(async->wait(INFINITE_WAIT), S_OK);
    HRESULT status = 0;
    ASSERT_EQ(async->queryStatus(status), S_OK);
    ASSERT_EQ(status, VSS_S_ASYNC_FINISHED);

    const std::wstring snapshot = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    EXPECT_EQ(listedNames(snapshot), live);
    for (const std::wstring& name : live) {
        // The name a Linux program left maps back to its private-use spelling on NTFS, which names nothing there.
        if (name == L"linux\uF03Acolon")
            EXPECT_EQ(readAll(snapshot + L"\\" + name), "linux:colon");
        else
            EXPECT_EQ(readAll(snapshot + L"\\" + name), readAll(L"N:\\" + name)) << toUtf8(name);
    }
    EXPECT_EQ(readAll(snapshot + L"\\to-inner"), toUtf8(L"sub\uF05Cinner.txt"));
    EXPECT_TRUE(fs::exists(root_ / "devices" / "HarddiskVolumeShadowCopy1" / "sub\\inner.txt"));
}

} // namespace
} // namespace platform
