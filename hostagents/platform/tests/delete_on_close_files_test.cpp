/*
 * Exercises files opened with delete-on-close through createFileW against a scratch folder that
 * stands in for drive C. The fixture points ZUROZIRA_PLATFORM_ROOT at that folder, so a test can
 * open C:\csv\.marker through the platform layer and then look at the real directory with
 * std::filesystem. The tests follow one held handle through its life: other opens are refused
 * while it lives, its close removes the file, and a killed holder leaves the file behind for the
 * next open. Error codes travel through the last-error value, so they are read straight after the
 * call that failed.
 */
#include "hostagents/platform/delete_on_close_files.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/child_holder.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr uint32_t kMarkerFlags = FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS;

class DeleteOnCloseFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's folders;
        // the remove_all below clears what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("zur-delete-on-close-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // C:\csv maps to drives/C/csv under the root, and it must exist beforehand: a missing
        // parent folder gives ERROR_PATH_NOT_FOUND, as RefusedForms shows.
        fs::create_directories(root_ / "drives/C/csv");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Share mode 0 is the default because it is the form these opens accept; RefusedForms passes
    // FILE_SHARE_READ to see it rejected.
    static HANDLE openMarker(const std::wstring& path, uint32_t disposition = OPEN_ALWAYS, uint32_t share = 0)
    {
        return createFileW(path, GENERIC_READ | GENERIC_WRITE, share, disposition, kMarkerFlags);
    }
    std::vector<std::string> folderNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "drives/C/csv"))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives entries in no set order, so the names are sorted before they
        // are compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
};

TEST_F(DeleteOnCloseFilesTest, ASecondOpenIsASharingViolationUntilTheHolderClosesAndTheFileIsGone)
{
    const std::wstring marker = L"C:\\csv\\.marker";
    HANDLE held = openMarker(marker);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(folderNames(), std::vector<std::string>{".marker"});

    // Every kind of second open of the held file fails, also from the same process; a read-only one too.
    for (uint32_t disposition : {OPEN_ALWAYS, OPEN_EXISTING, CREATE_ALWAYS}) {
        // Cleared on each round, so that the sharing violation of the previous disposition cannot
        // satisfy the check for this one.
        setLastError(0);
        EXPECT_EQ(openMarker(marker, disposition), INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION) << disposition;
    }
    setLastError(0);
    EXPECT_EQ(createFileW(marker, GENERIC_READ, 0, OPEN_EXISTING, kMarkerFlags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);

    ASSERT_TRUE(closeHandle(held));
    EXPECT_EQ(folderNames(), std::vector<std::string>{});
    setLastError(0);
    // OPEN_EXISTING cannot create the file, so this open shows that the name is really gone and
    // not merely unlocked.
    EXPECT_EQ(openMarker(marker, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE again = openMarker(marker);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(closeHandle(again));
    EXPECT_EQ(folderNames(), std::vector<std::string>{});
}

// The holder's data stays as it wrote it: a refused CREATE_ALWAYS does not empty it first.
TEST_F(DeleteOnCloseFilesTest, ARefusedOpenLeavesTheHeldFileAsItIs)
{
    const std::wstring marker = L"C:\\csv\\.marker";
    HANDLE held = openMarker(marker);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    uint32_t written = 0;
    ASSERT_TRUE(writeFile(held, "holder", 6, &written));
    EXPECT_EQ(openMarker(marker, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    std::ifstream in(root_ / "drives/C/csv/.marker", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "holder");
    ASSERT_TRUE(closeHandle(held));
}

TEST_F(DeleteOnCloseFilesTest, RefusedForms)
{
    fs::create_directories(root_ / "elsewhere");
    // The link dangles, since its target is never created. An OPEN_ALWAYS that followed it would
    // create elsewhere/target, which the checks after the loop would notice.
    fs::create_symlink(root_ / "elsewhere/target", root_ / "drives/C/csv/.link");
    fs::create_directories(root_ / "drives/C/csv/folder");
    struct Case {
        const wchar_t* path;
        uint32_t share;
        uint32_t error;
    } cases[] = {
        {L"C:\\csv\\.marker", FILE_SHARE_READ, ERROR_INVALID_PARAMETER},
        {L"C:\\csv\\.link", 0, ERROR_CANT_RESOLVE_FILENAME},
        {L"C:\\csv\\folder", 0, ERROR_ACCESS_DENIED},
        {L"C:\\missing\\.marker", 0, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        setLastError(0);
        EXPECT_EQ(openMarker(c.path, OPEN_ALWAYS, c.share), INVALID_HANDLE_VALUE) << fs::path(c.path);
        EXPECT_EQ(getLastError(), c.error) << fs::path(c.path);
    }
    // Nothing was made through the link, and it is still there.
    EXPECT_FALSE(fs::exists(root_ / "elsewhere/target"));
    EXPECT_TRUE(fs::is_symlink(root_ / "drives/C/csv/.link"));
    EXPECT_FALSE(fs::exists(root_ / "drives/C/csv/.marker"));
}

// A file put in the held file's place by hand is not removed by the holder's close.
TEST_F(DeleteOnCloseFilesTest, TheCloseRemovesOnlyTheFileItHolds)
{
    const std::wstring marker = L"C:\\csv\\.marker";
    HANDLE held = openMarker(marker);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The held handle still refers to the unlinked file, while the line below creates a different
    // file under the same name. A close that went by name alone would delete the new one.
    fs::remove(root_ / "drives/C/csv/.marker");
    std::ofstream(root_ / "drives/C/csv/.marker") << "someone else's";
    ASSERT_TRUE(closeHandle(held));
    EXPECT_EQ(folderNames(), std::vector<std::string>{".marker"});
}

// A holder killed without closing leaves its file unlocked: the next open takes it, and its close removes it.
TEST_F(DeleteOnCloseFilesTest, AKilledHoldersFileIsTakenByTheNextOpen)
{
    const std::wstring marker = L"C:\\csv\\.marker";
    pid_t child = platform::testing::holdInChild([&] { return openMarker(marker) != INVALID_HANDLE_VALUE; });
    ASSERT_GT(child, 0);
    EXPECT_EQ(openMarker(marker), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_SHARING_VIOLATION);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has returned, so the child is gone and its descriptors are closed. SIGKILL cannot be
    // handled, so no close ran in the child and the name is still in the folder.
    EXPECT_EQ(folderNames(), std::vector<std::string>{".marker"});
    // OPEN_EXISTING makes sure that the leftover file itself is taken over and not a newly created
    // one.
    HANDLE taken = openMarker(marker, OPEN_EXISTING);
    ASSERT_NE(taken, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(closeHandle(taken));
    EXPECT_EQ(folderNames(), std::vector<std::string>{});
}

} // namespace
} // namespace platform
