/*
 * Checks which entries a copy from src to dst carries over, skips or deletes, and what it reports
 * about them. The tests build the two trees with shell commands, set the job's options, run the
 * copy or a walk without workers, and then look at what the run leaves behind: the target tree,
 * the log and the counters. Two tests deal with entries that cannot be analysed, one by asking the
 * walk directly and one by making an open fail. The last hands the copy an index object that
 * records the lines it is given.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/index_entry_writer.h"
#include "hostagents/velmor/src/testing/walk_test_fixture.h"
#include "hostagents/velmor/src/work_queue.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FilesystemEntryRulesTest : public WalkTestFixture {
protected:
    // Looks at the entry itself without following links, so a symbolic link that points nowhere
    // still counts as present.
    bool onTarget(const std::string& path) { return fs::exists(fs::symlink_status(hostFile("dst/" + path))); }
};

TEST_F(FilesystemEntryRulesTest, BuiltInNamesAreIgnoredOnlyAtTheTopOfBothTrees)
{
    // pagefile.sys sits both at the top and inside tree, so one run shows both outcomes: the upper
    // one stays behind and the lower one is copied. HIBERFIL.SYS exists only on the target, where
    // an entry that is not ignored would be deleted for having no source.
    ASSERT_EQ(shell("mkdir -p src/tree dst && printf p > src/pagefile.sys && printf p > src/tree/pagefile.sys && "
                    "printf h > dst/HIBERFIL.SYS && mkdir -p src/.talvoro && printf s > src/.talvoro/state"),
              0);
    ASSERT_EQ(runCopy(), 0);
    EXPECT_FALSE(onTarget("pagefile.sys"));
    EXPECT_FALSE(onTarget(".talvoro"));
    EXPECT_TRUE(onTarget("tree/pagefile.sys"));
    EXPECT_TRUE(onTarget("HIBERFIL.SYS")) << "an ignored target entry is never deleted";
    EXPECT_TRUE(logHas("FileSystem: Skipping source entry pagefile.sys because it is ignored"));
    EXPECT_TRUE(logHas("FileSystem: Skipping target entry HIBERFIL.SYS because it is ignored"));
}

// One decision per row: what the tree holds, how the job is set up, what the target holds afterwards, the word
// logged for an entry and the counters.
TEST_F(FilesystemEntryRulesTest, VerdictsWordsAndCounters)
{
    // The tree text is a shell fragment run once both tree folders exist, and the paths in present
    // and absent are relative to dst.
    struct Case {
        const char* name;
        const char* tree;
        std::function<void(VelmorOptions&)> setUp;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        std::vector<std::string> words;
        // Entries kept out that the target did not hold, such as y.tmp in the first row. A file
        // left out as [skip], like loose2 in the start path row, is not counted here.
        uint64_t excluded;
        // Counts the [prune] decisions. In the start path row these are loose, elsewhere and gone,
        // which makes 3 although gone was never on the target.
        uint64_t pruned;
    } const cases[] = {
        {"an excluded file is deleted from the target or counted as excluded",
         "printf 1 > src/tree/x.tmp && printf 1 > dst/tree/x.tmp && printf 2 > src/tree/y.tmp && printf 3 > "
         "src/tree/z",
         [](VelmorOptions& o) { o.excludePatterns = {L"*.tmp"}; },
         {"tree/z"},
         {"tree/x.tmp", "tree/y.tmp"},
         {"entry x.tmp [prune]", "entry y.tmp [exclude]", "entry z [include]"},
         1,
         1},
        {"a prune path is deleted from the target or counted as excluded",
         "mkdir -p src/tree/p/q src/tree/r dst/tree/p/q && printf 1 > src/tree/p/q/f && printf 1 > dst/tree/p/q/f && "
         "printf 2 > src/tree/r/f",
         [](VelmorOptions& o) {
             // Folder p is on the target and r is not, so one is pruned and the other excluded.
             // The folder q and the file inside p add nothing: a pruned folder counts once.
             o.fileSet.addPrunePath(L"C:\\data\\src\\tree\\p");
             o.fileSet.addPrunePath(L"C:\\data\\src\\tree\\r");
         },
         {"tree"},
         {"tree/p", "tree/r"},
         {"entry p [prune]", "entry r [exclude]"},
         1,
         1},
        {"outside the start paths folders are pruned and a folder on the way keeps no files of its own",
         "mkdir -p src/tree/only/in src/tree/elsewhere dst/tree/elsewhere dst/tree/only src/tree/gone && "
         "printf 1 > src/tree/only/loose && printf 1 > dst/tree/only/loose && printf 2 > src/tree/only/loose2 && "
         "printf 3 > src/tree/only/in/f",
         [](VelmorOptions& o) { o.fileSet.addStartPath(L"C:\\data\\src\\tree\\only\\in"); },
         {"tree/only/in/f"},
         {"tree/only/loose", "tree/only/loose2", "tree/elsewhere", "tree/gone"},
         {"entry tree [descend]", "entry only [descend]", "entry loose [prune]", "entry loose2 [skip]",
          "entry in [include]", "entry elsewhere [prune]", "entry gone [prune]"},
         0,
         3},
        {"a restore removes nothing",
         "printf 1 > src/tree/x.tmp && printf 1 > dst/tree/x.tmp && printf 2 > dst/tree/extra",
         [](VelmorOptions& o) {
             // Both x.tmp, which matches the pattern, and extra, which has no source, must
             // survive, and neither counter may move.
             o.restore = true;
             o.excludePatterns = {L"*.tmp"};
         },
         {"tree/x.tmp", "tree/extra"},
         {},
         {"entry x.tmp [ignored/restore]"},
         0,
         0},
        {"delete-only mode removes what does not belong and copies nothing",
         "mkdir -p src/tree/sub dst/tree/sub && printf new > src/tree/keep && printf old > dst/tree/keep && "
         "printf 1 > src/tree/x.tmp && printf 1 > dst/tree/x.tmp && printf 2 > dst/tree/sub/extra && "
         "printf 3 > src/tree/sub/fresh",
         [](VelmorOptions& o) {
             // Two files are deleted here but only x.tmp, the one matching a pattern, is counted
             // as pruned; extra goes because the source lacks it, and the expected total stays 1.
             o.deleteOnlyPass = true;
             o.excludePatterns = {L"*.tmp"};
         },
         {"tree/keep", "tree/sub"},
         {"tree/x.tmp", "tree/sub/extra", "tree/sub/fresh"},
         {"entry x.tmp [prune]"},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shell("rm -rf src dst && mkdir -p src/tree dst/tree && " + std::string(c.tree)), 0);
        // The row's own setup must come after this, or its patterns and paths would be lost with
        // the old options.
        freshOptions();
        c.setUp(*options);
        log.clear();
        ASSERT_EQ(runCopy(), 0);
        for (const std::string& path : c.present)
            EXPECT_TRUE(onTarget(path)) << path;
        for (const std::string& path : c.absent)
            EXPECT_FALSE(onTarget(path)) << path;
        for (const std::string& word : c.words)
            EXPECT_TRUE(logHas(word)) << word;
        // These are totals and not differences, so the counters have to start from zero in each
        // row.
        EXPECT_EQ(statistics->excludedFiles.load(), c.excluded);
        EXPECT_EQ(statistics->prunedFiles.load(), c.pruned);
    }
    // Delete-only mode left the changed file alone and logged no decision for it.
    EXPECT_EQ(hostContent("dst/tree/keep"), "old");
    EXPECT_FALSE(logHas("entry keep ["));
}

TEST_F(FilesystemEntryRulesTest, AnalysisFailuresAreToleratedOnlyOnALiveSourceWithoutFailOnFileError)
{
    // On a live source codes 28 and 50 are let pass and 29 is not; a snapshot job or
    // failOnFileError makes 28 count. A restore without failOnFileError lets even 29 pass, with
    // snapshotJob set too. With failOnFileError a restore still tolerates an entry under
    // $Recycle.Bin, but not C:\f. Code 0 is no failure and passes.
    struct Case {
        bool snapshot;
        bool failOnFileError;
        bool restore;
        const char* path;
        int32_t code;
        bool tolerated;
        // Null means that the log is not checked for this row, not that it must be empty.
        const char* line;
    } const cases[] = {
        {false, false, false, "C:\\f", 28, true, "Ignoring analysis failure 28 on C:\\f because this is not a"},
        {false, false, false, "C:\\f", 50, true, "Ignoring analysis failure 50 on C:\\f because this is not a"},
        {false, false, false, "C:\\f", 29, false, nullptr},
        {true, false, false, "C:\\f", 28, false, nullptr},
        {false, true, false, "C:\\f", 28, false, nullptr},
        {false, true, true, "C:\\$Recycle.Bin\\f", 28, true, nullptr},
        {false, true, true, "C:\\f", 28, false, nullptr},
        {true, false, true, "C:\\f", 29, true, "because this is a restore to a live filesystem"},
        {false, false, false, "C:\\f", 0, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.code));
        // The options are set before the walk runs, so that the walk questioned below has run
        // under them. The log is cleared after it, which leaves only the lines of the direct call.
        options->snapshotJob = c.snapshot;
        options->failOnFileError = c.failOnFileError;
        options->restore = c.restore;
        ASSERT_EQ(walkWithoutWorkers(), 0);
        log.clear();
        EntryResult result;
        result.code = c.code;
        EXPECT_EQ(walk->ignoreAnalysisFailure(platform::fromUtf8(c.path), result), c.tolerated);
        if (c.line) {
            EXPECT_TRUE(logHas(c.line));
        }
    }

    // Restore failures are logged five times at most, the fifth saying so.
    options->snapshotJob = true;
    options->failOnFileError = false;
    options->restore = true;
    ASSERT_EQ(walkWithoutWorkers(), 0);
    log.clear();
    EntryResult failure;
    failure.code = 28;
    // All seven calls must be tolerated although only five are logged. The table above already
    // logged one such line, so a full five here also shows that the limit starts anew with the
    // walk.
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(walk->ignoreAnalysisFailure(L"C:\\f", failure));
    EXPECT_EQ(count("because this is a restore to a live filesystem"), 5u);
    EXPECT_EQ(count("this message will no longer be logged"), 1u);
}

TEST_F(FilesystemEntryRulesTest, AToleratedFailureSkipsTheEntryAndAnUntoleratedOneEndsTheWalk)
{
    for (bool snapshot : {false, true}) {
        SCOPED_TRACE(snapshot);
        // The target of another size, and its folder of another time: entries listed the same as their sources
        // would not be opened at all.
        ASSERT_EQ(shell("rm -rf src/tree dst/tree && mkdir -p src/tree dst/tree && printf 1 > src/tree/f && "
                        "printf 22 > dst/tree/f && touch -d '2001-02-03 04:05:06' dst/tree"),
                  0);
        options->snapshotJob = snapshot;
        options->snapshotPath = snapshot ? options->sourcePath : L"";
        // The fault below picks its open by position, which is only predictable when the opens
        // happen one after the other.
        options->disableThreading = true;
        log.clear();
        // One open after the other: the tree's source and target, then f's source and target (refused).
        platform::clearFaults();
        // Of the four opens the last one, f on the target, fails; the walk turns this into
        // analysis failure 50.
        platform::setFault("CreateFile", 1392, 4);
        // Both rounds use the same statistics, so only the difference belongs to this round.
        const uint64_t skippedBefore = statistics->skippedFiles.load();
        int32_t result = walkWithoutWorkers();
        platform::clearFaults();
        // The live round goes on and ends with 0, while the snapshot round returns the entry's own
        // code.
        EXPECT_EQ(result, snapshot ? 50 : 0);
        EXPECT_EQ(logHas("Ignoring analysis failure 50 on \\\\?\\C:\\data\\src\\tree\\f because this is not a "
                         "filesystem snapshot"),
                  !snapshot);
        // The live copy goes on without the file, and names it (as the job's paths show it) with its reason for the
        // job's reply.
        EXPECT_EQ(count("SkippedFile: tree\\f\t" + SystemError(1392).message()), snapshot ? 0u : 1u) << log.text();
        EXPECT_EQ(statistics->skippedFiles.load() - skippedBefore, snapshot ? 0u : 1u);
    }
}

// Keeps the index lines the walk adds.
class RecordingIndex : public IndexEntryWriter {
public:
    // The flag is what the copy learns through isFullIndex; the recording itself is the same for
    // both kinds.
    explicit RecordingIndex(bool full) : full_(full) {}
    bool isFullIndex() const override { return full_; }
    void addEntry(char operation, char type, const std::wstring& path, int64_t, int64_t, int64_t) override
    {
        // The copy may add entries from several threads at once, and the vector cannot take that
        // without the lock.
        std::lock_guard<std::mutex> hold(mutex_);
        // Cuts off everything before the first "tree", so a folder C:\data\src\tree\d is recorded
        // as "C D tree\d". A path without that word is kept whole.
        size_t at = path.find(L"tree");
        lines.push_back(std::string{operation, ' ', type, ' '} +
                        platform::toUtf8(at == std::wstring::npos ? path : path.substr(at)));
    }
    // Read by the tests without the lock, which is fine only once runCopy has returned.
    std::vector<std::string> lines;

private:
    bool full_;
    std::mutex mutex_;
};

// Searches the whole list because lines added by several threads come in no fixed order.
bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(FilesystemEntryRulesTest, IndexLinesSayCreatedMetadataOrModifiedAndAFullIndexSaysCreated)
{
    ASSERT_EQ(shell("mkdir -p src/tree/d && printf 1 > src/tree/same && printf 2 > src/tree/owner && "
                    "printf 3 > src/tree/content && ln -s same src/tree/link"),
              0);
    // Operation, type and path: D is a folder, F a file and L a symbolic link. The first copy and
    // the full index must both give all six.
    const std::vector<std::string> everything{"C D tree",        "C D tree\\d",    "C F tree\\content",
                                              "C F tree\\owner", "C F tree\\same", "C L tree\\link"};
    auto first = std::make_shared<RecordingIndex>(false);
    options->indexEntries = first;
    ASSERT_EQ(runCopy(), 0);
    for (const std::string& line : everything)
        EXPECT_TRUE(hasLine(first->lines, line)) << line;
    for (const std::string& line : first->lines)
        EXPECT_EQ(line[0], 'C') << line;

    // The two changes must be told apart: a new owner alone gives P, and new content gives M.
    // Changing the owner needs root.
    ASSERT_EQ(shell("chown 1234 src/tree/owner && printf 33 > src/tree/content"), 0);
    auto incremental = std::make_shared<RecordingIndex>(false);
    options->indexEntries = incremental;
    ASSERT_EQ(runCopy(), 0);
    EXPECT_TRUE(hasLine(incremental->lines, "M F tree\\content"));
    EXPECT_TRUE(hasLine(incremental->lines, "P F tree\\owner"));
    for (const std::string& line : incremental->lines) {
        EXPECT_EQ(line.find("same"), std::string::npos) << line;
        EXPECT_EQ(line.find("link"), std::string::npos) << line;
    }

    // Nothing has changed since the previous copy, so these lines come from the index being full
    // and not from work done on the entries.
    auto full = std::make_shared<RecordingIndex>(true);
    options->indexEntries = full;
    ASSERT_EQ(runCopy(), 0);
    for (const std::string& line : everything)
        EXPECT_TRUE(hasLine(full->lines, line)) << line;
    for (const std::string& line : full->lines)
        EXPECT_EQ(line[0], 'C') << line;
}

} // namespace
