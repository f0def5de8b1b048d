#include "hostagents/velmor/src/index_file_io.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
const std::string kHeaderStart = "INDEX_START\n";
const std::string kColumns = "#OP SIZE CRTIME MTIME TYPE PATH\n";

class IndexFileIoTest : public VelmorPlatformRoot {
protected:
    // The uncompressed text of the index at C:\data\<name>; empty when there is no file.
    std::string indexText(const std::string& name = "idx\\index0.txt.gz")
    {
        std::string file = hostFile(name);
        if (!std::filesystem::exists(file))
            return {};
        gzFile in = ::gzopen(file.c_str(), "rb");
        EXPECT_NE(in, nullptr);
        std::string text;
        char buffer[65536];
        int n;
        while (in && (n = ::gzread(in, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        if (in)
            ::gzclose(in);
        return text;
    }

    static const wchar_t* indexPath() { return L"C:\\data\\idx\\index0.txt.gz"; }
};

// The file is one complete gzip member (gzip -t) with the header, the entries in printf form and the end line;
// the folder is created on the way.
TEST_F(IndexFileIoTest, WritesHeaderEntriesAndEndAsOneGzipStream)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(false, 1700000000);
    index.addEntry('M', 'F', L"C:\\dir with spaces\\a b.txt", 1024, 1000, 2000);
    index.addEntry('P', 'D', L"\\\\?\\C:\\dir", 0, -5, 7);
    index.finish();
    index.close();
    EXPECT_FALSE(index.isFull());
    EXPECT_FALSE(index.exceededLimit());

    std::string command = "gzip -t '" + hostFile("idx\\index0.txt.gz") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(indexText(), kHeaderStart + "INCREMENTAL\nPREV_CDATE 1700000000000\n" + kColumns +
                               "M 1024 1000 2000 F C:/dir with spaces/a b.txt\n"
                               "P 0 -5 7 D C:/dir\n"
                               "INDEX_END\n");
}

// A full index without a previous time has no PREV_CDATE line; a new start truncates the earlier run's file.
TEST_F(IndexFileIoTest, FullIndexWithoutPreviousTimeAndRestart)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(false, 5);
    index.addEntry('C', 'F', L"C:\\old.txt", 1, 1, 1);
    index.start(true, IndexFileIo::kNoPreviousTime);
    index.finish();
    index.close();
    EXPECT_TRUE(index.isFull());
    EXPECT_EQ(indexText(), kHeaderStart + "FULL\n" + kColumns + "INDEX_END\n");
}

// Every entry is written under the source's path, whatever side the copy core saw it on.
TEST_F(IndexFileIoTest, EntryPathsAreTheSourcesPaths)
{
    struct Case {
        const wchar_t* source;
        const wchar_t* target;
        const wchar_t* snapshot;
        char op;
        char type;
        const wchar_t* path;
        const char* line;
    } cases[] = {
        {L"C:\\", L"E:\\stage", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5", 'C', 'F',
         L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\dir\\a.txt", "C 10 1000 1000 F C:/dir/a.txt\n"},
        {L"C:\\", L"E:\\stage", L"", 'D', 'F', L"E:\\stage\\dir\\a.txt", "D -1 -1 -1 F C:/dir/a.txt\n"},
        {L"C:\\", L"E:\\stage", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5", 'D', 'D',
         L"\\\\?\\e:\\STAGE\\dir", "D -1 -1 -1 D C:/dir\n"},
        {L"\\\\server\\share", L"E:\\stage", L"", 'C', 'L', L"\\\\?\\UNC\\server\\share\\link",
         "C 10 1000 1000 L //server/share/link\n"},
        {L"C:\\", L"E:\\stage", L"", 'C', 'F', L"C:\\\xe9t\xe9 d'hiver.txt",
         "C 10 1000 1000 F C:/\xc3\xa9t\xc3\xa9 d'hiver.txt\n"},
    };
    for (const Case& c : cases) {
        IndexFileIo index(indexPath(), kNoLimit, c.source, c.target, c.snapshot);
        index.start(false, IndexFileIo::kNoPreviousTime);
        bool deleted = c.op == 'D';
        index.addEntry(c.op, c.type, c.path, deleted ? -1 : 10, deleted ? -1 : 1000, deleted ? -1 : 1000);
        index.finish();
        index.close();
        EXPECT_EQ(indexText(), kHeaderStart + "INCREMENTAL\n" + kColumns + c.line + "INDEX_END\n") << c.line;
    }
}

// An entry outside its root would name the wrong file in the catalog: the job stops with 46.
TEST_F(IndexFileIoTest, EntryOutsideItsRootStopsTheJob)
{
    struct Case {
        const wchar_t* snapshot;
        char op;
        const wchar_t* path;
        const char* message;
    } cases[] = {
        {L"", 'D', L"F:\\other\\a.txt", "Index entry for a delete doesn't start with target path E:\\stage: "},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5", 'C', L"C:\\a.txt",
         "Index entry doesn't start with snapshot path"},
        {L"", 'M', L"D:\\a.txt", "Index entry doesn't start with source path C:\\: D:\\a.txt"},
    };
    for (const Case& c : cases) {
        IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", c.snapshot);
        index.start(true, IndexFileIo::kNoPreviousTime);
        core_testing::LogCapture log;
        try {
            index.addEntry(c.op, 'F', c.path, 1, 1, 1);
            ADD_FAILURE() << c.message;
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), 46);
        }
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
}

// A name with a line break would end its line early and let the rest pass as a forged entry: it is left out.
TEST_F(IndexFileIoTest, PathWithLineBreakIsNotWritten)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(true, IndexFileIo::kNoPreviousTime);
    core_testing::LogCapture log;
    index.addEntry('C', 'F', L"C:\\evil\nC 0 0 0 F C:\\forged", 1, 1, 1);
    index.addEntry('C', 'F', L"C:\\cr\r.txt", 1, 1, 1);
    index.addEntry('C', 'F', L"C:\\fine.txt", 1, 1, 1);
    index.finish();
    index.close();
    EXPECT_EQ(indexText(), kHeaderStart + "FULL\n" + kColumns + "C 1 1 1 F C:/fine.txt\nINDEX_END\n");
    EXPECT_NE(log.text().find("WARN"), std::string::npos);
    EXPECT_NE(log.text().find("line break"), std::string::npos) << log.text();
}

TEST_F(IndexFileIoTest, EntryBeforeStartIsDropped)
{
    core_testing::LogCapture log;
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.addEntry('C', 'F', L"C:\\a.txt", 1, 1, 1);
    EXPECT_NE(log.text().find("The index file has not been started and cannot be written to yet"), std::string::npos);
    index.finish(); // nothing open: nothing to write, no error
    EXPECT_EQ(indexText(), "");
}

// Past its limit the index is deleted and stays deleted: later entries and the end line are dropped quietly. A
// text exactly at the limit is kept.
TEST_F(IndexFileIoTest, SizeLimitDeletesTheFileOnceTheTextPassesIt)
{
    const uint64_t limit = 1 << 20;
    const std::string header = kHeaderStart + "FULL\n" + kColumns;
    // Entries "C 0 0 0 F C:/<name>\n" of 100 bytes each, then one that fills the limit exactly.
    const std::string prefix = "C 0 0 0 F ";
    auto entryFor = [&](size_t bytes, int number) {
        std::string name = "C:\\" + std::to_string(number) + "_";
        name.append(bytes - prefix.size() - name.size() - 1, 'x');
        return std::wstring(name.begin(), name.end());
    };
    IndexFileIo index(indexPath(), limit, L"C:\\", L"E:\\stage", L"");
    index.start(true, IndexFileIo::kNoPreviousTime);
    uint64_t written = header.size();
    int number = 0;
    while (limit - written >= 200) {
        index.addEntry('C', 'F', entryFor(100, number++), 0, 0, 0);
        written += 100;
    }
    index.addEntry('C', 'F', entryFor(limit - written, number++), 0, 0, 0);
    EXPECT_FALSE(index.exceededLimit());
    EXPECT_TRUE(std::filesystem::exists(hostFile("idx\\index0.txt.gz")));

    core_testing::LogCapture log;
    index.addEntry('C', 'F', L"C:\\one_more", 0, 0, 0);
    EXPECT_TRUE(index.exceededLimit());
    EXPECT_FALSE(std::filesystem::exists(hostFile("idx\\index0.txt.gz")));
    EXPECT_NE(log.text().find("has exceeded the limit of 1 MB and will not be created"), std::string::npos)
        << log.text();
    index.addEntry('C', 'F', L"C:\\later", 0, 0, 0);
    EXPECT_NO_THROW(index.finish());
    index.close();
    EXPECT_FALSE(std::filesystem::exists(hostFile("idx\\index0.txt.gz")));
}

// The header counts against the limit, and a run at exactly the limit keeps its file.
TEST_F(IndexFileIoTest, TextExactlyAtTheLimitStays)
{
    const std::string text = kHeaderStart + "FULL\n" + kColumns + "INDEX_END\n";
    IndexFileIo index(indexPath(), text.size(), L"C:\\", L"E:\\stage", L"");
    index.start(true, IndexFileIo::kNoPreviousTime);
    index.finish();
    index.close();
    EXPECT_FALSE(index.exceededLimit());
    EXPECT_EQ(indexText(), text);
}

// Workers add entries at once, megabytes of them, so buffers queue up for the stream: every line arrives whole.
TEST_F(IndexFileIoTest, EntriesFromManyThreadsNeverInterleave)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(true, IndexFileIo::kNoPreviousTime);
    const int threads = 8;
    const int perThread = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&index, t] {
            for (int i = 0; i < perThread; ++i)
                index.addEntry('C', 'F', L"C:\\t" + std::to_wstring(t) + L"\\file " + std::to_wstring(i), i, t, i);
        });
    }
    for (auto& worker : workers)
        worker.join();
    index.finish();
    index.close();

    std::istringstream lines(indexText());
    std::string line;
    std::vector<int> seen(threads, 0);
    int entries = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("C ", 0) != 0)
            continue;
        int size, crtime, mtime, t, i;
        char path[64];
        ASSERT_EQ(std::sscanf(line.c_str(), "C %d %d %d F C:/t%d/file %d%63s", &size, &crtime, &mtime, &t, &i, path), 5)
            << line;
        ASSERT_EQ(size, i);
        ASSERT_EQ(crtime, t);
        ASSERT_EQ(seen[t]++, i) << "lines of one thread keep their order";
        ++entries;
    }
    EXPECT_EQ(entries, threads * perThread);
}

// A file turned into a folder is a delete on one worker, then a create on another: the catalog reads the lines in
// order, so the create must come after the delete even when the first worker's text is still being gathered.
TEST_F(IndexFileIoTest, EntryFollowsThoseAddedBeforeItOnOtherThreads)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(false, IndexFileIo::kNoPreviousTime);
    std::thread first([&index] {
        for (int i = 0; i < 5000; ++i) // more than one buffer's worth
            index.addEntry('M', 'F', L"C:\\bulk\\file " + std::to_wstring(i), i, 0, 0);
        index.addEntry('D', 'F', L"E:\\stage\\x", -1, -1, -1);
    });
    first.join();
    std::thread second([&index] { index.addEntry('C', 'D', L"C:\\x", 0, 0, 0); });
    second.join();
    index.finish();
    index.close();

    std::string text = indexText();
    size_t deleted = text.find(" F C:/x\n");
    size_t created = text.find(" D C:/x\n");
    ASSERT_NE(deleted, std::string::npos) << text.substr(0, 200);
    ASSERT_NE(created, std::string::npos);
    EXPECT_LT(deleted, created);
}

TEST_F(IndexFileIoTest, FailuresRaiseEngineErrorsNamingTheCall)
{
    struct Case {
        const char* fault; // empty: a file is in the way of the folder
        const char* call;
    } cases[] = {{"", "MakeDirectoryAll"}, {"gzopen", "gzopen"}, {"gzwrite", "gzputs"}};
    for (const Case& c : cases) {
        platform::clearFaults();
        std::wstring path = indexPath();
        if (*c.fault == 0) {
            makeFile("blocker", "");
            path = L"C:\\data\\blocker\\sub\\index0.txt.gz";
        } else {
            platform::setFault(c.fault, platform::ERROR_ACCESS_DENIED);
        }
        IndexFileIo index(path, kNoLimit, L"C:\\", L"E:\\stage", L"");
        try {
            index.start(true, IndexFileIo::kNoPreviousTime);
            index.finish(); // the text reaches the stream here at the latest
            ADD_FAILURE() << c.call;
        } catch (const VL_Exc& e) {
            EXPECT_EQ(e.getApiName(), c.call);
            EXPECT_STREQ(e.getFile(), "src\\IndexFileIo");
        }
    }
}

// The stream is written on the writer's own thread: a write that fails there in the middle of a run still reaches
// the job, from a later entry or at the latest from finish, and the workers never wait for a stream that is gone.
TEST_F(IndexFileIoTest, StreamFailureDuringTheRunReachesTheWorkers)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(true, IndexFileIo::kNoPreviousTime);
    platform::setFault("gzwrite", platform::ERROR_DISK_FULL);
    std::vector<std::thread> workers;
    std::atomic<int> raised{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&index, &raised, t] {
            try {
                for (int i = 0; i < 50000; ++i) // megabytes: many buffers for the stream
                    index.addEntry('C', 'F', L"C:\\t" + std::to_wstring(t) + L"\\file " + std::to_wstring(i), i, 0, 0);
            } catch (const VL_Exc& e) {
                EXPECT_EQ(e.getApiName(), "gzputs");
                ++raised;
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_GT(raised.load(), 0);
    try {
        index.finish();
        ADD_FAILURE() << "finish after a failed write";
    } catch (const VL_Exc& e) {
        EXPECT_EQ(e.getApiName(), "gzputs");
    }
}

TEST_F(IndexFileIoTest, FailedFlushRaisesAnEngineError)
{
    IndexFileIo index(indexPath(), kNoLimit, L"C:\\", L"E:\\stage", L"");
    index.start(true, IndexFileIo::kNoPreviousTime);
    platform::setFault("gzflush", platform::ERROR_DISK_FULL);
    core_testing::LogCapture log;
    try {
        index.finish();
        ADD_FAILURE();
    } catch (const VL_Exc& e) {
        EXPECT_EQ(e.getApiName(), "gzflush");
    }
    EXPECT_NE(log.text().find("Failed to flush the index file: "), std::string::npos);
}

} // namespace
