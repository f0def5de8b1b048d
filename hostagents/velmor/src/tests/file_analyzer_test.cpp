/*
 * Checks which work items the analysis of a source and target file yields, and what those items
 * leave on disk. A test usually makes a file under s, copies it to t, alters one side, analyses
 * the pair again and compares the item kinds, the reported change and the log. It then runs the
 * items one after another on the test's own thread, so a test can stop between two of them and
 * alter a file at that exact point. Paths have two forms: the analyzer gets C:\data paths, while
 * direct system calls go through hostFile.
 */
#include "hostagents/velmor/src/file_analyzer.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/page_cache.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/chain_work_item.h"
#include "hostagents/velmor/src/copy_blocks_work_item.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/hardlink_map.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/testing/copy_test_fixture.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/zurozira/core/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::testing::cachedPages;
using platform::testing::dropCachedPages;

// The short class names of the items, in list order.
std::vector<std::string> kinds(const WorkItemList& items)
{
    // kindName gives text such as "class VerifyAnalyzerWorkItem"; the six characters cut off are
    // "class ".
    std::vector<std::string> names;
    for (const auto& item : items)
        names.push_back(item->kindName().substr(6));
    return names;
}

// Prepares the folders s and t and the options that name them as roots. The hard link map is
// reached through static calls and is not part of the fixture, so it is discarded for each test;
// links noted by an earlier test could otherwise affect a later one.
class FileAnalyzerTest : public CopyTestFixture {
protected:
    void SetUp() override
    {
        CopyTestFixture::SetUp();
        fs::create_directories(hostFile("s"));
        fs::create_directories(hostFile("t"));
        // One GiB is far above the size of any file made here, so a file gets a single copy item
        // unless a test lowers the limit.
        options->minSplitSize = uint64_t(1) << 30;
        options->fileSet.sourceRoot = L"C:\\data\\s";
        options->fileSet.targetRoot = L"C:\\data\\t";
        HardlinkMap::discard();
    }

    EntryResult analyze(const std::string& name, WorkItemList& items, int32_t& change, uint32_t flags = 0)
    {
        // Both metadata objects are new for each call, so nothing read by an earlier analysis can
        // reach a later one through them.
        FileMetadata source;
        FileMetadata target;
        return FileAnalyzer::analyze(items, L"C:\\data\\s\\" + platform::fromUtf8(name),
                                     L"C:\\data\\t\\" + platform::fromUtf8(name), source, target, change, flags);
    }

    // Runs the items in list order (each list is in an order its dependencies allow) and lets them go.
    static void runAll(WorkItemList& items)
    {
        // Nothing here looks at dependencies: the list order alone makes a file exist before its
        // blocks are written. An exception from an item leaves the loop, and the list then stays
        // filled.
        for (auto& item : items)
            item->execute();
        items.clear();
    }

    // Copies s\<name> to t\<name> as a first run would.
    void copyOnce(const std::string& name)
    {
        WorkItemList items;
        int32_t change = NoChange;
        // Both 0 and -1 mean that the analysis succeeded; the failure codes expected in these
        // tests are positive. A failed ASSERT in a helper returns from the helper only, so the
        // calling test goes on.
        ASSERT_LE(analyze(name, items, change, AnalyzeTargetAbsent).code, 0);
        runAll(items);
    }
};

TEST_F(FileAnalyzerTest, ATypeChangeDeletesTheTargetThenCreatesTheWholeChain)
{
    makeFile("s\\f", "source");
    // The target is a folder that is not empty, so the delete item has to remove a whole tree
    // before a file can take the name.
    fs::create_directories(hostFile("t\\f\\inner"));
    WorkItemList items;
    int32_t change = NoChange;
    EntryResult result = analyze("f", items, change);
    EXPECT_EQ(result.code, -1);
    // A replaced target counts as changed content. An absent one is reported as TargetCreated, as
    // the chunk test below expects.
    EXPECT_EQ(change, ContentChanged);
    // The file is new on the target, copied whole: it is verified only when every copy is.
    EXPECT_EQ(kinds(items), (std::vector<std::string>{"DeleteWorkItem", "CreateFileWorkItem", "CopyBlocksWorkItem",
                                                      "UpdateMetadataWorkItem"}));
    // Each item depends on exactly the one before it, so delete, create, copy and metadata cannot
    // overtake one another even when several threads take items from a queue.
    for (size_t i = 1; i < items.size(); ++i)
        EXPECT_EQ(velmor_testing::dependencyList(*items[i]), std::vector<uint64_t>{items[i - 1]->getId()}) << i;
    EXPECT_TRUE(logHas("FileAnalyzer: type or major attribute changed, delete C:\\data\\t\\f"));
    EXPECT_TRUE(logHas("FileAnalyzer: copy file C:\\data\\s\\f [existence]"));
    runAll(items);
    EXPECT_EQ(hostContent("t\\f"), "source");

    // With verify on, two items come between the copy and the metadata. There is no delete item
    // this time, because the target has been removed by hand.
    options->verify = true;
    fs::remove_all(hostFile("t\\f"));
    EXPECT_EQ(analyze("f", items, change, AnalyzeTargetAbsent).code, -1);
    EXPECT_EQ(kinds(items),
              (std::vector<std::string>{"CreateFileWorkItem", "CopyBlocksWorkItem", "VerifyBlocksWorkItem",
                                        "VerifyAnalyzerWorkItem", "UpdateMetadataWorkItem"}));
    runAll(items);
    EXPECT_EQ(hostContent("t\\f"), "source");
}

// A file new on the target, copied with --verify, is read back whole: a target that does not hold what the source
// does once its bytes are written ends the job with the verification's code.
TEST_F(FileAnalyzerTest, AFileNewOnTheTargetThatDiffersFromItsSourceFailsItsVerification)
{
    options->verify = true;
    makeFile("s\\f", std::string(20000, 's'));
    WorkItemList items;
    int32_t change = NoChange;
    ASSERT_EQ(analyze("f", items, change, AnalyzeTargetAbsent).code, -1);
    ASSERT_EQ(kinds(items),
              (std::vector<std::string>{"CreateFileWorkItem", "CopyBlocksWorkItem", "VerifyBlocksWorkItem",
                                        "VerifyAnalyzerWorkItem", "UpdateMetadataWorkItem"}));
    // Only the create and copy items run here, so the file can be altered before the verification
    // reads it.
    items[0]->execute();
    items[1]->execute();
    ASSERT_EQ(hostContent("t\\f"), std::string(20000, 's'));
    // What another writer put in its place after the copy: the same size, one byte other.
    {
        std::string changed(20000, 's');
        changed[12345] = 'x';
        // Opening with in and out together keeps the file from being truncated, so it is
        // overwritten in place. The temporary stream is closed at the end of the statement, which
        // puts the bytes in the file before the next item reads it.
        std::ofstream(hostFile("t\\f"), std::ios::binary | std::ios::in | std::ios::out) << changed;
    }
    // It stays 0 when neither item throws, so a verification that misses the changed byte fails
    // the check below.
    int32_t exitCode = 0;
    try {
        items[2]->execute();
        items[3]->execute();
    } catch (const ShutdownException& e) {
        exitCode = e.exitCode();
    }
    EXPECT_EQ(exitCode, 40) << log.text();
}

TEST_F(FileAnalyzerTest, AnUnchangedCopyQueuesNothingAndAnOwnerChangeOnlyUpdatesMetadata)
{
    makeFile("s\\f", std::string(5000, 'x'));
    copyOnce("f");
    WorkItemList items;
    // The value -7 makes sure that the NoChange seen afterwards was written by the analysis and
    // not left over from here.
    int32_t change = -7;
    EXPECT_EQ(analyze("f", items, change).code, 0);
    EXPECT_TRUE(items.empty()) << ::testing::PrintToString(kinds(items));
    EXPECT_EQ(change, NoChange);

    // Giving a file to another owner needs root, and the check for uid 0 at the end likewise
    // relies on the source having been made by root.
    ASSERT_EQ(::chown(hostFile("t\\f").c_str(), 4321, 4321), 0);
    uint64_t examined = statistics->examinedBytes.load();
    EXPECT_EQ(analyze("f", items, change).code, 0);
    EXPECT_EQ(kinds(items), std::vector<std::string>{"UpdateMetadataWorkItem"});
    EXPECT_EQ(change, MetadataChanged);
    // The counter also holds what earlier analyses added, so only the difference is compared. The
    // file counts with its full 5000 bytes although just its metadata is updated.
    EXPECT_EQ(statistics->examinedBytes.load() - examined, 5000u);
    EXPECT_EQ(statistics->fileMetadataReasons[SecurityChange].load(), 1u);
    EXPECT_TRUE(logHas("FileAnalyzer: update metadata file C:\\data\\s\\f [" +
                       std::string(metadataChangeName(SecurityChange)) + "]"));
    runAll(items);
    struct stat st {};
    ASSERT_EQ(::stat(hostFile("t\\f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FileAnalyzerTest, ARerunFindsEveryChangeWhetherTheListingsShowItOrOnlyTheOpenFilesDo)
{
    // An ACL that keeps the mode bits as they were (its mask is the group's bits): only the xattr tells.
    const uint8_t acl[] = {2, 0, 0, 0,                                  // version
                           1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,          // owner rw
                           2, 0, 4, 0, 0xfe, 0xff, 0, 0,                // user 65534 r
                           4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,          // group r
                           0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,       // mask r
                           0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};      // other r
    // Each change is made to a freshly copied pair and returns 0 on success, as the system calls
    // do. The kind is what the next analysis must report.
    struct Case {
        const char* what;
        std::function<int()> change; // 0 when done
        int32_t kind;
    } const cases[] = {
        {"nothing", [] { return 0; }, NoChange},
        {"target mode", [&] { return ::chmod(hostFile("t\\f").c_str(), 0600); }, MetadataChanged},
        {"target owner", [&] { return ::chown(hostFile("t\\f").c_str(), 4321, 4321); }, MetadataChanged},
        {"target ACL",
         [&] { return ::setxattr(hostFile("t\\f").c_str(), "system.posix_acl_access", acl, sizeof acl, 0); },
         MetadataChanged},
        {"source extended attribute",
         [&] { return ::setxattr(hostFile("s\\f").c_str(), "user.note", "n", 1, 0); }, MetadataChanged},
        {"source creation time",
         [&] {
             const uint8_t created[8] = {0, 0, 0, 0, 0, 0, 0, 1};
             return ::setxattr(hostFile("s\\f").c_str(), "user.zurozira.creation_time", created, 8, 0);
         },
         MetadataChanged},
        {"source write time, same size",
         [&] {
             // UTIME_OMIT leaves the access time alone. The write time is put a minute ahead, so
             // it is sure to differ from the one copied to the target however fast the test runs.
             struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
             return ::utimensat(AT_FDCWD, hostFile("s\\f").c_str(), later, 0);
         },
         ContentChanged},
        {"a second name of the target", [&] { return ::link(hostFile("t\\f").c_str(), hostFile("t\\g").c_str()); },
         NoChange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // copyOnce tells the analysis that the target is absent, so the one left by the previous
        // case has to go first. Removing a name that does not exist is not an error for
        // fs::remove.
        fs::remove(hostFile("t\\f"));
        // Only the last case makes this name; link would fail if it were already there.
        fs::remove(hostFile("t\\g"));
        // The mode is set explicitly because the umask could give another one. 0644 also agrees
        // with the ACL above, whose owner, mask and other entries are 6, 4 and 4, so that case
        // leaves the mode bits equal.
        makeFile("s\\f", std::string(3000, 'x'));
        ::chmod(hostFile("s\\f").c_str(), 0644);
        copyOnce("f");
        ASSERT_EQ(c.change(), 0) << std::strerror(errno);
        WorkItemList items;
        int32_t change = -7;
        ASSERT_EQ(analyze("f", items, change).code, 0);
        EXPECT_EQ(change, c.kind);
        // Items are queued exactly when a change is reported; either one without the other is an
        // error.
        EXPECT_EQ(items.empty(), c.kind == NoChange) << ::testing::PrintToString(kinds(items));
        runAll(items);
        if (c.kind != NoChange) {
            // What the items put right, the next look finds equal.
            ASSERT_EQ(analyze("f", items, change).code, 0);
            EXPECT_EQ(change, NoChange);
            EXPECT_TRUE(items.empty()) << ::testing::PrintToString(kinds(items));
        }
        // Extended attributes stay with a file when it is only rewritten, so the source is removed
        // to keep one case's attributes out of the next.
        fs::remove(hostFile("s\\f"));
    }
}

TEST_F(FileAnalyzerTest, FilesFromTheMinimumSplitSizeOnAreCopiedInChunks)
{
    // The ranges are offset and length. 8191 bytes lie one below the limit and stay in one piece;
    // 8200 bytes in chunks of 3000 give 3000, 3000 and a last chunk of 2200.
    struct Case {
        uint64_t chunkSize;
        size_t fileSize;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        bool chunked;
    } const cases[] = {
        {4096, 8191, {{0, 8191}}, false},
        {4096, 8192, {{0, 4096}, {4096, 4096}}, true},
        {3000, 8200, {{0, 3000}, {3000, 3000}, {6000, 2200}}, true},
        // A chunk size of 0 is refused with the options; the loop still ends.
        {0, 8192, {}, true},
    };
    options->minSplitSize = 8192;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        options->chunkSize = c.chunkSize;
        makeFile("s\\big", patternBytes(c.fileSize, static_cast<unsigned>(c.fileSize)));
        fs::remove(hostFile("t\\big"));
        WorkItemList items;
        int32_t change = NoChange;
        ASSERT_EQ(analyze("big", items, change, AnalyzeTargetAbsent).code, -1);
        EXPECT_EQ(change, TargetCreated);
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // The first item creates the target file, and each copy must wait for it whatever the
        // order among the copies.
        const uint64_t createId = items.front()->getId();
        for (const auto& item : items) {
            if (auto copy = std::dynamic_pointer_cast<CopyBlocksWorkItem>(item)) {
                ranges.emplace_back(copy->offset(), copy->length());
                EXPECT_TRUE(copy->dependsOn(createId));
            }
        }
        // With a chunk size of 0 the 8192 bytes give 8192 ranges: the loop moves on by some amount
        // each time and so comes to an end.
        if (c.chunkSize != 0)
            EXPECT_EQ(ranges, c.ranges);
        else
            EXPECT_EQ(ranges.size(), c.fileSize);
        // The file's items share this counter. Before anything runs it must equal the number of
        // copy items, here 1, 2, 3 or 8192.
        EXPECT_EQ(items.front()->getData()->pendingCopyItems.load(), static_cast<int32_t>(ranges.size()));
        if (c.chunked) {
            // The verify analyzer waits for every chunk's copy and verify.
            const auto& analyzer = items[items.size() - 2];
            EXPECT_EQ(analyzer->kindName(), "class VerifyAnalyzerWorkItem");
            EXPECT_EQ(analyzer->dependencies().size(), 2 * ranges.size());
        }
        // The list for chunk size 0 is only analysed and not run.
        if (c.chunkSize != 0) {
            runAll(items);
            EXPECT_EQ(hostContent("t\\big"), hostContent("s\\big"));
        }
    }
}

TEST_F(FileAnalyzerTest, ASecondHardLinkWaitsForTheFirstLinksMetadataAndAnIntactPairQueuesNothing)
{
    makeFile("s\\a", "linked");
    ASSERT_EQ(::link(hostFile("s\\a").c_str(), hostFile("s\\b").c_str()), 0);
    WorkItemList first;
    WorkItemList second;
    int32_t change = NoChange;
    ASSERT_EQ(analyze("a", first, change, AnalyzeTargetAbsent).code, -1);
    ASSERT_EQ(analyze("b", second, change, AnalyzeTargetAbsent).code, -1);
    // The second name needs no copy of its own, just a link to the target file that the first
    // name's items make.
    ASSERT_EQ(kinds(second), std::vector<std::string>{"HardlinkWorkItem"});
    EXPECT_EQ(first.back()->kindName(), "class UpdateMetadataWorkItem");
    // Waiting for the last item of the first list means that the link is made to a finished file,
    // with its metadata in place.
    EXPECT_TRUE(second.front()->dependsOn(first.back()->getId()));
    runAll(first);
    runAll(second);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat(hostFile("t\\a").c_str(), &a), 0);
    ASSERT_EQ(::stat(hostFile("t\\b").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    // With the map discarded, the second pass starts like a new run and must recognise the pair
    // from what is on disk.
    HardlinkMap::discard();
    EXPECT_EQ(analyze("a", first, change).code, 0);
    EXPECT_EQ(analyze("b", second, change).code, 0);
    EXPECT_TRUE(first.empty()) << ::testing::PrintToString(kinds(first));
    EXPECT_TRUE(second.empty()) << ::testing::PrintToString(kinds(second));
}

TEST_F(FileAnalyzerTest, AFileOpenForWriteIsCopiedEvenWhenNothingChanged)
{
    makeFile("s\\open", "data");
    copyOnce("open");
    // The list of open files is keyed by the source path, written as the analysis gets it.
    options->fileSet.addOpenFile(L"C:\\data\\s\\open");
    WorkItemList items;
    int32_t change = NoChange;
    EXPECT_EQ(analyze("open", items, change).code, 0);
    EXPECT_EQ(change, ContentChanged);
    EXPECT_EQ(items.front()->kindName(), "class CreateFileWorkItem");
    EXPECT_TRUE(logHas("FileAnalyzer: copy file C:\\data\\s\\open [open for write]"));
    options->ignoreOpenFiles = true;
    // The list still holds the items of the analysis before, so finding it empty also shows that
    // an analysis replaces the list and does not append to it.
    EXPECT_EQ(analyze("open", items, change).code, 0);
    EXPECT_TRUE(items.empty());
}

TEST_F(FileAnalyzerTest, FailuresNameThePathTheCodeAndTheOperation)
{
    makeFile("s\\f", "x");
    // Of another size: two listings that agree in everything would not need the target opened.
    makeFile("t\\f", "yy");
    WorkItemList items;
    int32_t change = NoChange;
    // Nothing was made under this name, so the very first look at the source fails and the result
    // names the source path.
    EntryResult missing = analyze("gone", items, change);
    EXPECT_EQ(missing.code, 28);
    EXPECT_EQ(missing.path, "C:\\data\\s\\gone");
    EXPECT_EQ(missing.description, "FindFirstFile:" + SystemError(2).message());

    struct {
        uint32_t error;
        int32_t code;
        std::string operation;
    } const targetOpens[] = {
        {1392, 50, "CreateFile:"},
        {87, 29, "CreateFile:"},
    };
    for (const auto& c : targetOpens) {
        // The target opens after the source and its metadata: the first use of the call that fails for it.
        EntryResult refused;
        // How many opens come before the target's is not fixed here, so the fault moves to a later
        // use until the failure names the target. The limit of 20 ends the loop if that never
        // happens, and the checks below then fail.
        for (unsigned use = 1; use < 20 && refused.path != "C:\\data\\t\\f"; ++use) {
            platform::clearFaults();
            platform::setFault("CreateFile", c.error, use);
            refused = analyze("f", items, change);
        }
        // Faults stay set until cleared and would otherwise reach the next case and later tests.
        platform::clearFaults();
        EXPECT_EQ(refused.code, c.code);
        EXPECT_EQ(refused.path, "C:\\data\\t\\f");
        EXPECT_EQ(refused.description, c.operation + SystemError(static_cast<int32_t>(c.error)).message());
    }
}

TEST_F(FileAnalyzerTest, QueueingAddsEveryDependencyAndAClosedQueueGives46)
{
    makeFile("s\\f", "x");
    WorkQueue queue;
    // The same vector serves as the dependencies and as the list that receives the new ids. The
    // one id put in beforehand is what each queued item must depend on.
    std::vector<uint64_t> ids{InFlightItems::kNoItem};
    FileMetadata source;
    FileMetadata target;
    int32_t change = NoChange;
    EntryResult result = FileAnalyzer::analyzeAndQueue(queue, ids, ids, L"C:\\data\\s\\f", L"C:\\data\\t\\f", source,
                                                       target, change, AnalyzeTargetAbsent);
    EXPECT_EQ(result.code, -1);
    std::shared_ptr<WorkItem> item;
    size_t queued = 0;
    // The size is asked first because the queue is still open, and get is not to be called on an
    // empty one.
    while (queue.size() != 0 && queue.get(item)) {
        EXPECT_TRUE(item->dependsOn(InFlightItems::kNoItem));
        // A file's chained items travel as one.
        auto chain = std::dynamic_pointer_cast<ChainWorkItem>(item);
        // An id is added for each item, also for those inside a chain, so a chain counts with its
        // number of parts.
        queued += chain ? chain->partCount() : 1;
        item.reset();
    }
    EXPECT_EQ(ids.size(), 1 + queued);
    // From here on the queue takes nothing more: the analysis reports code 46 and deleteAndQueue
    // returns false.
    queue.close();
    FileMetadata again;
    FileMetadata againTarget;
    EXPECT_EQ(FileAnalyzer::analyzeAndQueue(queue, {}, ids, L"C:\\data\\s\\f", L"C:\\data\\t\\f", again, againTarget,
                                            change, AnalyzeTargetAbsent)
                  .code,
              46);
    EXPECT_FALSE(FileAnalyzer::deleteAndQueue(queue, ids, L"C:\\data\\t\\f"));
}

TEST_F(FileAnalyzerTest, AFileRewrittenWhileItIsCopiedKeepsTheOldWriteTimeSoTheNextRunCopiesItAgain)
{
    // Both contents have the same length, so the size cannot reveal the rewrite; the write time
    // has to.
    const std::string first(100000, 'a'), second(100000, 'b');
    makeFile("s\\f", "an older content");
    copyOnce("f");
    makeFile("s\\f", first);
    WorkItemList items;
    int32_t change = NoChange;
    ASSERT_EQ(analyze("f", items, change).code, 0);
    ASSERT_EQ(change, ContentChanged);
    // The copy reads the first content; the file is rewritten in place before its metadata is applied.
    size_t i = 0;
    // The loop stops in front of the metadata item and leaves i there, so that the second loop
    // carries on with exactly that item.
    for (; i < items.size() && items[i]->kindName().find("UpdateMetadataWorkItem") == std::string::npos; ++i)
        items[i]->execute();
    makeFile("s\\f", second);
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, hostFile("s\\f").c_str(), later, 0), 0);
    for (; i < items.size(); ++i)
        items[i]->execute();
    items.clear();
    EXPECT_EQ(hostContent("t\\f"), first);
    // With equal sizes and equal write times the next run would take the pair for unchanged, and
    // the old content would stay on the target.
    EXPECT_NE(fs::last_write_time(hostFile("t\\f")), fs::last_write_time(hostFile("s\\f")))
        << "the old content must not carry the new write time";
    EXPECT_TRUE(logHas("Warning: file C:\\data\\s\\f changed during backup")) << log.text();

    // The next run sees the change and copies the file again, every byte.
    ASSERT_EQ(analyze("f", items, change).code, 0);
    EXPECT_EQ(change, ContentChanged);
    runAll(items);
    EXPECT_EQ(hostContent("t\\f"), second);
    EXPECT_EQ(fs::last_write_time(hostFile("t\\f")), fs::last_write_time(hostFile("s\\f")));
}

// Nothing of an empty file is read after its analysis: the target is the file as analysed, and a change made before
// its metadata is applied is copied by the next run.
TEST_F(FileAnalyzerTest, AnEmptyFileWrittenBeforeItsMetadataIsAppliedIsCopiedAsAnalysedThenAgain)
{
    makeFile("s\\f", "");
    // The three write times, a minute back, now and a minute ahead, are far enough apart to be
    // told from one another.
    struct timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, hostFile("s\\f").c_str(), earlier, 0), 0);
    WorkItemList items;
    int32_t change = NoChange;
    ASSERT_EQ(analyze("f", items, change).code, 0);
    size_t i = 0;
    for (; i < items.size() && items[i]->kindName().find("UpdateMetadataWorkItem") == std::string::npos; ++i)
        items[i]->execute();
    // Without a metadata item the first loop would run to the end, and the rewrite below would
    // come too late to test anything.
    ASSERT_LT(i, items.size());
    // Taken before the rewrite, as this is the time the target has to carry afterwards.
    const auto analysedTime = fs::last_write_time(hostFile("s\\f"));
    makeFile("s\\f", "written after the analysis");
    struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, hostFile("s\\f").c_str(), later, 0), 0);
    for (; i < items.size(); ++i)
        items[i]->execute();
    items.clear();
    EXPECT_EQ(hostContent("t\\f"), "");
    // The target is consistent with the moment of analysis, empty and with the old time, and
    // differs from the source now. That difference is what makes the next run copy the file.
    EXPECT_EQ(fs::last_write_time(hostFile("t\\f")), analysedTime);

    ASSERT_EQ(analyze("f", items, change).code, 0);
    EXPECT_EQ(change, ContentChanged);
    runAll(items);
    EXPECT_EQ(hostContent("t\\f"), "written after the analysis");
    EXPECT_EQ(fs::last_write_time(hostFile("t\\f")), fs::last_write_time(hostFile("s\\f")));
}

// An unchanged file is only compared: neither its analysis nor the update of the target's metadata asks the disk
// for the source's data, which a nightly rerun would otherwise read whole for every file it opens.
TEST_F(FileAnalyzerTest, ComparingAnUnchangedSourceReadsNoneOfItsData)
{
    makeFile("s\\f", patternBytes(200 * 1024, 3));
    copyOnce("f");
    const std::string source = hostFile("s\\f");
    // The copy has just read the source and filled the cache, so its pages are dropped first.
    // Where they cannot be dropped, a count of 0 would be impossible and the test is skipped.
    if (!dropCachedPages(source) || cachedPages(source) != 0)
        GTEST_SKIP() << "the file system here keeps " << source << " in the page cache";

    WorkItemList items;
    int32_t change = -7;
    ASSERT_EQ(analyze("f", items, change).code, 0);
    EXPECT_EQ(change, NoChange);
    // Reading the data would normally leave pages in the cache, so a count of 0 shows that the
    // comparison used metadata alone.
    EXPECT_EQ(cachedPages(source), 0);

    ASSERT_EQ(::chown(hostFile("t\\f").c_str(), 4321, 4321), 0);
    ASSERT_EQ(analyze("f", items, change).code, 0);
    ASSERT_EQ(kinds(items), std::vector<std::string>{"UpdateMetadataWorkItem"});
    runAll(items);
    // Counted again after the metadata item has run, since that item opens the source too. The
    // content check at the end reads just the target.
    EXPECT_EQ(cachedPages(source), 0);
    struct stat st {};
    ASSERT_EQ(::stat(hostFile("t\\f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(hostContent("t\\f"), patternBytes(200 * 1024, 3));
}

} // namespace
