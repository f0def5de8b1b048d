/*
 * Checks copyFile on real files below a temporary root that stands in for drive C. The tests
 * prepare sources with ordinary shell tools, copy them through the Windows-style path and then
 * compare source and copy with tools that know nothing of the copy code, such as cmp, getfacl,
 * stat and rsync. Faults injected by name make single platform calls fail, to show what is left at
 * the destination and which error and log text the caller gets. A fault stays set until it is
 * cleared, so tests clear it between rows and TearDown clears what remains.
 */
#include "hostagents/zurozira/common/file_copy.h"

#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include "hostagents/zurozira/common/tests/shell_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Standard error is left out: the tools' notes on absolute paths would stand in the compared text.
std::string run(const std::string& command, int* status = nullptr)
{
    return common_testing::shellOutput(command + " 2>/dev/null", status);
}

// Drops whole lines that contain the word and keeps the others with their line breaks. A last line
// without a break is handled like the rest, since its end is then the end of the text.
std::string withoutLinesHolding(const std::string& text, const std::string& word)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        if (line.find(word) == std::string::npos)
            out += line;
        pos = end;
    }
    return out;
}

// Reads in binary through the host's file system and not through the platform layer. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string contentOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FileCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_.path() / "drives/C");
        // Skipping here in SetUp keeps the test body from running at all.
        if (::geteuid() != 0)
            GTEST_SKIP() << "copying owners and named-user ACLs needs root";
    }
    void TearDown() override { platform::clearFaults(); }
    fs::path c(const std::string& name) const { return root_.path() / "drives/C" / name; }
    // Widens byte by byte, which is right for ASCII names only.
    static std::wstring w(const std::string& name) { return L"C:\\" + std::wstring(name.begin(), name.end()); }

    // A failed command is reported with its output. The ASSERT leaves only this helper, so the
    // calling test still goes on to its next line.
    void sh(const std::string& command)
    {
        int status = 0;
        std::string out = run(command, &status);
        ASSERT_EQ(status, 0) << command << ": " << out;
    }

    // 4 KiB of data, a hole of 1 MiB, 700 KiB of data (more than the copy's buffer holds, each 4 KiB different);
    // two xattrs, a stream, a named-user ACL entry, read-only and an old modification time.
    void makeRichFile(const std::string& name)
    {
        int fd = ::open(c(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string head(4096, 'h'), tail;
        // 175 pages of 4096 bytes make the 700 KiB. The letter repeats after 26 pages, but the
        // last byte holds the page number, so no two pages are equal and a misplaced block shows
        // up in cmp.
        for (int page = 0; page < 175; ++page)
            tail += std::string(4095, static_cast<char>('a' + page % 26)) + static_cast<char>(page);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 4096);
        // Writing at 1052672 and leaving out everything from 4096 on is what makes the hole.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), (1 << 20) + 4096), static_cast<ssize_t>(tail.size()));
        ::close(fd);
        std::string p = c(name).string();
        sh("setfattr -n user.one -v first " + p);
        sh("setfattr -n user.two -v 0x00ff00 " + p);
        sh("setfattr -n user.zurozira.stream.notes -v 'stream data' " + p);
        // Set before the chmod: with an ACL present, chmod's group digit sets the mask, and 4
        // still lets the named user's read right through.
        sh("setfacl -m u:nobody:r " + p);
        sh("chmod 0444 " + p);
        // Comes last, after the writes that would move the modification time.
        sh("touch -m -d '2001-02-03 04:05:06' " + p);
    }

    core_testing::TempPlatformRoot root_{"fcopy"};
};

TEST_F(FileCopyTest, CopyAgreesWithTheToolsOnDataStreamsSecurityAndTimes)
{
    makeRichFile("src");
    ASSERT_TRUE(copyFile(w("src"), w("dst"), 0));
    std::string s = c("src").string(), d = c("dst").string();
    int status = 0;
    run("cmp " + s + " " + d, &status);
    EXPECT_EQ(status, 0);
    // The copy's own creation-time mark is the only private xattr that may differ.
    auto xattrs = [](const std::string& p) {
        // getfattr starts with a line naming the file, which would differ between the two, so tail
        // drops it. The pattern "-" takes in attributes outside the user namespace as well.
        return withoutLinesHolding(run("getfattr -d -m - --absolute-names " + p + " | tail -n +2"),
                                   "user.zurozira.creation_time");
    };
    EXPECT_EQ(xattrs(s), xattrs(d));
    EXPECT_NE(xattrs(d).find("user.zurozira.stream.notes=\"stream data\""), std::string::npos) << xattrs(d);
    // getfattr prints values that are not text in Base64 after 0s: the bytes 00 ff 00 become AP8A.
    EXPECT_NE(xattrs(d).find("user.two=0sAP8A"), std::string::npos) << xattrs(d);
    EXPECT_EQ(run("getfacl -p --omit-header " + s), run("getfacl -p --omit-header " + d));
    // Two equally incomplete ACLs would also match each other, so the named entry is looked for by
    // itself.
    EXPECT_NE(run("getfacl -p --omit-header " + d).find("user:nobody:r--"), std::string::npos);
    EXPECT_EQ(run("stat -c '%a %Y %u %g %s' " + s), run("stat -c '%a %Y %u %g %s' " + d));
    // 981173106 is 2001-02-03 04:05:06 in UTC, so the number supposes that touch reads the date in
    // that zone.
    EXPECT_EQ(run("stat -c '%a %Y' " + d), "444 981173106\n");
    EXPECT_TRUE(platform::getFileAttributesW(w("dst")) & platform::FILE_ATTRIBUTE_READONLY);
    int fd = ::open(d.c_str(), O_RDONLY);
    // From offset 0 the first hole must begin right after the 4 KiB head. A copy that wrote out
    // the zeros would pass cmp but fail here.
    EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 4096) << "the hole stays a hole";
    ::close(fd);
}

TEST_F(FileCopyTest, ExistingDestinationStaysWithoutTheOverwriteFlagWhateverTheSource)
{
    std::string sparseData(4096, 's');
    // Each row is a kind of source. The refusal must come out the same for each of them.
    struct Case {
        const char* what;
        bool sparse;
        bool encrypted;
        const char* fault; // fails the copy after the destination would have been taken over
    } cases[] = {
        {"plain", false, false, ""},
        {"sparse", true, false, ""},
        {"encrypted", false, true, ""},
        {"encrypted, its import failing", false, true, "WriteEncryptedFileRaw"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each row starts without the files of the row before, whose destination now holds copied
        // data.
        fs::remove(c("src"));
        fs::remove(c("dst"));
        fs::remove(c("reference"));
        if (k.sparse) {
            int fd = ::open(c("src").c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            // The data begins at 3 MiB, with nothing but a hole before it.
            ASSERT_EQ(::pwrite(fd, sparseData.data(), sparseData.size(), 3 << 20), 4096);
            ::close(fd);
        } else {
            std::ofstream(c("src")) << "new";
        }
        if (k.encrypted)
            ASSERT_TRUE(platform::encryptFileW(w("src")));
        std::ofstream(c("dst")) << "old";
        // The reference is made with cp -a after the stream and the time are set, so it carries
        // both and can be compared with the destination later.
        sh("setfattr -n user.zurozira.stream.s -v kept " + c("dst").string() + " && touch -d '2002-03-04' " +
           c("dst").string() + " && cp -a " + c("dst").string() + " " + c("reference").string());
        struct stat before {};
        ASSERT_EQ(::stat(c("dst").c_str(), &before), 0);
        // Set only now, so that the preparation above does not run into it.
        if (*k.fault)
            platform::setFault(k.fault, platform::ERROR_IO_DEVICE);

        core_testing::LogCapture log;
        EXPECT_FALSE(copyFile(w("src"), w("dst"), 0));
        // Even in the row with the failing import the error is the one for an existing file, so
        // the refusal comes before any data is imported.
        EXPECT_EQ(platform::getLastError(), platform::ERROR_ALREADY_EXISTS);
        EXPECT_NE(log.text().find("copyFile: Failed to open C:\\dst for write: "), std::string::npos) << log.text();
        platform::clearFaults();
        // The very file that was there, byte for byte, with its stream and times.
        struct stat after {};
        ASSERT_EQ(::stat(c("dst").c_str(), &after), 0);
        // The same inode shows that the file was not removed and made anew with equal content.
        EXPECT_EQ(after.st_ino, before.st_ino);
        const std::string pair = c("reference").string() + " " + c("dst").string();
        int status = 0;
        // rsync only lists differences here: -n changes nothing, -c compares checksums and -i
        // prints a line for each difference. Empty output therefore means equal data, times, ACLs
        // and xattrs.
        run("cmp " + pair + " && test -z \"$(rsync -naHAXci " + pair + ")\"", &status);
        EXPECT_EQ(status, 0) << run("rsync -naHAXci " + pair);

        // The fault is cleared by now, so the same source must replace the destination once the
        // flag is given.
        EXPECT_TRUE(copyFile(w("src"), w("dst"), kCopyFileOverwrite));
        run("cmp " + c("src").string() + " " + c("dst").string(), &status);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(FileCopyTest, SymbolicLinksAreCopiedAsLinksWithTheirTargetTextAndTimes)
{
    std::ofstream(c("data.txt")) << "data";
    struct Case {
        const char* link;
        std::string target;
    } cases[] = {
        {"relative", "sub/missing.bin"}, // nothing at its target beside the copy: still a link, not a file
        {"up", "../C/data.txt"},
        {"absolute outside the root", "/nonexistent/zur-target"},
        {"absolute inside the root", c("data.txt").string()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.link);
        // Removes the link itself and not its target, so data.txt survives for the later rows.
        fs::remove(c("link"));
        fs::remove(c("copy"));
        fs::create_symlink(k.target, c("link"));
        // With -h touch changes the link's own time. Without it the target would be touched, or
        // created where it is missing.
        sh("touch -h -d '2003-04-05 06:07:08' " + c("link").string());
        ASSERT_TRUE(copyFile(w("link"), w("copy"), 0));
        ASSERT_TRUE(fs::is_symlink(c("copy")));
        // The target text must come back unchanged, even where it is relative or is a host path
        // inside the root.
        EXPECT_EQ(k.target, fs::read_symlink(c("copy")).string());
        EXPECT_EQ(run("stat -c %Y " + c("link").string()), run("stat -c %Y " + c("copy").string()));
        // Without the overwrite flag an existing destination stays; with it, the link takes its place.
        EXPECT_FALSE(copyFile(w("link"), w("copy"), 0));
        std::ofstream(c("copy2")) << "old";
        EXPECT_TRUE(copyFile(w("link"), w("copy2"), kCopyFileOverwrite));
        EXPECT_EQ(k.target, fs::read_symlink(c("copy2")).string());
        fs::remove(c("copy2"));
    }
}

TEST_F(FileCopyTest, DirectoriesCompressionAndEmptyFiles)
{
    fs::create_directories(c("dir"));
    fs::create_directories(c("existing"));
    std::ofstream(c("dir/inside")) << "x";
    sh("setfattr -n user.tag -v dir " + c("dir").string());
    // A default ACL is handed down to entries made later in the folder, and it must be copied
    // along with the folder's own rights.
    sh("setfacl -d -m u:nobody:rx " + c("dir").string());
    sh("chmod 0750 " + c("dir").string());
    // Unlike a file, a folder that already exists is accepted without the overwrite flag and takes
    // over the source's ACL and attribute.
    for (const char* target : {"newdir", "existing"}) {
        ASSERT_TRUE(copyFile(w("dir"), w(target), 0)) << target;
        EXPECT_EQ(run("getfacl -p --omit-header " + c("dir").string()),
                  run("getfacl -p --omit-header " + c(target).string()));
        EXPECT_EQ(run("getfattr --only-values -n user.tag " + c(target).string()), "dir");
        EXPECT_FALSE(fs::exists(c(target) / "inside")) << "only the entry itself is copied";
    }

    std::ofstream(c("packed")) << "compressible";
    platform::HANDLE h = platform::createFileW(w("packed"), platform::GENERIC_READ, 0, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(platform::setCompression(h, platform::COMPRESSION_FORMAT_DEFAULT));
    platform::closeHandle(h);
    ASSERT_TRUE(copyFile(w("packed"), w("packed2"), 0));
    EXPECT_TRUE(platform::getFileAttributesW(w("packed2")) & platform::FILE_ATTRIBUTE_COMPRESSED);

    // Opening and closing without a write leaves a file of length zero, which gives the copy no
    // data to move.
    std::ofstream(c("empty")).close();
    ASSERT_TRUE(copyFile(w("empty"), w("empty2"), 0));
    EXPECT_EQ(fs::file_size(c("empty2")), 0u);
}

TEST_F(FileCopyTest, EncryptedFilesTravelOnlyInTheirRawForm)
{
    std::string secret;
    // Builds about 2.2 MB, so the raw form cannot pass through a 64 KiB pipe in one piece.
    for (int i = 0; i < 200000; ++i)
        secret += "secret" + std::to_string(i);
    std::ofstream(c("enc"), std::ios::binary) << secret;
    ASSERT_TRUE(platform::encryptFileW(w("enc")));
    ASSERT_TRUE(copyFile(w("enc"), w("enc2"), 0));
    // The copy must read back as plain data, and the next line checks that it is still marked as
    // encrypted.
    EXPECT_EQ(contentOf(c("enc2")), secret);
    EXPECT_TRUE(platform::getFileAttributesW(w("enc2")) & platform::FILE_ATTRIBUTE_ENCRYPTED);
    EXPECT_EQ(run("stat -c %Y " + c("enc").string()), run("stat -c %Y " + c("enc2").string()));

    // What the export hands out never holds the plain data.
    void* context = nullptr;
    ASSERT_EQ(platform::openEncryptedFileRawW(w("enc"), 0, &context), 0u);
    std::string raw;
    // Captures nothing, so it converts to the plain callback pointer; the string arrives through
    // the context argument. Returning 0 tells the export to go on.
    auto collect = [](const uint8_t* data, void* out, uint32_t length) -> uint32_t {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return 0;
    };
    ASSERT_EQ(platform::readEncryptedFileRaw(collect, &raw, context), 0u);
    platform::closeEncryptedFileRaw(context);
    EXPECT_GT(raw.size(), secret.size());
    // The plain data holds "secret1" many times over, so a single unencrypted stretch would be
    // likely to show it.
    EXPECT_EQ(raw.find("secret1"), std::string::npos);
}

TEST_F(FileCopyTest, FailedCopiesLeaveNoDestination)
{
    // 1 MiB is twice the 524288 bytes named in the read message below, so the data does not fit
    // into one read.
    std::string big(1 << 20, 'b');
    std::ofstream(c("src"), std::ios::binary) << big;
    std::ofstream(c("enc"), std::ios::binary) << big;
    ASSERT_TRUE(platform::encryptFileW(w("enc")));
    std::ofstream(c("packed")) << "p";
    platform::HANDLE h = platform::createFileW(w("packed"), platform::GENERIC_READ, 0, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(platform::setCompression(h, platform::COMPRESSION_FORMAT_DEFAULT));
    platform::closeHandle(h);
    // Each row makes one platform call fail during the copy and names the start of the line that
    // must be logged.
    struct Case {
        const char* source;
        const char* fault;
        const char* logged;
    } cases[] = {
        {"src", "BackupRead", "copyFile: Failed reading 524288 bytes from C:\\src"},
        {"src", "BackupWrite", "copyFile: Failed writing "},
        {"src", "BackupMoveData", "copyFile: Failed moving file data from C:\\src to C:\\dst: "},
        {"src", "GetFileTime", "copyFile: Failed to read file times from C:\\src"},
        {"src", "SetFileTime", "copyFile: Failed to set file times on C:\\dst"},
        {"packed", "FSCTL_SET_COMPRESSION", "copyFile: Failed to enable compression on C:\\dst"},
        // The import stops before reading: the export, with 1 MiB left for a 64 KiB pipe, must not wait for ever.
        {"enc", "WriteEncryptedFileRaw", "copyEncryptedFile: Failed when writing to C:\\dst"},
        {"enc", "ReadEncryptedFileRaw", "copyEncryptedFile: Failed when reading from C:\\enc"},
    };
    for (const auto& c : cases) {
        platform::setFault(c.fault, platform::ERROR_IO_DEVICE);
        core_testing::LogCapture log;
        EXPECT_FALSE(copyFile(w(c.source), L"C:\\dst", 0)) << c.fault;
        // The injected error must still be the last error after the cleanup, although removing the
        // destination makes platform calls of its own.
        EXPECT_EQ(platform::getLastError(), platform::ERROR_IO_DEVICE) << c.fault;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.fault << ": " << log.text();
        // The loop variable hides the fixture's c(), hence this->.
        EXPECT_FALSE(fs::exists(this->c("dst"))) << c.fault;
        platform::clearFaults();
    }

    // A copy that could not start leaves a destination that was there before as it was, byte for byte.
    struct NotStarted {
        const char* source;
        const char* fault;
        unsigned use;
        uint32_t flags;
    } notStarted[] = {
        {"enc", "CreatePipe", 0, kCopyFileOverwrite},
        {"enc", "OpenEncryptedFileRaw", 1, kCopyFileOverwrite}, // the source's raw open
        {"enc", "OpenEncryptedFileRaw", 2, kCopyFileOverwrite}, // the destination's
        {"src", "CreateFile", 1, kCopyFileOverwrite},
        {"src", "CreateFile", 2, kCopyFileOverwrite},
        {"missing", "", 0, kCopyFileOverwrite},
    };
    // Serves as the destination for each row and is not rebuilt between them, so damage done by
    // one row would show in the later ones too.
    std::ofstream(c("before"), std::ios::binary) << "was here first";
    sh("setfattr -n user.zurozira.stream.s -v kept " + c("before").string() + " && touch -d '2002-03-04' " +
       c("before").string() + " && cp -a " + c("before").string() + " " + c("reference").string());
    for (const auto& n : notStarted) {
        SCOPED_TRACE(std::string(n.source) + " " + n.fault + " " + std::to_string(n.use));
        if (*n.fault)
            platform::setFault(n.fault, platform::ERROR_IO_DEVICE, n.use);
        // The overwrite flag allows replacing the file, yet a copy that fails this early must not
        // have touched it.
        EXPECT_FALSE(copyFile(w(n.source), w("before"), n.flags));
        platform::clearFaults();
        const std::string pair = c("reference").string() + " " + c("before").string();
        int status = 0;
        run("cmp " + pair + " && test -z \"$(rsync -naHAXci " + pair + ")\"", &status);
        EXPECT_EQ(status, 0) << run("rsync -naHAXci " + pair);
    }

    fs::create_directories(c("dir"));
    fs::create_directories(c("kept"));
    // Stays set for both folder copies below. The first goes into a folder that was there before
    // and must survive, while the second makes its folder and must remove it again.
    platform::setFault("SetFileTime", platform::ERROR_IO_DEVICE);
    EXPECT_FALSE(copyFile(w("dir"), w("kept"), 0));
    EXPECT_TRUE(fs::is_directory(c("kept"))) << "a directory that was there before is not removed";
    EXPECT_FALSE(copyFile(w("dir"), w("made"), 0));
    EXPECT_FALSE(fs::exists(c("made")));
}

} // namespace
