/*
 * Checks the two-way mapping between the names a Linux file system holds and the Windows names the
 * layer shows for them. The first tests work on text alone, in two forms: Bytes, where a name may
 * be any bytes, and Utf16, where private-use characters are kept as they are. The central rule is
 * that a host name comes back unchanged and that no two host names share a Windows name. The
 * on-disk tests then create files with the same table of names and reach them by listing, opening,
 * deleting and linking.
 */
#include "hostagents/platform/host_names.h"

#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

std::string shown(const std::wstring& text)
{
    std::string out;
    char hex[16];
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// The label does double duty: the on-disk tests also write it as the file's content, so each file
// tells which case it belongs to.
struct NameCase {
    const char* what;
    std::string host;
    std::wstring windows;
};

// Names of a file system that holds bytes, and the Windows names they read as.
const NameCase kByteNames[] = {
    {"plain", "report.txt", L"report.txt"},
    {"letters beyond ASCII", "na\xc3\xafve caf\xc3\xa9", L"na\u00efve caf\u00e9"},
    {"a backslash", "sub\\inner.txt", L"sub\uF05Cinner.txt"},
    {"each character Windows forbids", "<>:\"|?*", L"\uF03C\uF03E\uF03A\uF022\uF07C\uF03F\uF02A"},
    {"control characters", "line\nbreak\x01\x1f", L"line\uF00Abreak\uF001\uF01F"},
    {"bytes that are not UTF-8", "old\xe9t\xe9\xff", L"old\uF0E9t\uF0E9\uF0FF"},
    {"a sequence cut short", "cut\xe2\x82", L"cut\uF0E2\uF082"},
    {"an overlong form", "\xc0\xaf", L"\uF0C0\uF0AF"},
    {"a surrogate written as UTF-8", "\xed\xa0\x80", L"\uF0ED\uF0A0\uF080"},
    {"an escape held by the name itself", "colon\xef\x80\xba", L"colon\uF0EF\uF080\uF0BA"},
    {"an escaped byte held by the name itself", "\xef\x83\xbf", L"\uF0EF\uF083\uF0BF"},
    {"private-use characters that escape nothing", "\xef\x80\x80\xef\x80\xaf\xef\x81\x81", L"\uF000\uF02F\uF041"},
    {"DEL and blanks, which Windows takes", "a\x7f b ", L"a\u007f b "},
};

// In the Bytes form an escape is 0xF000 plus the byte: a backslash, 0x5C, becomes U+F05C, and a
// stray byte 0xE9 becomes U+F0E9. A name that already holds such a character in UTF-8 has its
// bytes escaped one by one, so EF 80 BA reads as U+F0EF U+F080 U+F0BA. Read as U+F03A it would
// come back as a colon.
TEST(HostNames, ByteNamesReadAsWindowsTextAndBack)
{
    for (const auto& c : kByteNames) {
        EXPECT_EQ(shown(windowsNameOfHost(c.host, NameForm::Bytes)), shown(c.windows)) << c.what;
        std::string back;
        EXPECT_TRUE(hostNameOfWindows(c.windows, NameForm::Bytes, back)) << c.what;
        EXPECT_EQ(back, c.host) << c.what;
    }
}

// U+F0C3 U+F0A9 would turn into the bytes C3 A9, which read as a plain e with an acute accent.
// Accepting it would give one file two Windows names, so the way back refuses whatever the way
// forth would not have produced from those bytes.
TEST(HostNames, WindowsNamesTheMappingNeverGivesNameNothing)
{
    const struct {
        const char* what;
        std::wstring name;
    } cases[] = {
        {"escaped bytes that spell a plain letter", L"caf\uF0C3\uF0A9"},
        {"escaped bytes that spell the euro sign", L"\uF0E2\uF082\uF0AC"},
        {"escaped bytes that spell an escape beside a plain character", L"\uF0EF\uF080\uF0BA:"},
        {"a lone high surrogate", std::wstring(L"a") + static_cast<wchar_t>(0xD800)},
        {"a lone low surrogate", std::wstring(1, static_cast<wchar_t>(0xDC00))},
        {"a slash", L"a/b"},
        {"a NUL", std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        // Starts with text in it, to show that a refused name also empties the result.
        std::string host = "unchanged";
        EXPECT_FALSE(hostNameOfWindows(c.name, NameForm::Bytes, host)) << c.what;
        EXPECT_EQ(host, "") << c.what;
    }
    // A Windows name with a forbidden character of its own (no valid Windows name) maps as it is, as before.
    std::string host;
    EXPECT_TRUE(hostNameOfWindows(L"a:b", NameForm::Bytes, host));
    EXPECT_EQ(host, "a:b");
}

// In this form U+F05C is stored as its own UTF-8 bytes, EF 81 9C, and not as a backslash. The
// sequence U+F0C3 U+F0A9, refused in the Bytes form, is therefore an ordinary name here.
TEST(HostNames, UtfSixteenNamesKeepTheirPrivateUseCharacters)
{
    const NameCase cases[] = {
        {"plain", "report.txt", L"report.txt"},
        {"an escaped backslash as NTFS holds it", "sub\xef\x81\x9cinner.txt", L"sub\uF05Cinner.txt"},
        {"an escaped byte as NTFS holds it", "old\xef\x83\xa9", L"old\uF0E9"},
        {"escaped bytes that spell a letter", "caf\xef\x83\x83\xef\x82\xa9", L"caf\uF0C3\uF0A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(windowsNameOfHost(c.host, NameForm::Utf16)), shown(c.windows)) << c.what;
        std::string back;
        EXPECT_TRUE(hostNameOfWindows(c.windows, NameForm::Utf16, back)) << c.what;
        EXPECT_EQ(back, c.host) << c.what;
    }
    // A character Windows forbids, stored by a Linux program through ntfs-3g, never reads as a separator.
    EXPECT_EQ(shown(windowsNameOfHost("a\\b:c", NameForm::Utf16)), shown(L"a\uF05Cb\uF03Ac"));
    std::string host;
    // A lone surrogate has no UTF-8 form, so it is refused here as well.
    EXPECT_FALSE(hostNameOfWindows(std::wstring(1, static_cast<wchar_t>(0xDFFF)), NameForm::Utf16, host));
}

// Any bytes a Linux name may hold come back as they were, and no two of them share a Windows name that could be
// read as more than one name (no separator, no wildcard, no colon, no control character).
TEST(HostNames, EveryByteNameComesBackAndNoTwoMeet)
{
    // A fixed seed draws the same names on each run, so a failure can be repeated.
    std::mt19937 random(20240917);
    // Mixes characters Windows forbids with lead and continuation bytes of UTF-8, so that short
    // random names are often valid, cut short or malformed sequences. Slash and NUL are left out
    // because a Linux name cannot hold them.
    static const char kAlphabet[] = "ab.\\:*?\"<>|\n\x01\x7f\x80\xbf\xc3\xa9\xe2\x82\xac\xed\xa0\xef\x80\x83\xba\xf0\x9f\xf4\xf5\xff";
    // The length is given without the literal's closing NUL, which would otherwise be drawn as a
    // character.
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    std::map<std::wstring, std::string> seen;
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        const int length = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < length; ++k)
            name.push_back(alphabet[random() % alphabet.size()]);
        const std::wstring windows = windowsNameOfHost(name, NameForm::Bytes);
        ASSERT_EQ(windows.find_first_of(L"\\/:*?\"<>|"), std::wstring::npos) << shown(windows);
        ASSERT_TRUE(std::none_of(windows.begin(), windows.end(), [](wchar_t c) { return c < 0x20; }));
        std::string back;
        ASSERT_TRUE(hostNameOfWindows(windows, NameForm::Bytes, back)) << shown(windows);
        ASSERT_EQ(back, name) << shown(windows);
        auto [at, added] = seen.emplace(windows, name);
        // The same name may be drawn twice; only a different name under the same Windows text is a
        // collision.
        ASSERT_TRUE(added || at->second == name) << shown(windows);
    }
}

// Checked in one direction only: where the two forms give different results, nameFormMatters must
// say so. It may also say so for a name that turns out the same.
TEST(HostNames, TheFormMattersOnlyForNamesThatHoldAnEscape)
{
    for (const auto& c : kByteNames) {
        const bool differs = windowsNameOfHost(c.host, NameForm::Bytes) != windowsNameOfHost(c.host, NameForm::Utf16);
        if (differs)
            EXPECT_TRUE(nameFormMatters(c.host)) << c.what;
        std::string bytes, utf16;
        const bool toBytes = hostNameOfWindows(c.windows, NameForm::Bytes, bytes);
        const bool toUtf16 = hostNameOfWindows(c.windows, NameForm::Utf16, utf16);
        // Both the verdict and the text count, since a name can be refused in one form and
        // accepted in the other.
        if (toBytes != toUtf16 || bytes != utf16)
            EXPECT_TRUE(nameFormMatters(c.windows)) << c.what;
    }
    EXPECT_FALSE(nameFormMatters(std::string("na\xc3\xafve")));
    // U+F041 would stand for the letter A, which needs no escape, so both forms treat it as an
    // ordinary character.
    EXPECT_FALSE(nameFormMatters(std::wstring(L"na\u00efve \uF041")));
}

// In a target the slash is a separator and becomes a backslash, while a backslash inside a host
// name is escaped, so the two stay apart. Dots pass through as they are and are not resolved.
TEST(HostNames, LinkTargetsKeepTheirDotsAndSeparators)
{
    EXPECT_EQ(shown(windowsTextOfLinkTarget("../sub\\inner/x\xff", NameForm::Bytes)), shown(L"..\\sub\uF05Cinner\\x\uF0FF"));
    EXPECT_EQ(shown(windowsTextOfLinkTarget("/abs/./a", NameForm::Bytes)), shown(L"\\abs\\.\\a"));
    std::string host;
    // The Windows text may separate with either slash; both become "/" on the host.
    ASSERT_TRUE(hostTextOfLinkTarget(L"..\\sub\uF05Cinner/x\uF0FF", NameForm::Bytes, host));
    EXPECT_EQ(host, "../sub\\inner/x\xff");
    // One part that names nothing makes the whole target fail.
    EXPECT_FALSE(hostTextOfLinkTarget(L"a\\caf\uF0C3\uF0A9", NameForm::Bytes, host));
}

// The names above on a real folder of this machine: each entry is listed under its own Windows name, and opened by
// that name it is itself, never its neighbour ("sub\inner.txt" beside the folder "sub" that holds "inner.txt").
class HostNamesOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-names-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/odd/sub");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        folder_ = root_ + "/drives/C/odd";
        for (const auto& c : kByteNames)
            write(folder_ + "/" + c.host, c.what);
        // Its path differs from that of the file "sub\inner.txt" only in the separator. The
        // contents differ, so a mix-up of the two shows when they are read.
        write(folder_ + "/sub/inner.txt", "the file inside the folder");
        contents_["sub\\inner.txt"] = "a backslash";
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
        // The key is what follows the folder and its slash, so a file within "sub" is kept as
        // "sub/inner.txt".
        contents_[path.substr(folder_.size() + 1)] = text;
    }
    // The file's bytes read through the layer by its Windows path.
    std::string readByWindowsPath(const std::wstring& path)
    {
        HANDLE file = createFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        // The failure is returned as text, so a comparison that fails prints the error code in
        // place of the content.
        if (file == INVALID_HANDLE_VALUE)
            return "<not opened: " + std::to_string(getLastError()) + ">";
        // Large enough for the short labels the tests write; the text is cut to the bytes really
        // read.
        std::string text(256, '\0');
        uint32_t got = 0;
        readFile(file, text.data(), static_cast<uint32_t>(text.size()), &got);
        closeHandle(file);
        text.resize(got);
        return text;
    }

    std::string root_, folder_;
    std::map<std::string, std::string> contents_; // by host path below the folder
};

TEST_F(HostNamesOnDisk, EachEntryIsListedAndOpenedUnderItsOwnName)
{
    std::set<std::wstring> listed;
    FindData data;
    HANDLE search = findFirstFileExW(L"C:\\odd\\*", data, true);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        // The set is compared with the table of files, so the folder "sub" and the dot entries are
        // left out.
        if (data.name != L"sub" && data.name != L"." && data.name != L"..")
            listed.insert(data.name);
    } while (findNextFileW(search, data));
    findClose(search);
    std::set<std::wstring> expected;
    for (const auto& c : kByteNames)
        expected.insert(c.windows);
    EXPECT_EQ(listed, expected);

    for (const auto& c : kByteNames) {
        const std::wstring path = L"C:\\odd\\" + c.windows;
        EXPECT_EQ(readByWindowsPath(path), contents_[c.host]) << c.what;
        // The path is mapped both ways without opening anything, so a wrong name is told apart
        // from a failed read.
        EXPECT_EQ(hostPath(path), folder_ + "/" + c.host) << c.what;
        std::wstring back;
        ASSERT_TRUE(windowsPathFromHost(folder_ + "/" + c.host, back)) << c.what;
        EXPECT_EQ(shown(back), shown(path)) << c.what;
        // The exact name is found as it is, not through a listing that matches it some other way.
        FindData one;
        HANDLE exact = findFirstFileExW(path, one, true);
        ASSERT_NE(exact, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(shown(one.name), shown(c.windows));
        findClose(exact);
    }
    EXPECT_EQ(readByWindowsPath(L"C:\\odd\\sub\\inner.txt"), "the file inside the folder");
    // Same visible spelling as the path above, but the escaped backslash belongs to the name, so
    // this is the file beside the folder.
    EXPECT_EQ(readByWindowsPath(L"C:\\odd\\sub\uF05Cinner.txt"), "a backslash");
    // Escaped bytes that spell what a plain name spells name nothing: never the plain name's file.
    EXPECT_EQ(readByWindowsPath(L"C:\\odd\\na\uF0C3\uF0AFve caf\u00e9"), "<not opened: 3>");
}

// The narrow calls carry the Windows names as UTF-8, escapes included, so a listed name can be
// joined to its folder and opened without further conversion.
TEST_F(HostNamesOnDisk, TheNarrowCallsListAndReachTheSameNames)
{
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(files().listFolder("C:\\odd", entries));
    std::set<std::string> names;
    for (const auto& entry : entries) {
        names.insert(entry.name);
        if (entry.isDirectory)
            continue;
        std::string text;
        ASSERT_TRUE(files().readFile(joinWindowsPath("C:\\odd", entry.name), text)) << entry.name;
        std::string host;
        // The expected contents are kept by host name, so the listed name is mapped back before
        // the lookup.
        ASSERT_TRUE(hostNameOfWindows(fromUtf8(entry.name), NameForm::Bytes, host)) << entry.name;
        EXPECT_EQ(text, contents_[host]) << entry.name;
    }
    // The 13 files of the table and the folder "sub" make 14. As this is a set, two entries listed
    // under one name would make it smaller.
    EXPECT_EQ(names.size(), std::size(kByteNames) + 1);
    EXPECT_TRUE(names.count(toUtf8(L"sub\uF05Cinner.txt")));

    // What a tree's clean-up names as deleted is the Windows path of each file, folder "sub" included.
    std::vector<std::string> deleted;
    ASSERT_TRUE(deleteFilesInTree("C:\\odd", deleted));
    std::set<std::string> deletedNames(deleted.begin(), deleted.end());
    EXPECT_TRUE(deletedNames.count(toUtf8(L"C:\\odd\\sub\uF05Cinner.txt")));
    EXPECT_TRUE(deletedNames.count("C:\\odd\\sub\\inner.txt"));
    EXPECT_TRUE(deletedNames.count(toUtf8(L"C:\\odd\\old\uF0E9t\uF0E9\uF0FF")));
}

TEST_F(HostNamesOnDisk, LinksToOddNamesKeepTheirTargets)
{
    // Made directly on the host, so the target holds a real backslash that no mapping has touched.
    ASSERT_EQ(::symlink("sub\\inner.txt", (folder_ + "/to-backslash").c_str()), 0);
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the call would follow the
    // link to the file.
    HANDLE link = createFileW(L"C:\\odd\\to-backslash", 0, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    uint32_t tag = 0;
    std::wstring target;
    ASSERT_TRUE(readReparseTarget(link, tag, target));
    closeHandle(link);
    EXPECT_EQ(shown(target), shown(L"sub\uF05Cinner.txt"));
    // Made again from that target, the link leads to the same file.
    ASSERT_TRUE(createSymbolicLinkW(L"C:\\odd\\again", target, false)) << getLastError();
    // Read on the host: the escape has become the plain backslash again, byte for byte the first
    // link's target.
    EXPECT_EQ(fs::read_symlink(folder_ + "/again").string(), "sub\\inner.txt");
    EXPECT_EQ(readByWindowsPath(L"C:\\odd\\again"), "a backslash");
}

} // namespace
} // namespace platform
