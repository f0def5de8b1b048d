#include "hostagents/zurozira/core/file_utils.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::getLastError;

namespace {

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus test name keeps test processes that run at the same time out of each
        // other's tree.
        root_ = fs::temp_directory_path() / ("zur-files-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id may have left files here, and leftovers would
        // change results such as "missing" or "already exists".
        fs::remove_all(root_);
        // C is the one drive set up, which is what lets the tests use Q: as a drive that does not
        // exist.
        fs::create_directories(root_ / "drives/C");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        // Some tests leave entries with reduced rights; giving them back to the owner first keeps
        // a locked folder from stopping remove_all. permissions() follows links, so links made in
        // these tests must keep pointing inside root_.
        for (auto& e : fs::recursive_directory_iterator(root_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // Gives the host location of a path below C:\. Pass it with forward slashes and no leading
    // one: joining an absolute path would discard root_ and point at the real file system.
    fs::path c(const std::string& relative) const { return root_ / "drives/C" / relative; }
    void makeFile(const std::string& relative, const std::string& content = "x")
    {
        fs::create_directories(c(relative).parent_path());
        // Binary mode keeps "\r\n" exactly as given. The stream is a temporary, so the file is
        // flushed and closed at the end of this statement, before a helper opens it.
        std::ofstream(c(relative), std::ios::binary) << content;
    }
    fs::path root_;
};

TEST_F(FileUtilsTest, CreateDirectoriesCodes)
{
    platform::setLastError(0);
    // Creates all three levels in one call; the first row of the table below relies on this folder
    // being there already.
    EXPECT_TRUE(createDirectories(L"C:\\a\\b\\c", 0755));
    EXPECT_TRUE(fs::is_directory(c("a/b/c")));

    // Each row must fail. An existing target, drive roots included, is reported as a failure with
    // ERROR_ALREADY_EXISTS, so a caller has to read the last error to tell "was there" from "could
    // not be made".
    struct Case {
        const wchar_t* path;
        uint32_t error;
    } cases[] = {
        {L"C:\\a\\b\\c", platform::ERROR_ALREADY_EXISTS}, {L"C:\\", platform::ERROR_ALREADY_EXISTS},
        {L"C:", platform::ERROR_ALREADY_EXISTS},          {L"", platform::ERROR_PATH_NOT_FOUND},
        {L"C:\\file\\sub", platform::ERROR_DIRECTORY}, // a file where a folder should be
        {L"Q:\\x", platform::ERROR_PATH_NOT_FOUND},    // no such drive
    };
    // Has to exist before the loop, because the C:\file\sub row needs a file in the place of a
    // parent folder.
    makeFile("file");
    // Inside this loop c is the row and hides the fixture's c() helper.
    for (const auto& c : cases) {
        // Neighbouring rows expect the same code, so without the reset a call that set no error
        // would still pass.
        platform::setLastError(0);
        EXPECT_FALSE(createDirectories(c.path, 0755)) << c.path;
        EXPECT_EQ(getLastError(), c.error) << c.path;
    }
    // A file of that name counts as being there.
    EXPECT_FALSE(createDirectories(L"C:\\file", 0755));
    EXPECT_EQ(getLastError(), platform::ERROR_ALREADY_EXISTS);

    EXPECT_FALSE(createDirectoryW(L"C:\\"));
    EXPECT_EQ(getLastError(), platform::ERROR_ALREADY_EXISTS);
    // A failed call must not have created the missing drive as a side effect.
    EXPECT_FALSE(fs::exists(root_ / "drives/Q"));
}

// The fs::path overload answers differently from the wide-string one: an existing entry gives true
// here and false there. The argument's type alone picks the behaviour.
TEST_F(FileUtilsTest, CreateDirectoriesPathObjectForm)
{
    makeFile("file");
    EXPECT_TRUE(createDirectories(fs::path("C:\\file"))); // anything there counts
    EXPECT_TRUE(createDirectories(fs::path("C:\\p\\q")));
    EXPECT_TRUE(fs::is_directory(c("p/q")));
    EXPECT_TRUE(createDirectories(fs::path("C:\\p\\q")));
    EXPECT_FALSE(createDirectories(fs::path("C:\\file\\sub"))); // the library fails: logged, false
}

TEST_F(FileUtilsTest, RemovePathFlags)
{
    // The rows show how the flags combine: 1 deletes as a file, 2 as a folder, 0 goes by what is
    // there, and 4 turns a missing target into success. So 5 on a missing path gives true while 1
    // gives false, and both still leave ERROR_FILE_NOT_FOUND behind.
    struct Case {
        const char* setup; // "file", "dir", "readonly", "missing", "fulldir"
        int flags;
        bool result;
        // Compared just for failing rows and for "missing"; the 0 in the other rows is not
        // checked.
        uint32_t error;
        bool gone;
    } cases[] = {
        {"missing", 5, true, platform::ERROR_FILE_NOT_FOUND, true},
        {"missing", 1, false, platform::ERROR_FILE_NOT_FOUND, true},
        {"missing", 0, false, platform::ERROR_FILE_NOT_FOUND, true},
        {"missing", 4, true, platform::ERROR_FILE_NOT_FOUND, true},
        {"file", 0, true, 0, true},
        {"file", 1, true, 0, true},
        {"readonly", 0, true, 0, true},
        {"readonly", 1, true, 0, true}, // access denied, read-only cleared, deleted on the retry
        {"dir", 0, true, 0, true},
        {"dir", 2, true, 0, true},
        {"dir", 3, false, platform::ERROR_ACCESS_DENIED, false}, // flag 1 wins: deleting a folder as a file
        {"fulldir", 0, false, platform::ERROR_DIR_NOT_EMPTY, false},
        {"file", 2, false, platform::ERROR_DIRECTORY, false},
    };
    for (const auto& tc : cases) {
        std::string what = std::string(tc.setup) + " flags " + std::to_string(tc.flags);
        // Rows share the one path C:\t, and rows that fail leave their entry behind, such as the
        // folder from "dir" with flags 3, so each row starts from nothing.
        fs::remove_all(c("t"));
        std::string setup = tc.setup;
        if (setup == "file" || setup == "readonly")
            makeFile("t");
        if (setup == "readonly")
            fs::permissions(c("t"), fs::perms::owner_read);
        if (setup == "dir" || setup == "fulldir")
            fs::create_directories(c("t"));
        if (setup == "fulldir")
            makeFile("t/inner");
        platform::setLastError(0);
        EXPECT_EQ(removePath(L"C:\\t", tc.flags), tc.result) << what;
        if (!tc.result || setup == "missing") {
            EXPECT_EQ(getLastError(), tc.error) << what;
        }
        // symlink_status looks at the entry itself, so even a link with no target would count as
        // still there.
        EXPECT_EQ(!fs::exists(fs::symlink_status(c("t"))), tc.gone) << what;
    }
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, unlike the missing last name in the
    // table, which gives ERROR_FILE_NOT_FOUND.
    platform::setLastError(0);
    EXPECT_FALSE(removePath(L"C:\\nofolder\\t", 1));
    EXPECT_EQ(getLastError(), platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(FileUtilsTest, RemoveNamedFilesTakesExactlyTheNamedEntries)
{
    makeFile("tmpdata/job1_a");
    makeFile("tmpdata/job1_b");
    makeFile("tmpdata/job1_a_1");
    makeFile("tmpdata/job1_ax");
    makeFile("tmpdata/job10_a");
    makeFile("tmpdata/Job1_a");
    makeFile("keep/target");
    // The link points to a folder that has content, so following it instead of removing the link
    // would show up as a lost keep/target.
    fs::create_symlink(c("keep"), c("tmpdata/job1_link"));
    // A folder that is not empty cannot go (not even for root): it stays, named in a warning, and the rest goes.
    makeFile("tmpdata/job1_folder/inner");
    core_testing::LogCapture log;
    removeNamedFiles("C:\\tmpdata", {"job1_a", "job1_b", "job1_link", "job1_folder", "job1_missing"});
    EXPECT_TRUE(fs::exists(c("tmpdata/job1_folder/inner")));
    EXPECT_NE(log.text().find("Could not remove C:\\tmpdata\\job1_folder: "), std::string::npos) << log.text();
    // The searched text is a prefix, so this also rules out warnings about job1_a_1 and job1_ax.
    EXPECT_EQ(log.text().find("Could not remove C:\\tmpdata\\job1_a"), std::string::npos);
    // A name that is not there is not even tried.
    EXPECT_EQ(log.text().find("job1_missing"), std::string::npos);
    EXPECT_FALSE(fs::exists(c("tmpdata/job1_a")));
    EXPECT_FALSE(fs::exists(c("tmpdata/job1_b")));
    // A plain exists() follows links and would report a dangling one as gone, so the link itself
    // is examined.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c("tmpdata/job1_link"))));
    // Names that merely begin with a named one, or differ in letter case, stay.
    for (const char* kept : {"job1_a_1", "job1_ax", "job10_a", "Job1_a"})
        EXPECT_TRUE(fs::exists(c(std::string("tmpdata/") + kept))) << kept;
    EXPECT_TRUE(fs::exists(c("keep/target"))); // the link went, not what it pointed to
    removeNamedFiles("C:\\missing", {"x"}); // nothing happens
    // Unlike removeNamedFiles, unlinkFile reports a missing name to its caller, as -1.
    EXPECT_EQ(unlinkFile("C:\\tmpdata\\nothing"), -1);
}

TEST_F(FileUtilsTest, ExpandPathPatterns)
{
    makeFile("db/a.mdf");
    makeFile("db/B.MDF");
    makeFile("db/c.ldf");
    makeFile("db/logs1/x.trn");
    makeFile("db/logs1/deep/y.trn");
    makeFile("outside/secret");
    fs::create_symlink(c("outside"), c("db/logs2"));
    fs::create_symlink(c("outside"), c("db/logs1/deep/escape"));

    // The order of the results is not part of what is checked. Sorting is by byte value, which is
    // why B.MDF comes before a.mdf in the expected lists.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Matching ignores letter case, yet each name comes back as it is spelled on disk.
    EXPECT_EQ(sorted(expandPathPatterns({"C:\\db\\*.mdf"})),
              (std::vector<std::string>{"C:\\db\\B.MDF", "C:\\db\\a.mdf"}));
    // An entry without wildcards is passed through unchecked: plain.txt was never created and is
    // still returned. A pattern in a folder that does not exist adds nothing.
    EXPECT_EQ(sorted(expandPathPatterns({"C:\\db\\?.ldf", "C:\\db\\plain.txt", "C:\\nowhere\\*"})),
              (std::vector<std::string>{"C:\\db\\c.ldf", "C:\\db\\plain.txt"}));
    // A matching folder gives every file below it; links are listed as themselves and never entered.
    EXPECT_EQ(sorted(expandPathPatterns({"C:\\db\\logs*"})),
              (std::vector<std::string>{"C:\\db\\logs1\\deep\\escape", "C:\\db\\logs1\\deep\\y.trn",
                                        "C:\\db\\logs1\\x.trn", "C:\\db\\logs2"}));
    // A pattern without matches gives an empty list, not the pattern text itself.
    EXPECT_EQ(expandPathPatterns({"C:\\db\\*.none"}).size(), 0u);
}

TEST_F(FileUtilsTest, BarePatternHasNoFolderToList)
{
    // The pattern's parent is empty and does not exist: nothing is listed, not even the current folder.
    EXPECT_EQ(expandPathPatterns({"*"}).size(), 0u);
    EXPECT_EQ(expandPathPatterns({"*.*", "plain"}), (std::vector<std::string>{"plain"}));
}

TEST_F(FileUtilsTest, BlockDeviceSizeFailuresNameTheStepAndTheError)
{
    core_testing::LogCapture log;
    auto* logger = TalvoroLogger::instance();
    // The logger is reached through a shared instance, so its threshold is saved here and put back
    // at the end; otherwise later tests would run at DEBUG.
    int saved = logger->threshold(LogChannel::GENERIC);
    logger->setLevel(LogChannel::GENERIC, LogLevel::DEBUG, true);

    // 7 is a marker: after the failed open it must still be there, which shows the output is left
    // untouched.
    uint64_t size = 7;
    EXPECT_FALSE(getBlockDeviceSize(L"C:\\none", &size));
    EXPECT_EQ(getLastError(), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(size, 7u);
    std::string text = log.text();
    EXPECT_NE(text.find("getBlockDeviceSize: Failed to open \\\\.\\C:\\none: "), std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR_FILE_NOT_FOUND]"), std::string::npos) << text;

    // A folder opens but has no length to give.
    makeFile("dir/x");
    // The trailing backslash is dropped before the device prefix is added, so the message names
    // \\.\C:\dir.
    EXPECT_FALSE(getBlockDeviceSize(L"C:\\dir\\", &size));
    EXPECT_EQ(getLastError(), platform::ERROR_INVALID_FUNCTION);
    text = log.text();
    EXPECT_NE(text.find("getBlockDeviceSize: DeviceIoControl(IOCTL_DISK_GET_LENGTH_INFO) for \\\\.\\C:\\dir failed: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ERROR_INVALID_FUNCTION]"), std::string::npos) << text;

    // The path-object form logs a refusal of the library.
    EXPECT_FALSE(createDirectories(fs::path()));
    // The path is empty, so nothing stands between the colon and the line end.
    EXPECT_NE(log.text().find("Failed to create directory: \n"), std::string::npos) << log.text();
    logger->setLevel(LogChannel::GENERIC, saved, true);
}

TEST(PathSpecTest, WildcardMatching)
{
    // Matching ignores case and must cover the whole name: "a*c" takes "abc" but not "abcd". "*.*"
    // also takes names without a dot, as on Windows, and an empty pattern does not match "x".
    struct Case {
        const wchar_t* name;
        const wchar_t* pattern;
        bool match;
    } cases[] = {
        {L"a.mdf", L"*.MDF", true},          {L"a.mdf", L"?.mdf", true}, {L"ab.mdf", L"?.mdf", false},
        {L"README", L"*.*", true},           {L"abc", L"a*c", true},     {L"abcd", L"a*c", false},
        {L"aXbXc", L"a*b*c", true},          {L"", L"*", true},          {L"x", L"", false},
        {L"data_1.bak", L"data_?.b*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchPathSpec(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST_F(FileUtilsTest, ReadFileIsTextModeAndReadOnly)
{
    // Mixes both kinds of carriage return: "\r\n" becomes "\n", while the lone "\r" between b and
    // c stays.
    makeFile("f.txt", "a\r\nb\rc\r\n");
    std::string content;
    EXPECT_EQ(readFile("C:\\f.txt", content), 0u);
    EXPECT_EQ(content, "a\nb\rc\n");
    // Opened read-only: a file the agent may only read is still read.
    fs::permissions(c("f.txt"), fs::perms::owner_read);
    // Root bypasses permission bits, so the check would prove nothing there.
    if (::geteuid() != 0) {
        EXPECT_EQ(readFile("C:\\f.txt", content), 0u);
        EXPECT_EQ(content, "a\nb\rc\n");
    }
    EXPECT_EQ(readFile("", content), static_cast<uint32_t>(-1));
    EXPECT_EQ(readFile("C:\\missing", content), static_cast<uint32_t>(-1));
    // The cast selects the FILE* overload, which must answer a null stream with the same -1 as a
    // file that cannot be opened.
    EXPECT_EQ(readFile(static_cast<FILE*>(nullptr), content), static_cast<uint32_t>(-1));

    // readFileIntoString appends and drops line feeds: "x" plus "a\nb\rc\n" gives "xab\rc". A
    // missing file leaves the string as it was.
    std::string joined = "x";
    readFileIntoString(L"C:\\f.txt", joined);
    EXPECT_EQ(joined, "xab\rc");
    readFileIntoString(L"C:\\missing", joined);
    EXPECT_EQ(joined, "xab\rc");
}

TEST_F(FileUtilsTest, SizesAndHandles)
{
    // Nonzero start values make the later check meaningful: after the failure on Q: the total must
    // have been set to 0.
    uint64_t total = 1, free = 1;
    EXPECT_TRUE(getDiskFreeSpace(L"C:", total, free));
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(getDiskFreeSpace(L"Q:", total, free));
    EXPECT_EQ(total, 0u);

    // An ordinary file is accepted as the device, and its length is the size reported.
    makeFile("img", std::string(4096, 'z'));
    uint64_t size = 0;
    EXPECT_TRUE(getBlockDeviceSize(L"C:\\img", &size));
    EXPECT_EQ(size, 4096u);
    EXPECT_FALSE(getBlockDeviceSize(L"C:\\none", &size));
    EXPECT_TRUE(getCompressedFileSize(L"C:\\img", &size));
    EXPECT_FALSE(getCompressedFileSize(L"C:\\none", &size));
    // On failure getCompressedFileSize sets the size to 0, whereas getBlockDeviceSize leaves it
    // alone.
    EXPECT_EQ(size, 0u);

    fs::create_symlink(c("img"), c("link"));
    platform::HANDLE h = platform::openReparsePoint(L"C:\\link");
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(getSymlinkTarget(h, L"C:\\link"), L"C:\\img");
    closeHandle(h);
    // closeHandle clears the caller's variable, so the same variable can be reused for the next
    // open.
    EXPECT_EQ(h, nullptr);
    h = platform::openReparsePoint(L"C:\\img");
    EXPECT_EQ(getSymlinkTarget(h, L"C:\\img"), L"");
    closeHandle(h);

    // INVALID_HANDLE_VALUE is not an open handle: it is skipped and stays as it is, not turned
    // into null.
    platform::HANDLE invalid = platform::INVALID_HANDLE_VALUE;
    closeHandle(invalid);
    EXPECT_EQ(invalid, platform::INVALID_HANDLE_VALUE);
}

TEST_F(FileUtilsTest, ClosingARawEncryptionContextReleasesItOnce)
{
    makeFile("secret.bin", "stored form");
    platform::RawEncryptionContext context = nullptr;
    // ASSERT stops the test here, since the closing steps mean nothing without an open context.
    ASSERT_EQ(platform::openEncryptedFileRawW(L"C:\\secret.bin", 0, &context), 0u);
    ASSERT_NE(context, nullptr);
    closeEncryptedFileRaw(context);
    EXPECT_EQ(context, nullptr);
    // A second close of the same variable does nothing: the context is not released twice.
    closeEncryptedFileRaw(context);
    EXPECT_EQ(context, nullptr);
}

} // namespace
