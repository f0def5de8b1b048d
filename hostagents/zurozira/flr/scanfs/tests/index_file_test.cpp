/*
 * Drives IndexFile through open(), writeEntry(), finish() and close(), in that order, and compares
 * the text that results with literal expectations. The fixture maps C:\out to a folder under a
 * temporary root, so the output is read back with zcat or a plain file read and not through the
 * writer itself. Entries collect in a buffer first, so a failing write shows only after enough of
 * them have filled it. The return values matter as much as the text: writeEntry() gives false for
 * a malformed argument, a reached limit or a failed write, but true for an entry it leaves out
 * because of a line break.
 */
#include "hostagents/zurozira/flr/scanfs/index_file.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/tests/shell_output.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/index_file_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The expected texts below start from this, so a change to the lines open() puts first has to be
// made here too.
const std::string kHeader = "INDEX_START\nFULL\n#OP SIZE CRTIME MTIME TYPE PATH\n";

std::string fileText(const fs::path& file)
{
    std::string text;
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_TRUE(platform::readWholeFile(file.string(), text)) << file;
    return text;
}

class IndexFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_.path() / "drives/C/out"); }
    // An injected fault outlives the test body, also when an ASSERT leaves it early, so it is
    // lifted here before the next test.
    void TearDown() override { platform::clearFaults(); }

    // The Linux file behind C:\out\<name>.
    fs::path hostFile(const std::string& name) const { return root_.path() / "drives/C/out" / name; }
    // What the file holds, through zcat when it is gzip.
    std::string contents(const std::string& name, bool gzip) const
    {
        if (!gzip)
            return fileText(hostFile(name));
        // Starts at -1 so that a command that never ran cannot pass for success. zcat also ends
        // with an error on a truncated stream, which catches a gzip file that was not completed.
        int status = -1;
        std::string text = common_testing::shellOutput("zcat '" + hostFile(name).string() + "'", &status);
        EXPECT_EQ(status, 0);
        return text;
    }

    core_testing::TempPlatformRoot root_{"indexfile"};
    core_testing::LogCapture log_;
};

TEST_F(IndexFileTest, WritesGzipOrPlainTextByTheEndingOfItsPath)
{
    struct Case {
        const char* name;
        bool gzip;
    } cases[] = {{"index.GZ", true}, {"index.gz", true}, {"index.txt", false}, {"index", false}};
    // The first creation time is FILETIME 0, the start of 1601, which lies 11644473600000 ms
    // before 1970 and so comes out negative. Separators of either kind become forward slashes,
    // names become UTF-8, and 5ull << 30 is written in full as 5368709120, a size that does not
    // fit 32 bits.
    const std::string expected = kHeader + "C 1024 -11644473600000 1500000000000 F C:/dir/file.txt\n" +
                                 "C 0 1 2 D C:/dir\n" + "C 0 3 4 L C:/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac\n" +
                                 "C 5368709120 -1 -1 F E:/mnt/data/big\n" + "INDEX_END\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexFile index(L"C:\\out\\" + std::wstring(c.name, c.name + std::strlen(c.name)), 0);
        ASSERT_EQ(index.open(), 0);
        EXPECT_TRUE(index.writeEntry(L"C:", L"\\dir\\file.txt", 1024, indexTimeFromFileTime(0), 1500000000000, 'F'));
        EXPECT_TRUE(index.writeEntry(L"C:", L"\\dir", 0, 1, 2, 'D'));
        EXPECT_TRUE(index.writeEntry(L"C:", L"/\u00e9t\u00e9\\\u65e5\u672c", 0, 3, 4, 'L'));
        EXPECT_TRUE(index.writeEntry(L"E:\\mnt\\data", L"\\big", 5ull << 30, -1, -1, 'F'));
        EXPECT_EQ(index.finish(), 0);
        index.close();
        EXPECT_FALSE(index.sizeExceeded());
        if (c.gzip) {
            int status = -1;
            common_testing::shellOutput("gzip -t '" + hostFile(c.name).string() + "' 2>&1", &status);
            EXPECT_EQ(status, 0);
        } else {
            // A gzip stream begins with the bytes 1f 8b; a plain index must not.
            EXPECT_NE(fileText(hostFile(c.name)).substr(0, 2), "\x1f\x8b");
        }
        EXPECT_EQ(contents(c.name, c.gzip), expected);
    }
}

TEST_F(IndexFileTest, TheBufferGoesOutWholeAndNoLimitTakesEveryEntry)
{
    // Past the 1 MiB buffer several times over, so that full buffers reach the stream between entries.
    constexpr int kEntries = 4000;
    const std::string folder(1000, 'f'); // long lines: few entries fill the buffer
    IndexFile index(L"C:\\out\\many.gz", 0);
    ASSERT_EQ(index.open(), 0);
    std::string expected = kHeader;
    for (int i = 0; i < kEntries; ++i) {
        std::wstring path = L"\\" + std::wstring(folder.begin(), folder.end()) + L"\\file-" + std::to_wstring(i);
        ASSERT_TRUE(index.writeEntry(L"C:", path, static_cast<uint64_t>(i), i, -i, 'F'));
        // The modification time is -i, so negative times run through the buffer as well. The line
        // format itself is checked against literal text in the test above.
        expected += indexEntryPrefix('C', i, i, -i, 'F') + "C:/" + folder + "/file-" + std::to_string(i) + "\n";
    }
    // Guards the premise of the test: a line is at least 1021 bytes, so 4000 of them exceed
    // 4,000,000, against 3 * 1,048,576 = 3,145,728.
    ASSERT_GT(expected.size(), 3 * IndexFile::kBufferCapacity);
    EXPECT_EQ(index.finish(), 0);
    index.close();
    EXPECT_EQ(contents("many.gz", true), expected + "INDEX_END\n");
}

TEST_F(IndexFileTest, StandardOutputGetsTheTextAndStaysOpen)
{
    ::testing::internal::CaptureStdout();
    {
        // The path "-" selects standard output. The object dies with this block, so neither
        // close() nor the destructor may close stdout.
        IndexFile index(L"-", 0);
        ASSERT_EQ(index.open(), 0);
        EXPECT_TRUE(index.writeEntry(L"C:", L"\\a", 1, 2, 3, 'F'));
        EXPECT_EQ(index.finish(), 0);
        index.close();
    }
    EXPECT_GE(std::fputs("still open\n", stdout), 0);
    // A buffered fputs can succeed on a closed descriptor; the flush forces the write and brings
    // out the error.
    EXPECT_EQ(std::fflush(stdout), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kHeader + "C 1 2 3 F C:/a\nINDEX_END\nstill open\n");
    EXPECT_FALSE(fs::exists("-")); // no file of that name beside the test
}

TEST_F(IndexFileTest, RefusesMalformedVolumesAndPathsAndKeepsGoing)
{
    struct Case {
        const wchar_t* volume;
        const wchar_t* path;
        const char* message;
    } cases[] = {
        {L"C:\\", L"\\a", "ERROR: IndexFile::writeEntry: volume must not end with a path separator"},
        {L"C:/", L"\\a", "ERROR: IndexFile::writeEntry: volume must not end with a path separator"},
        {L"C:", L"a\\b", "ERROR: IndexFile::writeEntry: path must start with a path separator"},
        {L"C:", L"", "ERROR: IndexFile::writeEntry: path must start with a path separator"},
    };
    IndexFile index(L"C:\\out\\refused.txt", 0);
    ASSERT_EQ(index.open(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(log_.clear());
        // False marks a mistake of the caller, unlike the line breaks below, which come from names
        // on the volume and return true.
        EXPECT_FALSE(index.writeEntry(c.volume, c.path, 1, 1, 1, 'F'));
        EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
    }
    // A line break would end the entry early and let the rest of the name pass as an entry of its own: the entry
    // is left out, named in the log (its line breaks escaped), and the scan goes on.
    const Case leftOut[] = {
        {L"C:", L"\\evil\nC 0 0 0 F C:/forged",
         "C:\\evil\xEF\x80\x8A"
         "C 0 0 0 F C:/forged holds a line break"},
        {L"C:", L"\\cr\r", "C:\\cr\xEF\x80\x8D holds a line break"},
        {L"C:\n", L"\\a", "C:\xEF\x80\x8A\\a holds a line break"},
    };
    // The log shows a control character as U+F000 plus its code: line feed, 0x0A, becomes U+F00A,
    // in UTF-8 EF 80 8A. The first message is split after \x8A because a C directly behind it
    // would be read as another hex digit.
    for (const Case& c : leftOut) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(log_.clear());
        EXPECT_TRUE(index.writeEntry(c.volume, c.path, 1, 1, 1, 'F'));
        EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
    }
    // Only the three entries with line breaks count, not the four refused calls before them.
    EXPECT_EQ(index.entriesLeftOut(), 3u);
    // An empty volume passes: the path alone is then the name.
    EXPECT_TRUE(index.writeEntry(L"", L"\\kept", 7, 8, 9, 'F'));
    EXPECT_EQ(index.finish(), 0);
    index.close();
    EXPECT_EQ(fileText(hostFile("refused.txt")), kHeader + "C 7 8 9 F /kept\nINDEX_END\n");
}

TEST_F(IndexFileTest, TheEntryThatCrossesTheLimitIsCutAndTheEndLineStillFollows)
{
    const std::string first = "C 1 1 1 F C:/first\n";
    const std::string secondPrefix = "C 2 2 2 F ";
    // The limit falls inside the second entry's path: the path goes in whole, its line end does not.
    const uint64_t limit = kHeader.size() + first.size() + secondPrefix.size() + 2 + 3;
    for (const char* name : {"limited.txt", "limited.gz"}) {
        SCOPED_TRACE(name);
        const bool gzip = std::string(name).find(".gz") != std::string::npos;
        IndexFile index(L"C:\\out\\" + std::wstring(name, name + std::strlen(name)), limit);
        ASSERT_EQ(index.open(), 0);
        EXPECT_TRUE(index.writeEntry(L"C:", L"\\first", 1, 1, 1, 'F'));
        // The header's 49 bytes and this entry's 19 make 68, below the limit of 83.
        EXPECT_FALSE(index.sizeExceeded());
        // The prefix brings the text to 78 and the 9 bytes of C:/second to 87, past 83. Both files
        // get the same limit and the same cut, so it counts text before compression.
        EXPECT_FALSE(index.writeEntry(L"C:", L"\\second", 2, 2, 2, 'F'));
        EXPECT_TRUE(index.sizeExceeded());
        // Reaching the limit is not a failure: finish() still returns 0 and adds its line,
        // directly behind the cut path.
        EXPECT_EQ(index.finish(), 0);
        index.close();
        EXPECT_EQ(contents(name, gzip), kHeader + first + secondPrefix + "C:/secondINDEX_END\n");
    }
}

TEST_F(IndexFileTest, AWriterThatCouldNotOpenTouchesNothing)
{
    for (const wchar_t* path : {L"C:\\missing\\index.gz", L"C:\\missing\\index.txt"}) {
        ASSERT_TRUE(log_.clear());
        IndexFile index(path, 0);
        EXPECT_EQ(index.open(), 1);
        EXPECT_NE(log_.text().find("Failed to open output file C:\\missing\\index."), std::string::npos) << log_.text();
        EXPECT_NE(log_.text().find("for writing: "), std::string::npos);
        EXPECT_FALSE(index.writeEntry(L"C:", L"\\a", 1, 1, 1, 'F'));
        EXPECT_EQ(index.finish(), 1);
        index.close();
        // A second close() must do no harm, even when open() failed.
        index.close();
        EXPECT_FALSE(fs::exists(root_.path() / "drives/C/missing"));
    }
}

TEST_F(IndexFileTest, AFailedWriteOfTheBufferFailsTheEntryAndTheFinish)
{
    // Enough entries to fill the buffer once.
    auto fill = [](IndexFile& index) {
        const std::wstring folder = L"\\" + std::wstring(1000, L'd') + L"\\";
        bool all = true;
        // Up to 2000 lines of over 1000 bytes are about twice the buffer, so a write must happen
        // on the way; the loop ends at the first entry that fails.
        for (int i = 0; all && i < 2000; ++i)
            all = index.writeEntry(L"C:", folder + std::to_wstring(i), 1, 1, 1, 'F');
        return all;
    };
    {
        platform::setFault("gzwrite", 112); // ERROR_DISK_FULL
        IndexFile index(L"C:\\out\\faulted.gz", 0);
        ASSERT_EQ(index.open(), 0);
        EXPECT_FALSE(fill(index));
        EXPECT_NE(log_.text().find("bytes to the index file"), std::string::npos) << log_.text();
        EXPECT_EQ(index.finish(), 1);
        platform::clearFaults();
    }
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full to write a plain index to";
    ASSERT_TRUE(log_.clear());
    // /dev/full can be opened but fails writes with "no space left", so the plain-text path meets
    // a real error without an injected fault.
    fs::create_symlink("/dev/full", hostFile("full.txt"));
    IndexFile index(L"C:\\out\\full.txt", 0);
    ASSERT_EQ(index.open(), 0);
    EXPECT_FALSE(fill(index));
    EXPECT_NE(log_.text().find("bytes to the index file"), std::string::npos) << log_.text();
    EXPECT_EQ(index.finish(), 1);
}

} // namespace
