#include "hostagents/velmor/src/filesystem_processor.h"

#include "hostagents/platform/faults.h"
#include "hostagents/velmor/src/testing/walk_test_fixture.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FilesystemProcessorTest : public WalkTestFixture {
protected:
    // The copy job ends well and leaves the two trees equal.
    void expectMirrored()
    {
        ASSERT_EQ(runCopy(), 0);
        EXPECT_EQ(treeDifferences(), "");
    }
    // Run again, the job ends well and makes no item.
    void expectNothingToDo()
    {
        int32_t result = -1;
        EXPECT_EQ(itemsMadeByCopy(result), 0u);
        EXPECT_EQ(result, 0);
    }
};

// The tree of the whole-copy tests: nested folders, hard links, symbolic links, extended attributes, POSIX ACLs,
// empty and sparse files and names that differ only in case.
const char kTree[] = "mkdir -p src/tree/a/b/c src/tree/empty-dir src/tree/old && "
                     "printf hello > src/tree/a/file1 && : > src/tree/empty && "
                     "truncate -s 2M src/tree/sparse && printf x | dd of=src/tree/sparse bs=1 seek=700000 "
                     "conv=notrunc 2>/dev/null && "
                     "ln src/tree/a/file1 src/tree/a/b/hardlink && ln -s ../a/file1 src/tree/a/link && "
                     "ln -s b src/tree/a/dirlink && setfattr -n user.note -v kept src/tree/a/file1 && "
                     "setfacl -m u:1234:r src/tree/a/b/c && setfacl -d -m u:1234:rx src/tree/a/b && "
                     "printf one > src/tree/Readme && printf two > src/tree/README && "
                     "printf gone > src/tree/old/file && printf keep > src/tree/a/b/c/deep";

// What the next run must mirror: a deletion, renames (one by case only), a file turned into a folder, a new owner.
const char kChanges[] = "rm -r src/tree/old && mv src/tree/Readme src/tree/Readme.txt && "
                        "mv src/tree/README src/tree/readme && rm src/tree/empty && mkdir src/tree/empty && "
                        "printf inner > src/tree/empty/inner && chown 1234:1234 src/tree/a/b/hardlink && "
                        "mv src/tree/a/b/c src/tree/a/b/C";

class WholeTreeTest : public FilesystemProcessorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WholeTreeTest, CopiesTheTreeRerunsWithoutWorkAndMirrorsTheNextChanges)
{
    options->disableThreading = GetParam();
    ASSERT_EQ(shell(kTree), 0);
    expectMirrored();
    expectNothingToDo();

    ASSERT_EQ(shell(kChanges), 0);
    expectMirrored();
    expectNothingToDo();
}

INSTANTIATE_TEST_SUITE_P(Threading, WholeTreeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SingleThreaded" : "Parallel";
                         });

// A folder whose two listings agree is left alone on a rerun; one that differs in anything the listings carry, or
// only in what an open folder shows (an ACL, an extended attribute), is put right, on either side.
TEST_F(FilesystemProcessorTest, ARerunPutsBackEveryFolderChangeAndLeavesEqualFoldersAlone)
{
    const char* const changes[] = {
        "chmod 700 dst/tree/a",
        "chown 1234:1234 dst/tree/a",
        "touch -d '2001-02-03 04:05:06' dst/tree/a",
        "setfattr -n user.note -v added dst/tree/a",
        "setfacl -m u:1234:r dst/tree/a",
        "chmod 700 src/tree/a/b",
        "touch -d '2001-02-03 04:05:06' src/tree/a/b",
        "setfattr -n user.note -v added src/tree/a/b",
        "setfacl -m u:1234:rx src/tree/a/b",
    };
    ASSERT_EQ(shell("mkdir -p src/tree/a/b/c && printf x > src/tree/a/b/c/f && printf y > src/tree/a/g"), 0);
    expectMirrored();
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        const uint64_t examined = statistics->examinedDirectories.load();
        expectNothingToDo();
        // The four folders under the walk's root (tree, a, b, c), each counted once.
        EXPECT_EQ(statistics->examinedDirectories.load() - examined, 4u);

        ASSERT_EQ(shell(change), 0);
        EXPECT_NE(treeDifferences(), "");
        expectMirrored();
    }
}

// Entries that both listings show unchanged are compared on the listing's thread (their outputs reach the folder's
// task a thousand or so at a time), the others on the entry threads: either way a rerun of a large folder mirrors
// each change, removes what the source no longer has, and does nothing more.
TEST_F(FilesystemProcessorTest, ARerunOfAFolderOfManyFilesMirrorsEachChangeAndNothingMore)
{
    ASSERT_EQ(shell("mkdir -p src/tree && cd src/tree && for i in $(seq 1000 3199); do : > f$i; done && "
                    "printf 120 > f1200 && printf 150 > f1500 && printf 3199 > f3199"),
              0);
    expectMirrored();
    expectNothingToDo();

    // One file of new content, one of new mode, one gone from the source, one only on the target.
    ASSERT_EQ(shell("printf changed > src/tree/f1500 && chmod 600 src/tree/f1200 && rm src/tree/f3199 && "
                    "printf extra > dst/tree/f3200"),
              0);
    EXPECT_NE(treeDifferences(), "");
    expectMirrored();
    expectNothingToDo();
}

TEST_F(FilesystemProcessorTest, AnEmptyTreeIsOneDirectoryWithWhateverScanThreads)
{
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        options->scanThreads = threads;
        log.clear();
        EXPECT_EQ(runCopy(), 0);
        EXPECT_TRUE(logHas("FileSystem: Completed scanning 1 of 1 directories"));
        EXPECT_TRUE(logHas("Allocating " + std::to_string(threads) + " scan threads"));
    }
    options->scanThreads = 1;
    ASSERT_EQ(shell("mkdir -p src/tree/x/y && printf 1 > src/tree/x/y/f && printf 2 > src/tree/g"), 0);
    EXPECT_EQ(runCopy(), 0);
    EXPECT_EQ(treeDifferences(), "");
    EXPECT_TRUE(logHas("FileSystem: Completed scanning 4 of 4 directories"));
}

TEST_F(FilesystemProcessorTest, ATargetFolderThatVanishedStopsTheWalkWith49)
{
    ASSERT_EQ(shell("mkdir -p src/tree/sub dst/tree/sub && printf 1 > src/tree/sub/f"), 0);
    // The target's sub folder lists as empty and then is not there: gone since its parent was listed.
    platform::setFault("GetFileAttributesW", 3);
    EXPECT_EQ(walkWithoutWorkers(), 49);
    platform::clearFaults();
    EXPECT_EQ(walk->stopRequested.load(), 1);
    EXPECT_TRUE(logHas("FileSystem: Failed to enumerate files in \\\\?\\C:\\data\\dst\\tree\\sub: "));
}

TEST_F(FilesystemProcessorTest, OfTwoFailingEntriesTheFirstDecidesAndTheOtherIsOnlyLogged)
{
    // A snapshot source tolerates no analysis failure; both target files (of other sizes than their sources, so
    // that they are opened, as their folder is for its other time) refuse to open.
    options->snapshotJob = true;
    options->snapshotPath = options->sourcePath;
    options->statThreads = 1;
    ASSERT_EQ(shell("mkdir -p src/tree dst/tree && printf 1 > src/tree/one && printf 2 > src/tree/two && "
                    "printf 11 > dst/tree/one && printf 22 > dst/tree/two && touch -d '2001-02-03 04:05:06' dst/tree"),
              0);
    platform::setFault("CreateFile", 1392, 4);
    platform::setFault("CreateFile", 87, 6);
    int32_t result = walkWithoutWorkers();
    platform::clearFaults();
    ASSERT_TRUE(result == 50 || result == 29) << result;
    // The other entry may have seen the stop first; when it failed too, it is only logged.
    const std::string other = std::to_string(result == 50 ? 29 : 50);
    EXPECT_EQ(count("processEntry failed with error " + std::to_string(result) + "\n"), 1u);
    EXPECT_EQ(count("processEntry failed with error " + other + "\n"), 0u);
    EXPECT_EQ(walk->stopRequested.load(), 1);
}

TEST_F(FilesystemProcessorTest, AListingThatFailsHalfwayEndsTheWalkWithItsException)
{
    ASSERT_EQ(shell("for f in 1 2 3 4 5 6; do printf $f > src/f$f; done"), 0);
    // Whichever step of the target's or the source's listing fails, the walk ends and raises the failure; a
    // source listing that had handed out some entries must not leave its folder waiting for the rest.
    for (unsigned use = 1; use <= 5; ++use) {
        SCOPED_TRACE(use);
        freshOptions();
        platform::clearFaults();
        platform::setFault("FindNextFileW", 5, use);
        try {
            walkWithoutWorkers();
            ADD_FAILURE() << "the listing failure was lost";
        } catch (const VL_Exc& e) {
            EXPECT_EQ(e.getApiName(), "FindNextFile");
        }
        platform::clearFaults();
    }
}

TEST_F(FilesystemProcessorTest, ALiveFolderThatRefusesItsListingKeepsItsTargetCopy)
{
    ASSERT_EQ(shell("mkdir -p src/tree/locked dst/tree/locked && printf 1 > dst/tree/locked/precious"), 0);
    // One listing after the other: the target root, the source root, the target tree, the source tree, then the
    // locked folder's target (5) and source (6).
    options->disableThreading = true;
    platform::setFault("FindFirstFileExW", 5, 6);
    EXPECT_EQ(runCopy(), 0);
    platform::clearFaults();
    EXPECT_TRUE(fs::exists(hostFile("dst\\tree\\locked\\precious")));
    EXPECT_TRUE(logHas("FileSystem: Skipping \\\\?\\C:\\data\\src\\tree\\locked: "));
}

TEST_F(FilesystemProcessorTest, ACopyKilledHalfwayIsCompletedByTheNextRun)
{
    ASSERT_EQ(shell("mkdir -p src/tree && for d in 1 2 3 4; do mkdir -p src/tree/d$d/e; for f in $(seq 1 60); do "
                    "head -c 40000 /dev/urandom > src/tree/d$d/e/f$f; done; ln src/tree/d$d/e/f1 src/tree/d$d/link; "
                    "done && head -c 8000000 /dev/urandom > src/tree/big"),
              0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(runCopy());
    // Killed as soon as the copy has put something on the target (or at its end, should it be that quick).
    int status = 0;
    bool ended = false;
    for (int polls = 0; polls < 600000 && !ended; ++polls) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended && fs::exists(hostFile("dst/tree/d1/e")))
            break;
        ::usleep(100);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_EQ(runCopy(), 0);
    EXPECT_EQ(treeDifferences(), "");
}

TEST_F(FilesystemProcessorTest, ANamedPipeIsMadeOnTheTargetWithoutBeingOpened)
{
    // Nobody writes into these pipes: opening one for reading would wait for ever.
    ASSERT_EQ(shell("mkdir -p src/tree/d && mkfifo src/tree/pipe src/tree/d/pipe2 && chmod 640 src/tree/pipe && "
                    "printf x > src/tree/d/f && touch -d '2020-01-02 03:04:05' src/tree/pipe"),
              0);
    EXPECT_EQ(runCopyWithin(60), 0);
    EXPECT_EQ(treeDifferences(), "");
    // A pipe in place of a file, and a file in place of a pipe, on the next run.
    ASSERT_EQ(shell("rm src/tree/d/f src/tree/pipe && mkfifo src/tree/d/f && printf y > src/tree/pipe"), 0);
    EXPECT_EQ(runCopyWithin(60), 0);
    EXPECT_EQ(treeDifferences(), "");
    int32_t result = -1;
    EXPECT_EQ(itemsMadeByCopy(result), 0u) << "a copied pipe is left alone by the next run";
    EXPECT_EQ(result, 0);
}

TEST_F(FilesystemProcessorTest, SocketsAndDeviceNodesAreLeftOutEachNamedAndCountedAndTheRestIsCopied)
{
    ASSERT_EQ(shell("mkdir -p src/tree/d && printf x > src/tree/f && python3 -c \"import socket; "
                    "socket.socket(socket.AF_UNIX).bind('src/tree/sock')\""),
              0);
    struct Left {
        const char* name;
        const char* reason;
    };
    std::vector<Left> left = {{"sock", "The copy cannot carry a socket"}};
    // Only root makes device nodes.
    if (::geteuid() == 0) {
        ASSERT_EQ(shell("mknod src/tree/d/null c 1 3 && mknod src/tree/loop b 7 200"), 0);
        left.push_back({"d\\null", "The copy cannot carry a character device"});
        left.push_back({"loop", "The copy cannot carry a block device"});
    }
    EXPECT_EQ(runCopy(), 0);
    for (const Left& entry : left) {
        const std::string path = std::string("\\\\?\\C:\\data\\src\\tree\\") + entry.name;
        EXPECT_TRUE(logHas("FileAnalyzer: skipping unsupported file type " + path)) << log.text();
        EXPECT_EQ(count("SkippedFile: tree\\" + std::string(entry.name) + "\t" + entry.reason), 1u) << log.text();
    }
    EXPECT_EQ(statistics->skippedFiles.load(), left.size());
    EXPECT_EQ(hostContent("dst/tree/f"), "x");
    EXPECT_EQ(shell("test -d dst/tree/d && ! test -e dst/tree/sock && ! test -e dst/tree/d/null && "
                    "! test -e dst/tree/loop && ! test -L dst/tree/sock"),
              0);
}

// A file capability: cap_net_raw, effective and permitted (what `setcap cap_net_raw+ep` writes).
const char kCapability[] = "0sAQAAAgAgAAAAAAAAAAAAAAAAAAA=";

// What a restore finds on the live volume beyond the backup's extended attributes stays on an entry it finds as the
// backup holds it: a file it leaves alone, a folder it visits again only for its times. An entry it finds otherwise
// it makes the backup's in full, as a backup does with every target; a capability the backup holds survives the
// owner being put back, which clears it.
TEST_F(FilesystemProcessorTest, ARestoreTakesNoExtendedAttributeFromAnEntryItFindsAsTheBackupHoldsIt)
{
    const bool root = ::geteuid() == 0;
    const std::string capability = std::string("setfattr -n security.capability -v ") + kCapability + " ";
    std::string tree = "mkdir -p src/tree/dir && printf same > src/tree/kept && printf same > src/tree/owned && "
                       "printf new > src/tree/rewritten && printf child > src/tree/dir/child && printf same > "
                       "src/tree/capped";
    if (root)
        tree += " && " + capability + "src/tree/capped";
    ASSERT_EQ(shell(tree), 0);
    // What the live volume gained or lost since the backup.
    std::string since = "setfattr -n user.extra -v live dst/tree/kept && setfattr -n user.extra -v live "
                        "dst/tree/rewritten && printf older > dst/tree/rewritten && setfattr -n user.extra -v live "
                        "dst/tree/dir && rm dst/tree/dir/child";
    if (root)
        since += " && setfattr -n trusted.extra -v live dst/tree/kept && " + capability +
                 "dst/tree/kept && chown 1234 dst/tree/owned && " + capability +
                 "dst/tree/owned && chown 1234 dst/tree/capped";
    struct Case {
        const char* what;
        bool restore;
        const char* entry;
        const char* xattr;
        bool stays;
        bool needsRoot;
    } cases[] = {
        {"an untouched file keeps a user attribute", true, "kept", "user.extra", true, false},
        {"an untouched file keeps a trusted attribute", true, "kept", "trusted.extra", true, true},
        {"an untouched file keeps its capability", true, "kept", "security.capability", true, true},
        {"a folder visited for its times keeps its attribute", true, "dir", "user.extra", true, false},
        {"a rewritten file ends with the backup's attributes", true, "rewritten", "user.extra", false, false},
        {"a file of another owner ends with the backup's attributes", true, "owned", "security.capability", false,
         true},
        {"the backup's capability outlives the owner put back", true, "capped", "security.capability", true, true},
        {"a backup's target ends with its source's attributes", false, "kept", "user.extra", false, false},
        {"a backup's target loses a capability its source lacks", false, "kept", "security.capability", false, true},
        {"a backup's folder ends with its source's attributes", false, "dir", "user.extra", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root)
            continue; // trusted.* and capabilities are root's, as is giving a file away
        // The backup again, then the live volume's changes.
        freshOptions();
        ASSERT_EQ(runCopy(), 0) << log.text();
        ASSERT_EQ(treeDifferences(), "");
        ASSERT_EQ(shell(since), 0);
        freshOptions();
        options->restore = c.restore;
        ASSERT_EQ(runCopy(), 0) << log.text();
        const std::string path = std::string("dst/tree/") + c.entry;
        EXPECT_EQ(shell("getfattr -h -n " + std::string(c.xattr) + " " + path + " >/dev/null 2>&1") == 0, c.stays)
            << log.text();
        if (c.stays && std::string(c.xattr) == "security.capability")
            EXPECT_EQ(shell("getfattr -n security.capability -e base64 " + path +
                            " | grep -qx 'security.capability=" + kCapability + "'"),
                      0);
        if (!c.restore) {
            EXPECT_EQ(treeDifferences(), "");
        } else {
            // Whatever else the live volume changed is the backup's again: content, owner, the deleted child.
            EXPECT_EQ(hostContent("dst/tree/rewritten"), "new");
            EXPECT_EQ(hostContent("dst/tree/dir/child"), "child");
            EXPECT_EQ(shell("test $(stat -c %u dst/tree/owned) = $(stat -c %u src/tree/owned)"), 0);
        }
    }
    EXPECT_EQ(statistics->skippedFiles.load(), 0u);
}

// An extended attribute that the target cannot keep at all is named; the file and the rest of its metadata are
// copied.
TEST_F(FilesystemProcessorTest, AnExtendedAttributeTheTargetCannotKeepIsNamed)
{
    struct Case {
        const char* what;
        const char* xattr;
        bool refused;
    } cases[] = {
        {"a target that refuses it", "-n user.note -v kept", true}, // STATUS_EA_TOO_LARGE, every time
        {"an empty value, which no extended attribute carries", "-n user.empty", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(shell(std::string("rm -rf src/tree dst/tree && mkdir -p src/tree && printf x > src/tree/f && "
                                    "setfattr ") +
                        c.xattr + " src/tree/f && touch -d '2001-02-03 04:05:06' src/tree/f"),
                  0);
        freshOptions();
        log.clear();
        if (c.refused)
            platform::setFault("NtSetEaFile", 0xC0000050);
        EXPECT_EQ(runCopy(), 0) << log.text();
        platform::clearFaults();
        const std::string name = std::string(c.xattr).substr(3, std::string(c.xattr).find(' ', 3) - 3);
        EXPECT_EQ(count("SkippedFile: tree\\f\tThe target cannot keep the extended attributes " + name), 1u)
            << log.text();
        EXPECT_EQ(statistics->skippedFiles.load(), 1u);
        EXPECT_EQ(hostContent("dst/tree/f"), "x");
        EXPECT_EQ(shell("test \"$(stat -c %Y dst/tree/f)\" = \"$(stat -c %Y src/tree/f)\""), 0);
    }
}

TEST_F(FilesystemProcessorTest, ATreePastTheHostsPathLimitIsCopiedWhole)
{
    // Seventeen folders of 250 characters: the deepest entries lie past the host's 4,096 bytes of path, well within
    // what Windows takes, so nothing may be left out, live or from a snapshot.
    const std::string name(250, 'd');
    // Deeper than the fixture's own clean-up reaches: removed here, however the test ends.
    std::shared_ptr<void> cleanUp(nullptr, [this](void*) { shell("rm -rf src dst"); });
    // Made one folder at a time from the one before (no shell's cd goes that deep).
    ASSERT_EQ(shell("mkdir -p src/tree dst && printf x > src/tree/near && python3 -c \"import os; os.chdir('src/tree')\n"
                    "for i in range(17): os.mkdir('" + name + "'); os.chdir('" + name + "'); open('f', 'w').write(str(i))\n"
                    "open('far', 'w').write('far')\""),
              0);
    // Both trees walked from descriptors (no path past the limit reaches the kernel): names, kinds and contents.
    const std::string compare =
        "python3 -c \"import os, sys\n"
        "def tree(top):\n"
        "  seen = []\n"
        "  for folder, dirs, files, fd in os.fwalk(top):\n"
        "    rel = folder[len(top):]\n"
        "    seen += [(rel, d) for d in sorted(dirs)]\n"
        "    for f in sorted(files):\n"
        "      h = os.open(f, os.O_RDONLY, dir_fd=fd); seen.append((rel, f, os.read(h, 100))); os.close(h)\n"
        "  return seen\n"
        "a, b = tree('src/tree'), tree('dst/tree')\n"
        "sys.exit(0 if a == b and len(a) == 36 else 1)\"";
    EXPECT_EQ(runCopy(), 0);
    EXPECT_EQ(count("Ignoring analysis failure"), 0u) << log.text();
    EXPECT_EQ(shell(compare), 0) << log.text();

    ASSERT_EQ(shell("rm -rf dst && mkdir dst"), 0);
    freshOptions();
    options->snapshotJob = true;
    options->snapshotPath = options->sourcePath;
    EXPECT_EQ(runCopy(), 0);
    EXPECT_EQ(shell(compare), 0) << log.text();
}

TEST_F(FilesystemProcessorTest, ATailHoleNewInTheSourceIsZeroedOnTheTarget)
{
    // 14,000 bytes of data, then holes punched in the middle and over the last, partial block (1,712 bytes): the
    // source keeps data in [0, 4096) and [8192, 12288).
    ASSERT_EQ(shell("mkdir -p src/tree && head -c 14000 /dev/urandom > src/tree/s"), 0);
    ASSERT_EQ(runCopy(), 0);
    ASSERT_EQ(shell("cmp src/tree/s dst/tree/s"), 0);
    ASSERT_EQ(shell("fallocate -p -o 4096 -l 4096 src/tree/s && fallocate -p -o 12288 -l 4096 src/tree/s"), 0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(runCopy(), 0);
        EXPECT_EQ(shell("cmp src/tree/s dst/tree/s"), 0) << "every byte, the short tail too";
        EXPECT_EQ(treeDifferences(), "");
    }
}

TEST_F(FilesystemProcessorTest, SmallFilesGoToTheWorkersTogetherEvenAmongManyNamesOfOneFile)
{
    // Small files travel to the workers in groups; the other names of a file wait for its copy from any producer
    // thread, and more of them than the queue holds must not wait for a group that is not queued yet.
    options->statThreads = 8;
    options->ioThreads = 1;
    ASSERT_EQ(shell("mkdir -p src/tree/d && head -c 3000 /dev/urandom > src/tree/d/0000 && for f in $(seq 1000 1400); "
                    "do head -c $((f % 7 * 900)) /dev/urandom > src/tree/d/$f; ln src/tree/d/0000 src/tree/d/${f}L; "
                    "done && printf tail > src/tree/d/zz && mkfifo src/tree/d/pipe && "
                    "head -c 3000000 /dev/urandom > src/tree/d/big"),
              0);
    EXPECT_EQ(runCopyWithin(120), 0);
    EXPECT_EQ(treeDifferences(), "");

    ASSERT_EQ(shell("printf changed > src/tree/d/1200 && chmod 600 src/tree/d/1300 && rm src/tree/d/1100L"), 0);
    EXPECT_EQ(runCopyWithin(120), 0);
    EXPECT_EQ(treeDifferences(), "");
}

TEST_F(FilesystemProcessorTest, FilesOfTwoFileSystemsWithOneFileIdAreNotLinksOfEachOther)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    ASSERT_EQ(shell("mkdir -p src/tree/m1 src/tree/m2"), 0);
    if (shell("mount -t tmpfs none src/tree/m1 && mount -t tmpfs none src/tree/m2") != 0) {
        shell("umount src/tree/m1 2>/dev/null");
        GTEST_SKIP() << "no tmpfs to mount";
    }
    // Two fresh file systems hand out the same file ids in the same order: each "f" and its link have one id.
    ASSERT_EQ(shell("printf one > src/tree/m1/f && ln src/tree/m1/f src/tree/m1/g && printf second > src/tree/m2/f && "
                    "ln src/tree/m2/f src/tree/m2/g && test $(stat -c %i src/tree/m1/f) = $(stat -c %i src/tree/m2/f)"),
              0);
    EXPECT_EQ(runCopy(), 0);
    EXPECT_EQ(hostContent("dst/tree/m1/f"), "one");
    EXPECT_EQ(hostContent("dst/tree/m2/f"), "second");
    EXPECT_EQ(hostContent("dst/tree/m2/g"), "second");
    EXPECT_TRUE(fs::equivalent(hostFile("dst/tree/m2/f"), hostFile("dst/tree/m2/g")));
    EXPECT_FALSE(fs::equivalent(hostFile("dst/tree/m1/f"), hostFile("dst/tree/m2/f")));
    EXPECT_EQ(treeDifferences(), "");
    EXPECT_EQ(shell("umount src/tree/m1 && umount src/tree/m2"), 0);
}

} // namespace
