/*
 * Drives a file list processor over a small tree made on the host, with the files to copy named in
 * the options' file set. Two of the tests run the whole copy and look at the target, the log and
 * the statistics. One runs the processor alone, and the last does both, reading the queued items
 * to check their order and dependencies. The disk parent table is one instance shared by the whole
 * process, so it is cleared around each test. Files have to be specified before a run, as the
 * processor works from that set.
 */
#include "hostagents/velmor/src/file_list_processor.h"

#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/testing/walk_test_fixture.h"
#include "hostagents/velmor/src/testing/work_item_testing.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Clears the shared disk table on both sides of a test: before it, so that entries of another test
// cannot add parents here, and after it, so that entries added here do not outlive the test.
class FileListProcessorTest : public WalkTestFixture {
protected:
    void SetUp() override
    {
        WalkTestFixture::SetUp();
        Rct::instance()->clear();
    }
    void TearDown() override
    {
        Rct::instance()->clear();
        WalkTestFixture::TearDown();
    }

    // Takes paths relative to the source root, with backslashes: "a\f2" is added as
    // C:\data\src\a\f2. Calls add to the set and do not replace what it holds.
    void specify(const std::vector<std::wstring>& files)
    {
        for (const std::wstring& file : files)
            options->fileSet.addSpecifiedFile(L"C:\\data\\src\\" + file);
    }
    // The link itself is looked at, not what it points to, so a dangling link still counts as
    // present.
    bool exists(const std::string& name) { return fs::exists(fs::symlink_status(hostFile(name))); }

    struct Queued {
        std::string kind;
        std::wstring path; // the source path relative to the source root
        uint64_t id;
        std::vector<uint64_t> dependencies; // ascending
    };
    // The processor alone on the test's thread; then every queued item in the order the workers would take them,
    // each let go before the next is taken.
    std::vector<Queued> runWithoutWorkers(int32_t& result)
    {
        queue = std::make_shared<WorkQueue>();
        FileListProcessor processor(options->sourcePath, options->targetPath, queue);
        result = processor.run();
        // Closed before it is drained: this one thread is both producer and consumer, and the loop
        // below ends when get returns false. The processor has returned by then, so no item can
        // still arrive.
        queue->close();
        std::vector<Queued> out;
        for (std::shared_ptr<WorkItem> item; queue->get(item); item.reset()) {
            // An item without data gets an empty path, so it still takes its place in the list and
            // keeps the positions true.
            std::wstring path = item->getData() ? item->getData()->sourcePath : L"";
            const std::wstring root = L"\\\\?\\C:\\data\\src\\";
            // Cuts the long-path form of the source root: \\?\C:\data\src\a\b becomes a\b. The
            // root itself has no trailing separator, does not match and stays in full.
            if (path.compare(0, root.size(), root) == 0)
                path = path.substr(root.size());
            out.push_back({item->kindName(), path, item->getId(), velmor_testing::dependencyList(*item)});
        }
        return out;
    }
    // The position of the first item of that kind and path; -1 when there is none.
    static int find(const std::vector<Queued>& items, const char* kind, const std::wstring& path)
    {
        for (size_t i = 0; i < items.size(); ++i) {
            // Kind names carry the prefix "class ", so callers pass the bare type name.
            if (items[i].kind == std::string("class ") + kind && items[i].path == path)
                return static_cast<int>(i);
        }
        return -1;
    }
    static bool dependsOn(const Queued& item, uint64_t id)
    {
        // A binary search, which relies on the list being in ascending order.
        return std::binary_search(item.dependencies.begin(), item.dependencies.end(), id);
    }
};

TEST_F(FileListProcessorTest, TheCleanupKeepsTheFilesAndTheWayToThemAndDeletesTheRest)
{
    // The single quotes keep the shell from expanding $RECYCLE in the folder name. dst/a/f2 starts
    // longer than its source, 11 bytes against 3, so the copy has to shorten it as well as
    // overwrite it.
    ASSERT_EQ(shell("mkdir -p src/a/b dst/a/b/junkdir/deeper dst/other/x dst/.talvoro dst/recycler "
                    "'dst/System Volume Information' 'dst/$RECYCLE.BIN' dst/a/.talvoro && "
                    "printf one > src/a/b/f1 && printf two > src/a/f2 && printf 'two and ten' > dst/a/f2 && "
                    "printf j > dst/a/junk && printf j > dst/a/b/junkdir/deeper/j && printf j > dst/other/x/j && "
                    "printf t > dst/.talvoro/state && printf t > dst/a/.talvoro/t && printf r > dst/top"),
              0);
    specify({L"a\\b\\f1", L"a\\f2"});
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_TRUE(logHas("Truncated \\\\?\\C:\\data\\dst\\a\\f2 to 3 bytes")) << log.text();
    EXPECT_EQ(hostContent("dst/a/b/f1"), "one");
    EXPECT_EQ(hostContent("dst/a/f2"), "two");
    // The .talvoro folder inside dst/a goes, while the one directly under the target root is kept
    // below: the name protects a folder at the root, not at a deeper level.
    for (const char* gone : {"dst/a/junk", "dst/a/b/junkdir", "dst/other", "dst/a/.talvoro", "dst/top"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const char* kept : {"dst/.talvoro/state", "dst/recycler", "dst/System Volume Information", "dst/$RECYCLE.BIN"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_TRUE(logHas("Found a directory to delete: \\\\?\\C:\\data\\dst\\other\n"));
    // Without a closing newline this text would also match a path below the folder, such as
    // other\x\j. The check above ends in a newline and so matches the folder itself.
    EXPECT_FALSE(logHas("Found a file to delete: \\\\?\\C:\\data\\dst\\other")) << "a folder to delete is not listed";
    EXPECT_EQ(treeDifferences("a"), "");

    // A restore leaves the target's other files alone.
    ASSERT_EQ(shell("printf j > dst/a/junk"), 0);
    // The second run differs in this option and in the new junk file, which the first run would
    // have deleted.
    options->restore = true;
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_TRUE(exists("dst/a/junk"));
}

TEST_F(FileListProcessorTest, ASpecifiedSocketIsLeftOutNamedAndCounted)
{
    // Binding leaves the socket's entry in the file system after the python process has ended.
    ASSERT_EQ(shell("mkdir -p src/a && printf one > src/a/f && python3 -c \"import socket; "
                    "socket.socket(socket.AF_UNIX).bind('src/a/sock')\""),
              0);
    // An ordinary file is listed after the socket, to show that the run goes on and still ends
    // with 0.
    specify({L"a\\sock", L"a\\f"});
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_EQ(logCount("SkippedFile: a\\sock\tThe copy cannot carry a socket"), 1u) << log.text();
    EXPECT_EQ(statistics->skippedFiles.load(), 1u);
    EXPECT_FALSE(exists("dst/a/sock"));
    EXPECT_EQ(hostContent("dst/a/f"), "one");
}

TEST_F(FileListProcessorTest, DirectoriesOpenParentsFirstAndCloseChildrenFirst)
{
    ASSERT_EQ(shell("mkdir -p src/a/b && printf 1 > src/a/b/f1 && printf 2 > src/a/f2"), 0);
    specify({L"a\\b\\f1", L"a\\f2"});
    int32_t result = -1;
    std::vector<Queued> items = runWithoutWorkers(result);
    ASSERT_EQ(result, 0) << log.text();
    int openA = find(items, "CreateDirWorkItem", L"a");
    int openB = find(items, "CreateDirWorkItem", L"a\\b");
    int f1 = find(items, "CreateFileWorkItem", L"a\\b\\f1");
    int f2 = find(items, "CreateFileWorkItem", L"a\\f2");
    // These two are assertions because find answers -1 for a missing item and the results are used
    // as indexes next. The second also proves openB valid, as it must exceed openA.
    ASSERT_GE(openA, 0);
    ASSERT_GT(openB, openA);
    EXPECT_EQ(items[openB].dependencies, std::vector<uint64_t>{items[openA].id});
    EXPECT_GT(f1, openB);
    EXPECT_GT(f2, openB);
    // A file waits for each folder above it and not just for its own. The ids are ascending, so
    // a's comes before b's.
    EXPECT_EQ(items[f1].dependencies, (std::vector<uint64_t>{items[openA].id, items[openB].id}));
    // The size is unsigned: with fewer than two items, size() - 2 would wrap around.
    ASSERT_GE(items.size(), 2u);
    // The closing items come last and in reverse: b's metadata, then a's. Writing entries into a
    // folder changes its times, so a folder's metadata has to follow its contents.
    const Queued& closeB = items[items.size() - 2];
    const Queued& closeA = items.back();
    EXPECT_EQ(closeB.kind, "class UpdateMetadataWorkItem");
    EXPECT_EQ(closeB.path, L"a\\b");
    EXPECT_EQ(closeA.path, L"a");
    EXPECT_TRUE(dependsOn(closeA, closeB.id));
    EXPECT_TRUE(logHas("Processed source entry \\a\\b\\f1"));
}

TEST_F(FileListProcessorTest, ADifferencingDiskFollowsItsParentEvenAnUnchangedOne)
{
    ASSERT_EQ(shell("mkdir -p src/vm && printf base > src/vm/base.vhdx && printf parent > src/vm/parent.vhdx && "
                    "printf child > src/vm/child.vhdx"),
              0);
    // The parent links come from entries put into the table by hand, so the files can hold plain
    // text instead of real disk images. The chain is base, then parent, then child.
    RctDiskEntry parent;
    parent.parentPath = L"C:\\data\\src\\vm\\base.vhdx";
    Rct::instance()->addEntryForTesting(L"C:\\data\\src\\vm\\parent.vhdx", parent);
    RctDiskEntry child;
    child.parentPath = L"C:\\data\\src\\vm\\parent.vhdx";
    Rct::instance()->addEntryForTesting(L"C:\\data\\src\\vm\\child.vhdx", child);
    // The child comes first in the file set; the base is no specified file at all.
    specify({L"vm\\child.vhdx", L"vm\\parent.vhdx"});

    int32_t result = -1;
    std::vector<Queued> items = runWithoutWorkers(result);
    ASSERT_EQ(result, 0) << log.text();
    // The base was not specified, yet it has a metadata item, and that is what the parent's
    // creation waits for.
    int base = find(items, "UpdateMetadataWorkItem", L"vm\\base.vhdx");
    int parentCreate = find(items, "CreateFileWorkItem", L"vm\\parent.vhdx");
    int parentLast = find(items, "UpdateMetadataWorkItem", L"vm\\parent.vhdx");
    int childCreate = find(items, "CreateFileWorkItem", L"vm\\child.vhdx");
    ASSERT_GE(base, 0);
    ASSERT_GT(parentCreate, base);
    // The child waits for the parent's metadata item, which stands for the parent being finished,
    // and not just for its creation.
    ASSERT_GT(childCreate, parentLast);
    EXPECT_TRUE(dependsOn(items[parentCreate], items[base].id));
    EXPECT_TRUE(dependsOn(items[childCreate], items[parentLast].id));

    // Copied once, the parents are unchanged and queue nothing: the changed child is still copied.
    ASSERT_EQ(runCopy(), 0) << log.text();
    // The new text is 14 bytes against 5, so the change shows in the size whatever the clock's
    // resolution.
    ASSERT_EQ(shell("printf 'child, changed' > src/vm/child.vhdx"), 0);
    // Emptied so that the check for the missing message reads the second run alone.
    log.clear();
    EXPECT_EQ(runCopy(), 0) << log.text();
    EXPECT_FALSE(logHas("has not yet been processed"));
    EXPECT_EQ(hostContent("dst/vm/child.vhdx"), "child, changed");
    EXPECT_EQ(hostContent("dst/vm/base.vhdx"), "base");
}

} // namespace
