/*
 * Runs a copy from a change list, a text file with a header, tab-separated entries, a summary and
 * a footer, instead of from a walk of the source. Most tests write a list and run the whole copy,
 * then compare the target tree and the log. Others drive the processor by hand: analyzeEntry turns
 * a line into a kind with source and target paths, and enqueueWorkItem turns that into queued
 * items that depend on one another. A refused list must leave the target untouched, while an entry
 * that is merely ignored leaves the rest of the job running. The fixture renews the options and
 * the ignored-error log for each test, since both are shared state.
 */
#include "hostagents/velmor/src/change_list_processor.h"

#include "hostagents/platform/testing/page_cache.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/testing/fresh_options.h"
#include "hostagents/velmor/src/testing/walk_test_fixture.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::testing::cachedPages;
using platform::testing::dropCachedPages;

const char kHeader[] = "DOC_START 4\n";
const char kFooter[] = "DOC_END\n";

// Only the total and the deletes can be set. The other counts stay 0 even for lists that hold
// creates or renames, and such lists are still accepted.
std::string summary(uint64_t total, uint64_t deletes)
{
    return "total: " + std::to_string(total) + " create: 0 delete: " + std::to_string(deletes) +
           " content: 0 metadata: 0 rename: 0 fullscan: 0\n";
}

// A whole list: the entry lines, a summary that counts them (deletes allowed anywhere) and the footer.
std::string listOf(const std::vector<std::string>& lines)
{
    std::string text = kHeader;
    uint64_t entries = 0;
    for (const std::string& line : lines) {
        text += line + "\n";
        // Barrier lines, which start with = or *, are not entries and do not count towards the
        // total.
        if (!line.empty() && line[0] != '=' && line[0] != '*')
            ++entries;
    }
    // The delete count says how far down the list deletes may stand. One more than the number of
    // lines puts no line out of bounds: with three lines the summary says 4.
    return text + summary(entries, lines.size() + 1) + kFooter;
}

class ChangeListProcessorTest : public WalkTestFixture {
protected:
    void SetUp() override
    {
        WalkTestFixture::SetUp();
        // The data directory that option loading derives from the target: the previous job's list is there.
        dataDirectory_ = loadFreshOptions({"--source", "C:\\data\\src", "--target", "C:\\data\\dst"}).dataDirectory;
        TalvoroLogger::instance()->setStream(log.stream()); // the loading caught its own lines
        // The options are renewed before useList, which writes its list file, root path and data
        // directory into them; the other way round the settings would be lost.
        freshOptions();
        useList();
        // The log of ignored errors is one instance for the whole process, so it is reset before
        // and after each test to keep failures from carrying over.
        LogIgnoreErrors::instance()->resetForTesting();
    }
    void TearDown() override
    {
        LogIgnoreErrors::instance()->resetForTesting();
        WalkTestFixture::TearDown();
    }

    // With an empty root path the list names files directly below the source root; otherwise each
    // path must begin with the given prefix, which is cut off.
    void useList(const std::string& rootPath = "")
    {
        options->changeListFile = "C:\\data\\list.txt";
        options->rootPath = rootPath;
        options->dataDirectory = dataDirectory_;
    }
    void writeList(const std::string& text)
    {
        // Truncating lets a test write a second list over its first, and binary mode keeps the
        // tabs and line ends as given.
        std::ofstream out(hostFile("list.txt"), std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The processor alone on the test's thread, on a queue that nobody drains.
    std::shared_ptr<ChangeListProcessor> makeProcessor()
    {
        // Every processor gets a queue of its own, so a test can count or take the items of just
        // that processor.
        queue = std::make_shared<WorkQueue>();
        return std::make_shared<ChangeListProcessor>(options->sourcePath, options->targetPath, L"C:\\data\\list.txt",
                                                     queue, options->rootPath);
    }
    // The status is read without following links, so a link whose target is missing still counts
    // as existing.
    bool exists(const std::string& name) { return fs::exists(fs::symlink_status(hostFile(name))); }

    std::wstring dataDirectory_;
};

TEST_F(ChangeListProcessorTest, TheListIsCheckedWholeBeforeAnythingChanges)
{
    ASSERT_EQ(shell("mkdir -p src/a dst/a && printf x > src/a/new && printf old > dst/a/gone && "
                    "printf r > dst/a/from"),
              0);
    const std::string total = summary(0, 0);
    // Each refused list ends with 51. The footer is matched by its beginning, so DOC_ENDS passes
    // and END does not. The summary is split at single spaces: seven names and seven numbers make
    // 14 tokens, and the doubled space after total: adds an empty fifteenth. In the misplaced
    // delete case the barrier takes the second line, which pushes the second delete to the third,
    // past the two that the summary allows.
    struct Case {
        const char* what;
        std::string text;
        int32_t result;
        const char* line;
    } cases[] = {
        {"smallest list", std::string(kHeader) + total + kFooter, 0, ""},
        {"text after the header", "DOC_START 4 and more\n" + total + kFooter, 0, ""},
        {"wrong header", "DOC_START 3\n" + total + kFooter, 51,
         "Unrecognized header (DOC_START 3) in C:\\data\\list.txt"},
        {"wrong footer", std::string(kHeader) + total + "DOC_ENDS\n", 0, ""},
        {"footer missing", std::string(kHeader) + total + "END\n", 51, "Unrecognized footer (END) in"},
        {"fifteen tokens",
         std::string(kHeader) +
             "total:  0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 "
             "fullscan: 0\n" +
             kFooter,
         51, "Unrecognized summary (total:  0 create:"},
        {"count not a number",
         std::string(kHeader) +
             "total: x create: 0 delete: 0 content: 0 metadata: 0 rename: 0 "
             "fullscan: 0\n" +
             kFooter,
         51, "Unrecognized summary ("},
        {"no summary", std::string(kHeader) + kFooter, 51, "Failed seeking backwards in C:\\data\\list.txt"},
        {"empty file", "", 51, "Failed to read the first line in C:\\data\\list.txt"},
        {"one tab", listOf({"D\t\t/a/gone", "C\t/a/new"}), 51, "Error: Malformed line (C\t/a/new) in"},
        {"three tabs", listOf({"D\t\t/a/gone", "C\t\t/a/new\t"}), 51, "Error: Malformed line, more than two tabs"},
        {"barrier without tabs", listOf({"D\t\t/a/gone", "="}), 51, "Error: Malformed line (=) in"},
        {"bad type", listOf({"D\t\t/a/gone", "X\t\t/a/new"}), 51,
         "Error: Unrecognized change type X found: X\t\t/a/new"},
        {"misplaced delete", std::string(kHeader) + "D\t\t/a/gone\n=\t\t\nD\t\t/a/from\n" + summary(2, 2) + kFooter, 51,
         "Error: Found a delete on line 2 when one is not expected: D\t\t/a/from"},
        {"wrong total",
         std::string(kHeader) + "D\t\t/a/gone\nR\t/a/from\t/a/to\nC\t\t/a/new\nM\t\t/a/new\n" + summary(3, 9) + kFooter,
         51, "Error: Change list should have 3 total entries but 4 were found"},
        {"dot-dot element", listOf({"D\t\t/a/gone", "C\t\t/a/../../x"}), 51, "Path outside the copy's roots"},
        {"dot element", listOf({"D\t\t/a/gone", "C\t\t/a/./new"}), 51, "Path outside the copy's roots"},
        {"drive", listOf({"D\t\t/a/gone", "C\t\t/C:/x"}), 51, "Path outside the copy's roots"},
        {"UNC", listOf({"D\t\t/a/gone", "C\t\t\\\\\\\\server\\\\share"}), 51, "Path outside the copy's roots"},
        {"device", listOf({"D\t\t/a/gone", "C\t\t\\\\\\\\?\\\\C:\\\\x"}), 51, "Path outside the copy's roots"},
        {"NUL", listOf({"D\t\t/a/gone", "C\t\t/a/n\\0ew"}), 51, "Path outside the copy's roots"},
        {"a line longer than any path", listOf({"D\t\t/a/gone", "C\t\t/" + std::string(2 << 20, 'x')}), 51,
         "Error: Failed to read a line from C:\\data\\list.txt"},
        {"rename from above the root", listOf({"D\t\t/a/gone", "R\t/../x\t/a/to"}), 51,
         "Path outside the copy's roots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeList(c.text);
        // Clearing the log keeps a message of an earlier case from satisfying this one.
        log.clear();
        int32_t result = runCopy();
        EXPECT_EQ(result, c.result) << log.text();
        EXPECT_TRUE(logHas(c.line)) << log.text();
        // Nothing of a refused list is carried out.
        if (c.result != 0) {
            // The lists with a bad line further down begin with a valid delete of this file. A
            // processor that acted while reading would have removed it before it met the bad line.
            EXPECT_TRUE(exists("dst/a/gone"));
            EXPECT_TRUE(exists("dst/a/from"));
            EXPECT_FALSE(exists("dst/a/new"));
        }
    }
}

TEST_F(ChangeListProcessorTest, EscapesAreDecodedAndABadOneEndsTheRun)
{
    // The list holds a backslash and the octal digits 101, which is 64 + 1 = 65, the letter A.
    EXPECT_EQ(decodeChangeListPath("/a\\101b"), L"/aAb");
    // Repeated leading slashes shrink to one and the trailing slash goes, while the escapes for
    // tab, backslash and newline become single characters.
    EXPECT_EQ(decodeChangeListPath("//a\\tb\\\\c\\nd/"), L"/a\tb\\c\nd");
    EXPECT_THROW(decodeChangeListPath("/a\\qb"), std::runtime_error);

    ASSERT_EQ(shell("printf A > src/aAb"), 0);
    writeList(listOf({"C\t\t/a\\101b"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(hostContent("dst/aAb"), "A");

    writeList(listOf({"D\t\t/aAb", "C\t\t/a\\qb"}));
    EXPECT_NE(runCopy(), 0);
    EXPECT_TRUE(logHas("unescapeFilename: invalid escape sequence found"));
    // The delete comes first in the list, yet the file is still there: the bad escape in the
    // second entry ended the run before the first was carried out.
    EXPECT_TRUE(exists("dst/aAb"));
}

TEST_F(ChangeListProcessorTest, APathMustBeginWithTheRootPathAtAWholeElement)
{
    useList("vol1/share");
    ASSERT_EQ(shell("printf f > src/f && printf g > dst/g && printf t > dst/t"), 0);
    // In turn: shareX only shares its first letters with the root path and is outside; the rename
    // has its old name outside; extra leading slashes do no harm; and a missing leading slash is
    // accepted too, so t is deleted.
    writeList(listOf(
        {"C\t\t/vol1/shareX/f", "R\t/vol1/shareX/g\t/vol1/share/f", "C\t\t///vol1/share/f", "D\t\tvol1/share/t"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(logCount("File is not inside rootpath vol1/share: /vol1/shareX/f"), 1u);
    // For a rename the message carries the new name, even though it is the old one that lies
    // outside. A count of 1 also shows that the create of the same path with three slashes was not
    // refused.
    EXPECT_EQ(logCount("File is not inside rootpath vol1/share: /vol1/share/f"), 1u) << "the rename is skipped";
    EXPECT_EQ(hostContent("dst/f"), "f");
    EXPECT_TRUE(exists("dst/g"));
    EXPECT_FALSE(exists("dst/t"));
}

TEST_F(ChangeListProcessorTest, EntriesAreAnalysedByTypeAndState)
{
    useList("vol1/share");
    // The two files named d/f have the same time but 1 and 2 bytes, so the content change is
    // recognised although the times agree.
    ASSERT_EQ(
        shell("mkdir -p src/d src/newdir dst/d && printf 1 > src/file && printf 2 > src/d/f && "
              "printf 22 > dst/d/f && touch -r src/d/f dst/d/f && printf s > src/same && cp -p src/same dst/same && "
              "ln -s file src/link && printf a > src/a.tmp && mkdir -p src/pruned && printf p > src/pruned/x"),
        0);
    options->excludePatterns = {L"*.tmp"};
    options->fileSet.addPrunePath(L"C:\\data\\src\\pruned");
    // Result 0 means there is work to do, -1 that the entry is left out with a log line, and 46
    // that the list contradicts the trees and the job cannot go on. The kind stays 0 unless the
    // result is 0. The field second holds the old path of a rename. Creates and changes are looked
    // up on the source, deletes and the old names of renames on the target.
    struct Case {
        const char* what;
        char type;
        std::wstring second;
        std::wstring path;
        int32_t result;
        int32_t kind;
        const char* line;
    } cases[] = {
        {"root itself", 'P', L"", L"/vol1/share", 0, ChangeListEntry::MetadataChanged, ""},
        {"new file", 'C', L"", L"/vol1/share/file", 0, ChangeListEntry::NewFile, ""},
        {"new directory", 'C', L"", L"/vol1/share/newdir", 0, ChangeListEntry::NewDirectory, ""},
        {"new link", 'C', L"", L"/vol1/share/link", 0, ChangeListEntry::NewSymlink, ""},
        {"new file gone from the source", 'C', L"", L"/vol1/share/none", -1, 0,
         "Ignoring C:\\data\\src\\none because it does not exist on the source volume"},
        {"content change", 'M', L"", L"/vol1/share/d/f", 0, ChangeListEntry::ContentChanged, ""},
        {"content change of a directory", 'M', L"", L"/vol1/share/d", 0, ChangeListEntry::MetadataChanged, ""},
        {"content change gone from the source", 'M', L"", L"/vol1/share/none", -1, 0,
         "Ignoring content change of C:\\data\\src\\none because it does not exist on the source volume"},
        {"metadata change gone from the source", 'P', L"", L"/vol1/share/none", -1, 0,
         "Ignoring metadata change of C:\\data\\src\\none"},
        {"delete", 'D', L"", L"/vol1/share/d/f", 0, ChangeListEntry::Delete, ""},
        {"delete gone from the target", 'D', L"", L"/vol1/share/none", -1, 0,
         "Ignoring delete of C:\\data\\dst\\none because it does not exist on the staging disk"},
        {"rename", 'R', L"/vol1/share/d/f", L"/vol1/share/file", 0, ChangeListEntry::Rename, ""},
        {"rename of nothing", 'R', L"/vol1/share/none", L"/vol1/share/file", 46, 0,
         "ChangeList: File C:\\data\\dst\\none was renamed to C:\\data\\dst\\file but it does not exist"},
        {"full scan", 'F', L"", L"/vol1/share/d", 0, ChangeListEntry::FullScan, ""},
        {"full scan of a file", 'F', L"", L"/vol1/share/file", 46, 0,
         "ChangeList: Full scan requested on C:\\data\\src\\file but source file is not a directory"},
        {"full scan of nothing", 'F', L"", L"/vol1/share/none", 46, 0,
         "ChangeList: Full scan requested on C:\\data\\src\\none but source directory does not exist"},
        {"excluded", 'C', L"", L"/vol1/share/a.tmp", -1, 0, "Path is excluded: /vol1/share/a.tmp"},
        {"pruned", 'C', L"", L"/vol1/share/pruned/x", -1, 0, "File is not in a startpath or include pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto processor = makeProcessor();
        ChangeListEntry entry(c.second, false);
        EXPECT_EQ(processor->analyzeEntry(entry, c.type, c.path), c.result) << log.text();
        EXPECT_EQ(entry.kind, c.kind);
        EXPECT_TRUE(logHas(c.line)) << log.text();
        if (c.result == 0) {
            // The entry keeps both file objects after the analysis, so a handle left open here
            // would stay open as long as the entry lives.
            EXPECT_FALSE(entry.sourceFile->isOpen());
            EXPECT_FALSE(entry.targetFile->isOpen());
        }
    }
    auto processor = makeProcessor();
    ChangeListEntry root(L"", false);
    ASSERT_EQ(processor->analyzeEntry(root, 'P', L"/vol1/share"), 0);
    // The root's relative path is a lone backslash, but its target path has none at the end, so
    // the two are not simply joined.
    EXPECT_EQ(root.relativePath, L"\\");
    EXPECT_EQ(root.targetPath, L"C:\\data\\dst");

    // Set only after the table has run, because the pattern would turn away the plain files that
    // the table expects to pass.
    options->includePatterns = {L"*.doc"};
    ChangeListEntry notIncluded(L"", false);
    EXPECT_EQ(processor->analyzeEntry(notIncluded, 'C', L"/vol1/share/file"), -1);
    EXPECT_TRUE(logHas("Path is not included: /vol1/share/file"));
    // A directory need not match the pattern itself, since files below it may.
    ChangeListEntry directory(L"", false);
    EXPECT_EQ(processor->analyzeEntry(directory, 'C', L"/vol1/share/newdir"), 0) << "directories pass";
}

// A metadata change is analysed from both files' metadata: neither file's data is asked of the disk.
TEST_F(ChangeListProcessorTest, AMetadataChangeReadsNeitherFilesData)
{
    ASSERT_EQ(shell("mkdir -p src dst && head -c 204800 /dev/urandom > src/f && cp -p src/f dst/f && chmod 600 src/f"),
              0);
    // The shell commands have just left both files in the page cache. Unless they can be pushed
    // out first, the zero counts below could not show that the analysis read nothing, so the test
    // is skipped.
    for (const char* name : {"src\\f", "dst\\f"}) {
        if (!dropCachedPages(hostFile(name)) || cachedPages(hostFile(name)) != 0)
            GTEST_SKIP() << "the file system here keeps " << hostFile(name) << " in the page cache";
    }
    auto processor = makeProcessor();
    ChangeListEntry entry(L"", false);
    ASSERT_EQ(processor->analyzeEntry(entry, 'P', L"/f"), 0) << log.text();
    EXPECT_EQ(entry.kind, ChangeListEntry::MetadataChanged);
    EXPECT_EQ(cachedPages(hostFile("src\\f")), 0);
    EXPECT_EQ(cachedPages(hostFile("dst\\f")), 0);
}

TEST_F(ChangeListProcessorTest, AColonNamesAStreamOrAFileServersNameWithTheCifsOption)
{
    options->cifs = true;
    // The six bytes are the UTF-8 form of three characters, U+00EE, U+00B4 and U+00BA, which stand
    // in place of the colon. The literal is split because a b right after the last escape would be
    // read as another hex digit.
    const std::string stored = "a\xc3\xae\xc2\xb4\xc2\xba"
                               "b"; // a:b as a file server's name is stored here
    ASSERT_EQ(shell("printf n > 'src/" + stored + "' && printf s > src/f"), 0);
    auto processor = makeProcessor();
    ChangeListEntry renamed(L"", true);
    ASSERT_EQ(processor->analyzeEntry(renamed, 'C', L"/a:b"), 0) << log.text();
    EXPECT_EQ(renamed.sourcePath, L"C:\\data\\src\\a\u00ee\u00b4\u00bab");
    EXPECT_EQ(renamed.targetPath, L"C:\\data\\dst\\a\u00ee\u00b4\u00bab");
    // The colon was taken as part of the name and not as the start of a stream name.
    EXPECT_FALSE(renamed.streamFlag);

    writeList(listOf({"C\t\t/a:b"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(hostContent("dst/" + stored), "n");

    // Without the option the colon stays part of the name.
    options->cifs = false;
    ChangeListEntry plain(L"", false);
    // The source holds only the substituted name, so a file literally called a:b is not found and
    // the entry is ignored.
    EXPECT_EQ(processor->analyzeEntry(plain, 'C', L"/a:b"), -1);
}

TEST_F(ChangeListProcessorTest, ARenameWithAContentChangeIsRenamedCopiedAndUpdated)
{
    ASSERT_EQ(shell("mkdir -p src/d dst/d && printf 'new content' > src/d/to && printf old > dst/d/from && "
                    "printf same > src/d/kept && cp -p src/d/kept dst/d/was && mkdir src/e && "
                    "cp -rp src/e dst/olde"),
              0);
    auto processor = makeProcessor();
    ChangeListEntry entry(L"/d/from", false);
    ASSERT_EQ(processor->analyzeEntry(entry, 'R', L"/d/to"), 0);
    uint64_t lastId = InFlightItems::kNoItem;
    const uint64_t earlier = InFlightItems::nextId(); // an id no item holds
    // The rename records the earlier id as its dependency but is ready at once, because no item
    // with that id is in flight.
    ASSERT_EQ(processor->enqueueWorkItem(entry, earlier, lastId), 0);
    // Closing after the last item was queued lets get return false when the queue is empty, which
    // ends the loop below instead of leaving it waiting.
    queue->close();
    std::vector<std::string> kinds;
    std::vector<std::vector<uint64_t>> dependencies;
    std::vector<uint64_t> ids;
    // Each item is let go before the next is asked for: the chain becomes ready one by one.
    for (std::shared_ptr<WorkItem> item; queue->get(item); item.reset()) {
        kinds.push_back(item->kindName());
        dependencies.push_back(velmor_testing::dependencyList(*item));
        ids.push_back(item->getId());
    }
    // The renamed file is sized and prepared like any changed file before its content is copied.
    ASSERT_EQ(kinds, (std::vector<std::string>{"class RenameWorkItem", "class CreateFileWorkItem",
                                               "class CopyBlocksWorkItem", "class UpdateMetadataWorkItem"}));
    EXPECT_EQ(dependencies[0], std::vector<uint64_t>{earlier});
    EXPECT_EQ(dependencies[1], std::vector<uint64_t>{ids[0]});
    EXPECT_EQ(dependencies[2], std::vector<uint64_t>{ids[1]});
    EXPECT_EQ(dependencies[3], std::vector<uint64_t>{ids[2]});
    // The caller gets the id of the entry's last item. As each item waits for the one before, that
    // item being gone means the whole entry is done.
    EXPECT_EQ(lastId, ids[3]);

    // The three renames cover a file with new content, a file with the same content and a
    // directory. The barrier holds back the entry for /d until they are done, as changes inside
    // the directory would otherwise move its times again.
    writeList(listOf({"R\t/d/from\t/d/to", "R\t/d/was\t/d/kept", "R\t/olde\t/e", "=\t\t", "P\t\t/d"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(treeDifferences("d"), "");
    EXPECT_EQ(treeDifferences("e"), "");
}

TEST_F(ChangeListProcessorTest, BarriersWaitForTheQueuedWorkAndAStopSkipsTheWaitingEntry)
{
    ASSERT_EQ(shell("printf 1 > src/a && printf 2 > src/b && printf 3 > src/c"), 0);
    // The star switches on waiting before every entry. The barrier ahead of c asks for a wait that
    // is due anyway, so three waits are logged and not four.
    writeList(listOf({"*\t\t", "C\t\t/a", "C\t\t/b", "=\t\t", "C\t\t/c"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(logCount("Waiting for WorkItems to complete before processing entry"), 3u) << log.text();
    EXPECT_TRUE(logHas("Waiting on every entry is now: true"));
    EXPECT_EQ(hostContent("dst/c"), "3");

    // Nobody runs the queued items: the wait before b lasts until the stop.
    ASSERT_EQ(shell("rm dst/*"), 0);
    writeList(listOf({"C\t\t/a", "*\t\t", "C\t\t/b", "C\t\t/c"}));
    log.clear();
    auto processor = makeProcessor();
    // The run goes on a second thread because it blocks at b: the items of a are queued but never
    // executed.
    auto run = std::async(std::launch::async, [&] { return processor->run(); });
    // Waits until the log shows the processor at the barrier, for at most 6000 rounds of 10 ms,
    // which is a minute. A stop sent earlier could end the run before it ever waited.
    for (int i = 0; i < 6000 && !logHas("before processing entry 2"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(logHas("before processing entry 2"));
    processor->requestStop();
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(queue->size(), 3u) << "only a's items";
    EXPECT_FALSE(logHas("ChangeList: New file C:\\data\\src\\b"));
}

TEST_F(ChangeListProcessorTest, FilesThatFailedLastTimeAreRetriedAndTheirGoneDeletesAndRenamesIgnored)
{
    ASSERT_EQ(shell("mkdir -p src/d dst/d dst/.talvoro && printf r > src/retried && printf n > src/d/renamed"), 0);
    {
        // As the ignored-error log writes them: escaped paths below the source root.
        std::ofstream out(hostFile("failures"), std::ios::binary);
        // The file holds each backslash doubled, so the third record names \d\old. A record has
        // three fields separated by tabs.
        out << "\\\\retried\tfile\tx\n\\\\gone\tfile\tx\n\\\\d\\\\old\tfile\tx\n";
    }
    ASSERT_EQ(shell("gzip -c failures > dst/.talvoro/ignored_errors.gz"), 0);
    // Neither gone nor d/old reached the target last time, so their absence there is no error. The
    // rename falls back to copying d/renamed from the source.
    writeList(listOf({"D\t\t/gone", "R\t/d/old\t/d/renamed"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_TRUE(logHas("Ignoring delete failure on /gone because it was not copied during the last backup"));
    EXPECT_TRUE(logHas("Ignoring rename failure on /d/old because it was not copied during the last backup"));
    EXPECT_TRUE(logHas("Retrying any files that failed on the previous backup"));
    // The delete and the rename have each settled one of the three failed files, which leaves one
    // to retry.
    EXPECT_EQ(logCount("which failed on the previous backup"), 1u) << "only retried is left to retry";
    EXPECT_EQ(hostContent("dst/retried"), "r");
    EXPECT_EQ(hostContent("dst/d/renamed"), "n");

    // This record has two fields where three are required, and the run ends with 59 instead of
    // passing over it.
    ASSERT_EQ(shell("printf 'x\\ty\\n' | gzip > dst/.talvoro/ignored_errors.gz"), 0);
    EXPECT_EQ(runCopy(), 59) << "a malformed record";
}

TEST_F(ChangeListProcessorTest, AFileThatFailedLastTimeIsRetriedBelowTheRootPath)
{
    // The failed list names files below the source root; the change list names them below the root path.
    useList("vol1/share");
    ASSERT_EQ(shell("mkdir -p src/d dst/d dst/.talvoro && printf r > src/d/retried"), 0);
    // The stream is a temporary that closes at the end of this statement, so the record is on disk
    // before gzip reads it.
    std::ofstream(hostFile("failures"), std::ios::binary) << "\\\\d\\\\retried\tfile\tCreateFile:x\n";
    ASSERT_EQ(shell("gzip -c failures > dst/.talvoro/ignored_errors.gz"), 0);
    // The list has no entries at all, so the copy of the file can come only from the retry.
    writeList(listOf({}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_TRUE(logHas("Trying to copy \\d\\retried which failed on the previous backup")) << log.text();
    EXPECT_EQ(hostContent("dst/d/retried"), "r");
}

TEST_F(ChangeListProcessorTest, NewStartPathsAreCreatedAndWalkedAndRemovedOnesDeleted)
{
    // The directory new lies above the added start path and is missing on the target. Its unusual
    // mode of 750 shows whether it was created with the source's metadata or with defaults.
    ASSERT_EQ(shell("mkdir -p src/new/deep/x dst/old/y src/kept && printf f > src/new/deep/x/f && "
                    "chmod 750 src/new && printf o > dst/old/y/o && printf k > src/kept/k"),
              0);
    options->fileSet.addedStartPaths = {L"\\new\\deep"};
    options->fileSet.removedStartPaths = {L"\\old", L"\\never"};
    // The first entry lies in the new start path, whose walk copies everything below it, so it is
    // skipped; the two for kept lie outside it and are handled as usual.
    writeList(listOf({"C\t\t/new/deep/x/f", "C\t\t/kept", "C\t\t/kept/k"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(hostContent("dst/new/deep/x/f"), "f");
    EXPECT_EQ(fs::status(hostFile("dst/new")).permissions(), fs::status(hostFile("src/new")).permissions());
    EXPECT_FALSE(exists("dst/old"));
    // A removed start path that the target does not have is only logged, and the job still
    // succeeds.
    EXPECT_TRUE(logHas("Removed start path C:\\data\\dst\\never does not exist in the backup"));
    EXPECT_TRUE(logHas("Skipping change list entry /new/deep/x/f because it is in a new start path"));
    EXPECT_EQ(hostContent("dst/kept/k"), "k");
}

TEST_F(ChangeListProcessorTest, HolesNewInASparseSourceReachTheTargetThroughEveryEntryThatCopies)
{
    // Each file had 14,000 bytes of data on both sides; the source then got holes in the middle and over its last,
    // partial block.
    ASSERT_EQ(shell("mkdir -p src dst && for f in m c r; do head -c 14000 /dev/urandom > src/$f; done && "
                    "cp src/m dst/m && cp src/c dst/c && cp src/r dst/old && "
                    "for f in m c r; do fallocate -p -o 4096 -l 4096 src/$f && fallocate -p -o 12288 -l 4096 src/$f; "
                    "done"),
              0);
    // Each file is reached by another kind of entry: a content change, a create over a file that
    // already exists, and a rename with changed content.
    writeList(listOf({"M\t\t/m", "C\t\t/c", "R\t/old\t/r"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    for (const char* name : {"m", "c", "r"}) {
        SCOPED_TRACE(name);
        // The target still held random bytes where the source now has holes. A copy that merely
        // skipped the holes would leave those old bytes in place.
        EXPECT_EQ(shell(std::string("cmp src/") + name + " dst/" + name), 0) << "every byte, the holes' zeros too";
    }
    // A walk afterwards finds nothing left to do.
    int32_t result = -1;
    // Without a change list the copy walks the source. Zero items made means that the walk sees
    // the files as already equal, in metadata as well as in content.
    options->changeListFile.clear();
    EXPECT_EQ(itemsMadeByCopy(result), 0u) << log.text();
    EXPECT_EQ(result, 0);
}

// Entries made, renamed and removed in the root move its times after any entry could put them right: the root takes
// the source root's owner, mode, ACL, attributes and times once they are done.
TEST_F(ChangeListProcessorTest, TheTargetRootTakesTheSourceRootsMetadataOnceTheEntriesAreDone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the source root another owner";
    // The time is set last on the source root, because creating files in it would move it again.
    // The stale attribute exists only on the target root and has to disappear.
    ASSERT_EQ(shell("mkdir -p src dst/.talvoro && printf n > src/new && printf r > src/renamed && printf o > dst/old && "
                    "printf r > dst/before && chown 1234:2345 src && chmod 0750 src && setfacl -m u:4321:rwx src && "
                    "setfattr -n user.root -v mark src && touch -d '2003-04-05 06:07:08' src && "
                    "setfattr -n user.stale -v x dst"),
              0);
    // A create, a rename and a delete directly in the root each change the target root's
    // modification time, so its metadata must be applied after them.
    writeList(listOf({"C\t\t/new", "R\t/before\t/renamed", "D\t\t/old"}));
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(rootDifferences(), "");
}

TEST_F(ChangeListProcessorTest, EntriesThatLeadThroughALinkOfEitherTreeAreRefused)
{
    // dst/way is a link to a folder outside both roots; src/back a link from the source into that folder too.
    ASSERT_EQ(shell("mkdir -p outside src/d dst/d && printf precious > outside/victim && printf new > outside/new && "
                    "ln -s ../outside dst/way && ln -s ../outside src/back && printf x > src/d/f && "
                    "ln -s ../../outside dst/d/deeper"),
              0);
    // The first four are refused: two deletes through target links, one at the root and one a
    // level lower, a create that reads through a source link, and a create that would write
    // through a target link. The last touches no link.
    writeList(listOf({"D\t\t/way/victim", "D\t\t/d/deeper/victim", "C\t\t/back/new", "C\t\t/way/new", "C\t\t/d/f"}));
    // Refusing an entry is logged but does not fail the job, so the result is still 0.
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(hostContent("outside/victim"), "precious") << "nothing outside the roots was deleted";
    EXPECT_FALSE(exists("dst/back/new"));
    EXPECT_EQ(hostContent("dst/d/f"), "x") << "the plain entry is copied";
    EXPECT_EQ(logCount("ChangeList: Refusing "), 4u) << log.text();
    EXPECT_TRUE(logHas("ChangeList: Refusing /way/victim: it lies below ")) << log.text();
    EXPECT_TRUE(logHas("dst\\way, a link or mount point")) << log.text();
}

TEST_F(ChangeListProcessorTest, ANamedPipeIsMadeAndNeverOpened)
{
    ASSERT_EQ(shell("mkdir -p src dst && mkfifo src/p src/q && printf file > dst/q"), 0);
    // The target has nothing named p, but q is a plain file there, which has to be replaced by a
    // pipe although the entry only speaks of changed content.
    writeList(listOf({"C\t\t/p", "M\t\t/q"}));
    // The time limit turns a blocked open into a failed test instead of a test run that hangs.
    EXPECT_EQ(runCopyWithin(60), 0) << "opening a pipe nobody writes into would wait for ever";
    EXPECT_EQ(shell("test -p dst/p && test -p dst/q"), 0);
}

// A socket has nothing a copy could carry, whichever entry names it: each is left out, named and counted, and the
// job goes on.
TEST_F(ChangeListProcessorTest, ASocketIsLeftOutNamedAndCountedWhateverTheEntrySays)
{
    // Binding a socket leaves its name in the directory after the process has ended, so the four
    // sockets are still there when the copy runs.
    ASSERT_EQ(shell("mkdir -p src dst && printf x > src/f && python3 -c \"import socket\n"
                    "for name in ('made', 'changed', 'touched', 'moved'): socket.socket(socket.AF_UNIX).bind('src/' + "
                    "name)\""),
              0);
    struct Case {
        const char* line;
        const char* name;
    } cases[] = {
        {"C\t\t/made", "made"},
        {"M\t\t/changed", "changed"},
        {"P\t\t/touched", "touched"},
        // A socket is never on the target: its old name neither.
        {"R\t/gone\t/moved", "moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(shell("rm -rf dst && mkdir dst"), 0);
        freshOptions();
        useList();
        // The plain file comes after the socket in the list, so its arrival shows that the job
        // went on past the entry left out.
        writeList(listOf({c.line, "C\t\t/f"}));
        log.clear();
        EXPECT_EQ(runCopy(), 0) << log.text();
        EXPECT_FALSE(exists(std::string("dst/") + c.name));
        // The line names the socket relative to the root and must appear exactly once, so that a
        // skipped file is neither lost nor counted twice.
        EXPECT_EQ(count(std::string("SkippedFile: ") + c.name + "\tThe copy cannot carry a socket"), 1u) << log.text();
        EXPECT_EQ(statistics->skippedFiles.load(), 1u);
        EXPECT_EQ(hostContent("dst/f"), "x");
    }
}

} // namespace
